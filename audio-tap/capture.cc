#include "capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio_reads.h"
#include "clock.h"
#include "events.h"
#include "log.h"
#include "status_text.h"

using namespace coreaudio;

namespace {

constexpr const char* kDeviceName = "QuillBeam Audio";

struct ChannelLayout {
  int channels = 0;
  int micChannel = -1;
  int tapChannel = 0;
};

// Sums the aggregate's input channels and places the microphone and the tap in them.
ChannelLayout readChannelLayout(AudioObjectID device, bool micIncluded) {
  ChannelLayout layout;
  AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration,
                                     kAudioObjectPropertyScopeInput};
  std::uint32_t size = 0;
  if (getPropertyDataSize(device, address, 0, nullptr, &size) != kAudioHardwareNoError ||
      size < kAudioBufferListBuffersOffset)
    return layout;
  std::vector<char> bytes(size);
  if (getPropertyData(device, address, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError ||
      size < sizeof(std::uint32_t))
    return layout;
  std::uint32_t count;
  std::memcpy(&count, bytes.data(), sizeof count);
  std::uint32_t whole = (size - kAudioBufferListBuffersOffset) / sizeof(AudioBuffer);
  count = std::min(count, whole);  // never read past what the system gave
  std::vector<std::uint32_t> channelsPerBuffer(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    AudioBuffer buffer;
    std::memcpy(&buffer, bytes.data() + kAudioBufferListBuffersOffset + i * sizeof(AudioBuffer),
                sizeof buffer);
    channelsPerBuffer[i] = buffer.numberChannels;
    logErr("input buffer %u: %u channels", i, buffer.numberChannels);
    layout.channels += static_cast<int>(buffer.numberChannels);
  }
  if (micIncluded && count > 1) {
    layout.micChannel = 0;
    layout.tapChannel = static_cast<int>(channelsPerBuffer[0]);
  } else if (micIncluded && count == 1) {
    layout.micChannel = 0;
    layout.tapChannel = 1;
  }
  return layout;
}

// The default input device's UID, or nothing (with the reason logged).
std::optional<std::string> defaultMicrophoneUID() {
  AudioObjectID device = 0;
  OSStatus status = readScalar(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice,
                               &device);
  if (status != kAudioHardwareNoError || device == 0) {
    logErr("no default input device: %s", statusText(status).c_str());
    logErr("no default input device — building a TAP-ONLY aggregate (no microphone in it)");
    return std::nullopt;
  }
  std::string uid, name;
  bool hasUID = readText(device, kAudioDevicePropertyDeviceUID, &uid) == kAudioHardwareNoError;
  bool hasName = readText(device, kAudioObjectPropertyName, &name) == kAudioHardwareNoError;
  logErr("default input device: %s (uid %s)", hasName ? name.c_str() : "(unnamed)",
         hasUID ? uid.c_str() : "(no uid)");
  if (!hasUID) {
    logErr("no default input device — building a TAP-ONLY aggregate (no microphone in it)");
    return std::nullopt;
  }
  return uid;
}

}  // namespace

bool producedWithinWindow(double lastOutputMs, double now) {
  return lastOutputMs > 0 && now - lastOutputMs <= kProducingWindowMs;
}

bool isExcludedLocked(const ProcessEntry& entry) {
  if (entry.pid == gSelfPid) return true;
  if (gHostPid != 0 && entry.pid == gHostPid) return true;
  return gHostBundleId && !gHostBundleId->empty() && entry.bundleId &&
         entry.bundleId->starts_with(*gHostBundleId);
}

void startGlobal() {
  std::int32_t pid = gSelfPid;
  AudioObjectID self = 0;
  OSStatus status = readScalar(kAudioObjectSystemObject,
                               kAudioHardwarePropertyTranslatePIDToProcessObject, &self, &pid);
  std::vector<AudioObjectID> leaveOut;
  if (status != kAudioHardwareNoError)
    logErr("translate pid %d -> process object failed: %s", pid, statusText(status).c_str());
  else if (self != 0)
    leaveOut.push_back(self);
  CATapDescription description = monoGlobalTapButExcludeProcesses(std::move(leaveOut));
  description.name = "QuillBeam Audio Tap";
  startWithDescription(std::move(description), 0, std::nullopt, true);
}

AudioObjectID chooseProducerLocked(const std::string& bundleId, AudioObjectID avoid, double now) {
  AudioObjectID chosen = 0;
  double best = 0;
  for (const auto& [object, entry] : gProcs) {
    if (isExcludedLocked(entry) || entry.bundleId != bundleId || object == avoid) continue;
    double t = entry.lastOutputMs;
    if (producedWithinWindow(t, now) && t > best) {
      chosen = object;
      best = t;
    }
  }
  return chosen;
}

bool startForBundle(const std::string& bundleId, AudioObjectID avoid) {
  double now = nowMs();
  AudioObjectID chosen;
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    chosen = chooseProducerLocked(bundleId, avoid, now);
  }
  if (chosen == 0) {
    char message[512];
    std::snprintf(message, sizeof message, "no process for bundle %s produced output in the last %.0f ms",
                  bundleId.c_str(), kProducingWindowMs);
    emitError("no_producing_process", message);
    return false;
  }
  CATapDescription description = monoMixdownOfProcesses({chosen});
  description.name = "QuillBeam Audio Tap (" + bundleId + ")";
  logErr("tapping bundle %s via process object %u", bundleId.c_str(), chosen);
  return startWithDescription(std::move(description), chosen, bundleId, false);
}

