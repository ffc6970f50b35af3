#include "coreaudio/sim/state_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/fd_io.h"

namespace sim {
namespace {

using coreaudio::kAudioHardwareNoError;
using coreaudio::kAudioHardwareUnspecifiedError;
using coreaudio::OSStatus;
using nlohmann::json;

// Holds one flock on "<path>.lock" for its lifetime. A reader opens the lock file for reading
// only, so a user who may read the state but not write the lock file still can; only a change
// creates it.
class LockFile {
 public:
  enum class Mode { kShared, kExclusive };
  LockFile(const std::string& path, Mode mode) {
    std::string lockPath = path + ".lock";
    fd_ = mode == Mode::kShared ? ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC)
                                : ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      missing_ = errno == ENOENT;
      return;
    }
    while (::flock(fd_, mode == Mode::kShared ? LOCK_SH : LOCK_EX) != 0) {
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
  // No lock file exists yet: nobody has changed the state, and every change renames a whole
  // new file into place, so reading without the lock sees a whole file.
  bool missing() const { return missing_; }

 private:
  int fd_ = -1;
  bool missing_ = false;
};

enum class LoadResult { kLoaded, kMissing, kBroken };

LoadResult load(const std::string& path, std::shared_ptr<const json>* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LoadResult::kMissing : LoadResult::kBroken;
  std::optional<std::string> text = qb::ReadAll(fd);
  ::close(fd);
  if (!text) return LoadResult::kBroken;
  auto parsed = std::make_shared<json>(json::parse(*text, nullptr, false));
  if (!parsed->is_object()) return LoadResult::kBroken;
  *out = std::move(parsed);
  return LoadResult::kLoaded;
}

bool save(const std::string& path, const json& state) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::string text = state.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = qb::WriteAll(fd, text) && ::fsync(fd) == 0;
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
  LockFile lock(path, LockFile::Mode::kExclusive);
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

// The state under the shared lock (or none, see LockFile::missing), when it needs no
// housekeeping; nothing when the file must be created or cleaned first.
namespace {

LoadResult loadForReading(const std::string& path, std::shared_ptr<const json>* state) {
  LockFile lock(path, LockFile::Mode::kShared);
  if (!lock.held() && !lock.missing()) return LoadResult::kBroken;
  LoadResult loaded = load(path, state);
  if (loaded == LoadResult::kLoaded && hasDeadTaps(**state)) return LoadResult::kMissing;
  return loaded;
}

}  // namespace

OSStatus readState(const std::function<OSStatus(const json&)>& read) {
  const std::string path = simulatorPath();
  std::shared_ptr<const json> state;
  switch (loadForReading(path, &state)) {
    case LoadResult::kBroken:
      return kAudioHardwareUnspecifiedError;
    case LoadResult::kLoaded:
      return guarded([&] { return read(*state); });
    case LoadResult::kMissing:
      break;
  }
  // The file must be created or cleaned first, which needs the exclusive lock.
  return modify([&](json& current) { return read(current); }, false);
}

std::shared_ptr<const json> loadState() {
  const std::string path = simulatorPath();
  std::shared_ptr<const json> state;
  LoadResult loaded = loadForReading(path, &state);
  if (loaded == LoadResult::kLoaded) return state;
  if (loaded == LoadResult::kBroken) return nullptr;
  OSStatus status = modify(
      [&](json& current) {
        state = std::make_shared<const json>(current);
        return kAudioHardwareNoError;
      },
      false);
  return status == kAudioHardwareNoError ? state : nullptr;
}

}  // namespace sim
