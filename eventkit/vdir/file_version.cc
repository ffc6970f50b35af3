#include "file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "atomic_file.h"
#include "file_system.h"

namespace eventkit::vdir {
namespace {

// How far the reading thread may run ahead of the parse: enough that it never waits on a
// file slower than the others, few enough that the texts held at once stay small. Once
// that far ahead it waits until half of them are taken.
constexpr size_t READ_AHEAD = 256;
// A list this short is read by the caller as it takes each file: starting a thread costs
// more than reading a few files while parsing them saves.
constexpr size_t READ_ALONE = 8;

}  // namespace

std::optional<FileVersion> readVersion(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failWhenOutOfResources(path, errno);
  if (fd < 0) return std::nullopt;
  FileVersion version;
  struct stat info;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) version.stamp = stampFrom(info);
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOMEM || errno == ENFILE)) {
      const int error = errno;
      ::close(fd);
      failWhenOutOfResources(path, error);
    }
    if (n < 0) ok = false;
    else version.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return version;
}

VersionReader::VersionReader(const std::vector<std::string>& paths)
    : VersionReader(PosixFileSystem::instance(), paths) {}

VersionReader::VersionReader(FileSystem& files, const std::vector<std::string>& paths)
    : files_(files), paths_(paths), versions_(paths.size()) {
  if (paths.size() <= READ_ALONE || !files.isReal()) return;
  reading_ = true;
  try {
    thread_ = std::thread([this] { readAll(); });
  } catch (const std::system_error&) {
    reading_ = false;  // each file is read when it is taken
  }
}

VersionReader::~VersionReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  room_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void VersionReader::readAll() {
  for (size_t i = 0; i < paths_.size(); ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!stop_ && i >= taken_ + READ_AHEAD) {
        threadWaits_ = true;
        room_.wait(lock, [&] { return stop_ || i < taken_ + READ_AHEAD / 2; });
        threadWaits_ = false;
      }
      if (stop_) break;
    }
    std::optional<FileVersion> version;
    try {
      version = files_.readVersion(paths_[i]);
    } catch (...) {
      break;  // the files not read yet are read when they are taken, where a failure shows
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      versions_[i] = std::move(version);
      read_ = i + 1;
      wake = callerWaits_;
    }
    if (wake) ready_.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = false;
  }
  ready_.notify_one();
}

std::optional<FileVersion> VersionReader::take(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  taken_ = index + 1;
  // The thread, when it waits, waits to read file read_.
  if (threadWaits_ && read_ < taken_ + READ_AHEAD / 2) room_.notify_one();
  if (index >= read_ && reading_) {
    callerWaits_ = true;
    ready_.wait(lock, [&] { return index < read_ || !reading_; });
    callerWaits_ = false;
  }
  if (index < read_) return std::move(versions_[index]);
  lock.unlock();
  return files_.readVersion(paths_[index]);
}

}  // namespace eventkit::vdir