bool startWithDescription(CATapDescription description, AudioObjectID tappedObject,
                          const std::optional<std::string>& bundleId, bool global) {
  description.isPrivate = false;
  description.muteBehavior = 0;  // unmuted: the tapped sound still plays
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    destroyDeviceAndTapLocked();
  }
  sweepStaleDevices();

  AudioObjectID tap = 0;
  OSStatus status = createProcessTap(description, &tap);
  if (status != kAudioHardwareNoError || tap == 0) {
    emitError("tap_create_failed", "AudioHardwareCreateProcessTap -> " + statusText(status));
    return false;
  }
  logErr("created tap %u (%s)", tap, global ? "global" : bundleId.value_or("").c_str());

  std::string tapUID;
  if (readText(tap, kAudioTapPropertyUID, &tapUID) != kAudioHardwareNoError) {
    destroyProcessTap(tap);
    emitError("tap_uid_failed", "could not read kAudioTapPropertyUID from the new tap");
    return false;
  }

  std::optional<std::string> micUID = defaultMicrophoneUID();
  AggregateDeviceDescription aggregate;
  aggregate.name = kDeviceName;
  aggregate.uid = gDeviceUID;
  aggregate.isPrivate = false;
  if (micUID) aggregate.subdevices.push_back({*micUID, true});
  aggregate.taps.push_back({tapUID, true});
  aggregate.master = micUID;

  AudioObjectID device = 0;
  status = createAggregateDevice(aggregate, &device);
  if (status != kAudioHardwareNoError || device == 0) {
    destroyProcessTap(tap);
    if (status == kAudioHardwareIllegalOperationError)
      emitError("aggregate_uid_conflict",
                "AudioHardwareCreateAggregateDevice -> kAudioHardwareIllegalOperationError " +
                    statusText(status) + " — a device with UID " + gDeviceUID +
                    " already exists, so the sweep failed");
    else
      emitError("aggregate_create_failed", "AudioHardwareCreateAggregateDevice -> " + statusText(status));
    return false;
  }

  double rate = 0;
  status = readScalar(device, kAudioDevicePropertyNominalSampleRate, &rate);
  if (status != kAudioHardwareNoError) {
    logErr("could not read nominal sample rate: %s", statusText(status).c_str());
    rate = 0;
  }
  ChannelLayout layout = readChannelLayout(device, micUID.has_value());

  {
    std::lock_guard<std::mutex> lock(gStateLock);
    gTapID = tap;
    gAggID = device;
    gTappedObject = global ? 0 : tappedObject;
    gActiveBundleId = global ? std::nullopt : bundleId;
  }
  logErr("aggregate %u ready: uid %s, %.0f Hz, %d ch (mic ch %d, tap ch %d, micIncluded %d)", device,
         gDeviceUID.c_str(), rate, layout.channels, layout.micChannel, layout.tapChannel,
         micUID ? 1 : 0);
  emit({{"type", "ready"},
        {"deviceUID", gDeviceUID},
        {"deviceName", kDeviceName},
        {"sampleRate", rate},
        {"channels", layout.channels},
        {"micIncluded", micUID.has_value()},
        {"micChannel", layout.micChannel},
        {"tapChannel", layout.tapChannel}});
  return true;
}

void destroyDeviceAndTapLocked() {
  if (gAggID != 0) {
    OSStatus status = destroyAggregateDevice(gAggID);
    logErr("destroy aggregate %u -> %s", gAggID, statusText(status).c_str());
    gAggID = 0;
  }
  if (gTapID != 0) {
    OSStatus status = destroyProcessTap(gTapID);
    logErr("destroy tap %u -> %s", gTapID, statusText(status).c_str());
    gTapID = 0;
  }
  gTappedObject = 0;
  gActiveBundleId.reset();
}

void sweepStaleDevices() {
  AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices};
  std::uint32_t size = 0;
  OSStatus status = getPropertyDataSize(kAudioObjectSystemObject, address, 0, nullptr, &size);
  if (status != kAudioHardwareNoError || size == 0) {
    logErr("sweep: could not size device list: %s", statusText(status).c_str());
    return;
  }
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
  std::uint32_t bytes = static_cast<std::uint32_t>(devices.size() * sizeof(AudioObjectID));
  status = getPropertyData(kAudioObjectSystemObject, address, 0, nullptr, &bytes, devices.data());
  if (status != kAudioHardwareNoError) {
    logErr("sweep: could not read device list: %s", statusText(status).c_str());
    return;
  }
  devices.resize(bytes / sizeof(AudioObjectID));
  int destroyed = 0;
  for (AudioObjectID device : devices) {
    std::string uid;
    if (readText(device, kAudioDevicePropertyDeviceUID, &uid) != kAudioHardwareNoError || uid != gDeviceUID)
      continue;
    status = destroyAggregateDevice(device);
    logErr("sweep: destroyed leftover device id %u matching uid %s exactly -> %s", device, uid.c_str(),
           statusText(status).c_str());
    ++destroyed;
  }
  if (destroyed == 0) logErr("sweep: no leftover device with uid %s found", gDeviceUID.c_str());
}
