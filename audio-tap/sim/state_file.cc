#include "state_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace sim {
namespace {

using coreaudio::kAudioHardwareNoError;
using coreaudio::kAudioHardwareUnspecifiedError;
using coreaudio::OSStatus;
using nlohmann::json;

// Holds one flock on "<path>.lock" for its lifetime.
class LockFile {
 public:
  LockFile(const std::string& path, int operation) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, operation) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Identity of one version of the file. Every change renames a new file into place, so a new
// version never shares inode, size and both times with the one before.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The last state parsed, so a poll reading hundreds of properties parses the file once.
struct ParsedCache {
  std::string path;
  FileVersion version;
  std::shared_ptr<const json> state;
};
std::mutex gCacheMutex;     // guards gCache
ParsedCache gCache;         // guarded by gCacheMutex

enum class LoadResult { kLoaded, kMissing, kBroken };

LoadResult load(const std::string& path, std::shared_ptr<const json>* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LoadResult::kMissing : LoadResult::kBroken;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return LoadResult::kBroken;
  }
  FileVersion version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    if (gCache.state && gCache.path == path && gCache.version == version) {
      *out = gCache.state;
      ::close(fd);
      return LoadResult::kLoaded;
    }
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return LoadResult::kBroken;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto parsed = std::make_shared<json>(json::parse(text, nullptr, false));
  if (!parsed->is_object()) return LoadResult::kBroken;
  std::shared_ptr<const json> state = std::move(parsed);
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    gCache = {path, version, state};
  }
  *out = std::move(state);
  return LoadResult::kLoaded;
}

bool save(const std::string& path, const json& state) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::string text = state.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool processExists(long pid) {
  if (pid <= 0 || pid > 0x7fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool isDeadTap(const json& tap) {
  auto owner = tap.find("ownerPid");
  return owner != tap.end() && owner->is_number_integer() && !processExists(owner->get<long>());
}

bool hasDeadTaps(const json& state) {
  auto taps = state.find("taps");
  if (taps == state.end() || !taps->is_array()) return false;
  for (const json& tap : *taps)
    if (isDeadTap(tap)) return true;
  return false;
}

// Drops taps whose owner is gone: a tap dies with the process that created it.
bool pruneDeadTaps(json& state) {
  auto taps = state.find("taps");
  if (taps == state.end() || !taps->is_array()) return false;
  size_t before = taps->size();
  json kept = json::array();
  for (json& tap : *taps)
    if (!isDeadTap(tap)) kept.push_back(std::move(tap));
  *taps = std::move(kept);
  return taps->size() != before;
}

// Runs `fn` and turns a state of the wrong shape (a JSON type error) into a failed call.
template <typename Fn>
OSStatus guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const json::exception&) {
    return kAudioHardwareUnspecifiedError;
  }
}

// The exclusive-lock path: creates a missing file, drops dead taps, runs `change`, and saves
// when `change` succeeded and `saveChange` is set, or when housekeeping changed the state.
OSStatus modify(const std::function<OSStatus(json&)>& change, bool saveChange) {
  const std::string path = simulatorPath();
  LockFile lock(path, LOCK_EX);
  if (!lock.held()) return kAudioHardwareUnspecifiedError;
  std::shared_ptr<const json> current;
  LoadResult loaded = load(path, &current);
  if (loaded == LoadResult::kBroken) return kAudioHardwareUnspecifiedError;  // never overwrite it
  json state = loaded == LoadResult::kMissing ? defaultState() : *current;
  bool housekeeping = loaded == LoadResult::kMissing;
  housekeeping = pruneDeadTaps(state) || housekeeping;
  OSStatus status = guarded([&] { return change(state); });
  bool wanted = (saveChange && status == kAudioHardwareNoError) || housekeeping;
  if (wanted && !save(path, state)) return kAudioHardwareUnspecifiedError;
  return status;
}

}  // namespace

std::string simulatorPath() {
  const char* explicitPath = std::getenv("QUILLBEAM_AUDIOTAP_SIMULATOR");
  if (explicitPath && *explicitPath) return explicitPath;
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtimeDir && *runtimeDir ? runtimeDir : "/tmp";
  return dir + "/quillbeam-audio-simulator.json";
}

json defaultState() {
  return {
      {"systemVersion", "14.2.0"},
      {"nextObjectId", 200},
      {"defaultInputDevice", 40},
      {"devices", json::array({{{"id", 40},
                                {"uid", "BuiltInMicrophoneDevice"},
                                {"name", "Built-in Microphone"},
                                {"nominalSampleRate", 48000},
                                {"inputBuffers", {1}}}})},
      {"processes", json::array()},
      {"taps", json::array()},
      {"aggregates", json::array()},
      {"faults", json::object()},
  };
}

OSStatus changeState(const std::function<OSStatus(json&)>& change) {
  return modify(change, true);
}

OSStatus readState(const std::function<OSStatus(const json&)>& read) {
  {
    const std::string path = simulatorPath();
    LockFile lock(path, LOCK_SH);
    if (!lock.held()) return kAudioHardwareUnspecifiedError;
    std::shared_ptr<const json> state;
    LoadResult loaded = load(path, &state);
    if (loaded == LoadResult::kBroken) return kAudioHardwareUnspecifiedError;
    if (loaded == LoadResult::kLoaded && !hasDeadTaps(*state))
      return guarded([&] { return read(*state); });
  }
  // The file must be created or cleaned first, which needs the exclusive lock.
  return modify([&](json& state) { return read(state); }, false);
}

}  // namespace sim
