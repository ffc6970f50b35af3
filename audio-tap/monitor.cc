#include "monitor.h"

#include <set>
#include <vector>

#include "audio_reads.h"
#include "capture.h"
#include "clock.h"
#include "events.h"
#include "globals.h"
#include "log.h"

using namespace coreaudio;

namespace {

struct Observation {
  AudioObjectID object;
  std::int32_t pid;
  std::optional<std::string> bundleId;
  bool producing;
};

// Core Audio's process list, or nothing when it cannot be read. A list of size 0 is a real,
// empty list: every process is gone.
std::optional<std::vector<AudioObjectID>> readProcessObjectList() {
  AudioObjectPropertyAddress address{kAudioHardwarePropertyProcessObjectList};
  std::uint32_t size = 0;
  if (getPropertyDataSize(kAudioObjectSystemObject, address, 0, nullptr, &size) != kAudioHardwareNoError)
    return std::nullopt;
  std::vector<AudioObjectID> objects(size / sizeof(AudioObjectID));
  if (objects.empty()) return objects;
  std::uint32_t bytes = static_cast<std::uint32_t>(objects.size() * sizeof(AudioObjectID));
  if (getPropertyData(kAudioObjectSystemObject, address, 0, nullptr, &bytes, objects.data()) !=
      kAudioHardwareNoError)
    return std::nullopt;
  objects.resize(bytes / sizeof(AudioObjectID));
  return objects;
}

Observation observe(AudioObjectID object) {
  Observation o{object, -1, std::nullopt, false};
  if (readScalar(object, kAudioProcessPropertyPID, &o.pid) != kAudioHardwareNoError) o.pid = -1;
  std::string bundle;
  if (readText(object, kAudioProcessPropertyBundleID, &bundle) == kAudioHardwareNoError) o.bundleId = bundle;
  std::uint32_t running = 0;
  o.producing = readScalar(object, kAudioProcessPropertyIsRunningOutput, &running) == kAudioHardwareNoError &&
                running != 0;
  return o;
}

void mergeLocked(const std::vector<Observation>& observations, const std::set<AudioObjectID>& present,
                 double now) {
  for (const Observation& o : observations) {
    if (!gHostBundleId && o.pid == gHostPid && o.bundleId) {
      gHostBundleId = o.bundleId;
      logErr("host bundle id resolved from parent pid %d: %s", gHostPid, o.bundleId->c_str());
    }
    ProcessEntry& entry = gProcs[o.object];  // a new entry starts never heard
    entry.pid = o.pid;
    if (o.bundleId) entry.bundleId = o.bundleId;
    if (o.producing) entry.lastOutputMs = now;
  }
  std::erase_if(gProcs, [&](const auto& item) { return !present.contains(item.first); });
}

}  // namespace

void pollProcesses() {
  // A failed list read says nothing about which processes are gone: keep the table and leave
  // a running capture alone rather than end or move a healthy recording.
  std::optional<std::vector<AudioObjectID>> objects = readProcessObjectList();
  if (!objects) return;

  double now = nowMs();
  std::set<AudioObjectID> present;
  std::vector<Observation> observations;
  observations.reserve(objects->size());
  for (AudioObjectID object : *objects) {
    present.insert(object);
    observations.push_back(observe(object));
  }
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    mergeLocked(observations, present, now);
  }

  // The watch holds gCaptureLock so that a "start" or "stop" cannot slip in between reading the
  // capture state and acting on it.
  std::lock_guard<std::recursive_mutex> capture(gCaptureLock);
  std::optional<std::string> bundle;
  AudioObjectID tapped;
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    bundle = gActiveBundleId;
    tapped = gTappedObject;
  }
  if (!bundle || tapped == 0 || present.contains(tapped)) return;
  logErr("tapped process object %u for %s disappeared", tapped, bundle->c_str());
  emit({{"type", "source_lost"}, {"bundleId", *bundle}});
  if (!startForBundle(*bundle, tapped)) {
    logErr("re-tap for %s failed; capture is now stopped", bundle->c_str());
    std::lock_guard<std::mutex> lock(gStateLock);
    destroyDeviceAndTapLocked();
  }
}
