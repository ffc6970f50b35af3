#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

#include "store.h"

namespace eventkit::vdir {
namespace {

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

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw StoreError(what + " " + path + ": " + std::strerror(error));
}

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open directory", dir, errno);
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) fail("cannot sync directory", dir, error);
}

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

}  // namespace

void writeFileAtomically(const std::string& path, const std::string& contents) {
  // A dot name that does not end in .ics: listings pass over a temporary file left by a crash.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::ostringstream temp;
  temp << parentOf(path) << "/." << baseOf(path) << ".tmp-" << std::hex << random();
  const std::string tempPath = temp.str();

  int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", tempPath, errno);
  if (!writeAll(fd, contents) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(tempPath.c_str());
    fail("cannot write", tempPath, error);
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(tempPath.c_str());
    fail("cannot write", tempPath, error);
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(tempPath.c_str());
    fail("cannot replace", path, error);
  }
  syncDirectory(parentOf(path));
}

void removeFileDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
  syncDirectory(parentOf(path));
}

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);  // a directory lands here (EISDIR)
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
