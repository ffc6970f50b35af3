// The real file system: the store's files through POSIX calls.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_system.h"
#include "store.h"

namespace eventkit::vdir {
namespace {

// stat follows links, so a link to a directory counts as one; a dangling link does not.
bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A directory the store makes is private whatever the umask, as its items are; one that
// exists keeps its mode.
void makeDirectory(const std::string& path) {
  // mkdir takes the umask's bits away from the mode: with a umask of 0277 the directory would get
  // 0500. The chmod puts them back.
  if (::mkdir(path.c_str(), 0700) == 0) {
    ::chmod(path.c_str(), 0700);
    return;
  }
  // An existing path is no error, so parents already there, or made by another process a moment
  // ago, are passed over.
  if (errno != EEXIST) throw StoreError("cannot create directory " + path + ": " + std::strerror(errno));
}

}  // namespace

PosixFileSystem& PosixFileSystem::instance() {
  static PosixFileSystem real;
  return real;
}

std::optional<std::string> PosixFileSystem::readFile(const std::string& path) { return readWholeFile(path); }

std::optional<FileVersion> PosixFileSystem::readVersion(const std::string& path) {
  // The qualifier is needed: the bare name would find this member and call it again without end.
  return vdir::readVersion(path);
}

std::optional<FileStamp> PosixFileSystem::stampOf(const std::string& path) { return vdir::stampOf(path); }

bool PosixFileSystem::exists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling link exists here.
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> PosixFileSystem::sortedSubdirectories(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  // Runs straight after opendir, before another call can change errno. If it returns, the
  // directory reads as empty.
  if (!stream) failWhenOutOfResources(dir, errno);
  if (!stream) return names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    // The entry's type saves a stat for most names; links, and file systems that report no type,
    // need one.
    if (entry->d_type == DT_DIR || ((entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) &&
                                    isDirectory(dir + "/" + name)))
      names.push_back(std::move(name));
  }
  ::closedir(stream);
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<ItemFiles> PosixFileSystem::scanItemFiles(const std::vector<std::string>& directories) {
  DirectoryScanner scanner;
  return scanner.scan(directories);
}

bool PosixFileSystem::replaceFile(const std::string& path, const std::string& contents,
                                  const StillCurrent& stillCurrent) {
  return replaceFileAtomically(path, contents, stillCurrent);
}

bool PosixFileSystem::removeFile(const std::string& path, const StillCurrent& stillCurrent) {
  return removeFileDurably(path, stillCurrent);
}

void PosixFileSystem::makeDirectories(const std::string& path) {
  // The search starts at 1 so that the leading slash of an absolute path gives no empty name:
  // "/a/b" makes "/a" here and "/a/b" below.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    makeDirectory(path.substr(0, slash));
  makeDirectory(path);
}

// Only regular files, and only old ones: a fresh one may be a write in progress, of this
// helper or of another one.
void PosixFileSystem::removeTemporariesOlderThan(const std::string& dir, const std::vector<std::string>& names,
                                                 std::chrono::nanoseconds age) {
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // The clock's tick may be coarser than a nanosecond, hence the explicit cast.
    const auto modified = std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds{info.st_mtim.tv_sec} + std::chrono::nanoseconds{info.st_mtim.tv_nsec})};
    if (now - modified > age) ::unlink(path.c_str());
  }
}

}  // namespace eventkit::vdir
