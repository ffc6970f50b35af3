/*
 * Replaces, removes and reads small files so that a change survives a crash and a failure is not
 * mistaken for missing content. A replacement goes through a fixed order: find the file behind a
 * link, fill and sync a temporary beside it, ask the caller whether the change still holds,
 * rename, then sync the directory. Errors of the writing functions end in fail, which throws
 * StoreError, while the readers return none unless the process ran out of descriptors or memory.
 * The temporary names built here and the test in isTemporaryName must change together.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "store.h"

namespace eventkit::vdir {
namespace {

// "a.ics" gives ".", "/a.ics" gives "/" and "/x/a.ics" gives "/x". The root has its own case
// because the substring before its slash would be empty.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the errno value as an argument because clean-up calls made before it may overwrite errno.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw StoreError(what + " " + path + ": " + std::strerror(error));
}

// Syncing a file does not by itself make its directory entry durable, so a rename or unlink could
// be undone by a crash without this.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open directory", dir, errno);
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) fail("cannot sync directory", dir, error);
}

// write may take only part of the data, so the loop goes on from where it stopped. On false errno
// still holds the cause, and callers save it before closing. Empty contents succeed without a
// write.
bool writeAll(int fd, const std::string& contents) {
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The file a write to `path` lands in: the target of a symbolic link, else `path` itself.
std::string fileBehind(const std::string& path) {
  struct stat info;
  // A path that does not exist yet is returned as it is, so that a new file can be made there.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  // Follows a chain of links to its end. A link whose target is missing fails here, so the link is
  // not replaced by a file. The buffer comes from malloc, hence the free below.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) fail("cannot follow link", path, errno);
  std::string target = resolved;
  std::free(resolved);
  return target;
}

}  // namespace

bool isTemporaryName(const std::string& name, const std::string& suffix) {
  static const std::string marker = ".tmp-";
  auto at = name.rfind(marker);
  // For ".a.ics.tmp-1f" and ".ics" the marker is at 6 and the suffix is compared from 2. The test
  // against 1 + suffix.size() asks for the leading dot before the suffix and keeps the subtraction
  // after it from wrapping below zero.
  if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 1 + suffix.size() ||
      name.compare(at - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string digits = name.substr(at + marker.size());
  // A 64-bit number in hex has at most 16 digits, and std::hex prints them in lower case without
  // leading zeros.
  return !digits.empty() && digits.size() <= 16 &&
         digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool replaceFileAtomically(const std::string& path, const std::string& contents,
                           const StillCurrent& stillCurrent) {
  const std::string target = fileBehind(path);
  // A dot name that does not end in .ics: listings pass over a temporary file left by a
  // crash, and scans remove it once it is old (isTemporaryName).
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::ostringstream temp;
  // In the target's own directory, because rename cannot move a file across file systems.
  temp << parentOf(target) << "/." << baseOf(target) << ".tmp-" << std::hex << random();
  const std::string tempPath = temp.str();

  struct stat existing;
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // Private until it has the old file's mode, so it is never more readable than that. A new
  // file stays private whatever the umask: items are the user's own, as the tools that sync
  // them keep them.
  int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes an existing file of this name an error. Nothing is unlinked here, since that file
  // would not be ours.
  if (fd < 0) fail("cannot create", tempPath, errno);
  // For use once the descriptor is closed. It does not return, because fail throws.
  auto abandon = [&](const char* what, const std::string& name, int error) {
    ::unlink(tempPath.c_str());
    fail(what, name, error);
  };
  if (replacing) {
    // Only a privileged process may give a file away; others keep their own ownership.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
      (void)ignored;
    }
  }
  // After fchown, which may clear the set-id bits. Unlike the mode given to open, this one is not
  // cut down by the umask.
  if (::fchmod(fd, replacing ? existing.st_mode & 07777 : 0600) != 0) {
      int error = errno;
      ::close(fd);
    abandon("cannot set the mode of", tempPath, error);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!writeAll(fd, contents) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    abandon("cannot write", tempPath, error);
  }
  // close can still report a write error, and the descriptor is not closed a second time.
  if (::close(fd) != 0) abandon("cannot write", tempPath, errno);
  // Asked after the slow writing and syncing, to keep the time between the answer and the rename
  // short.
  if (stillCurrent && !stillCurrent(target)) {
    ::unlink(tempPath.c_str());
    return false;
  }
  if (::rename(tempPath.c_str(), target.c_str()) != 0) abandon("cannot replace", target, errno);
  // If this throws, the rename has already happened and the new contents are in place.
  syncDirectory(parentOf(target));
  return true;
}

bool removeFileDurably(const std::string& path, const StillCurrent& stillCurrent) {
  if (stillCurrent && !stillCurrent(path)) return false;
  // ENOENT goes on to the directory sync, so a removal made by someone else is made durable too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
  syncDirectory(parentOf(path));
  return true;
}

void failWhenOutOfResources(const std::string& path, int error) {
  if (error == EMFILE || error == ENFILE || error == ENOMEM) fail("cannot open", path, error);
}

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Throws for a lack of resources; after other errors it returns, and the next line answers none.
  if (fd < 0) failWhenOutOfResources(path, errno);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file. An empty file thus gives an empty string, which is not the same as none.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);  // a directory lands here (EISDIR)
      failWhenOutOfResources(path, error);
      return std::nullopt;
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  // Text of nothing but white space has no first character to keep. Otherwise " home \n" has first
  // 1 and last 4, so 4 characters are kept.
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::optional<std::string> readTrimmedFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  return trimmed(*text);
}

}  // namespace eventkit::vdir
