/*
 * Builds, re-points and removes one tap and the aggregate device that holds it. Both start methods
 * shape a request for Build, which first lets Retarget keep the running device and otherwise
 * destroys, sweeps, creates the tap and then the aggregate naming it by UID. A nonzero aggregate_
 * is what counts as running, and the microphone fields mean something only then. CurrentState
 * reads rate and layout back from the system, so the reported state is what the device has rather
 * than what was asked for.
 */
#include "capture.h"

#include <algorithm>

#include "device_uid.h"
#include "log.h"

namespace audiotap {
namespace {

constexpr const char* kTapOnly = "no default input device — building a TAP-ONLY aggregate (no microphone in it)";

// The channel is appended only when the UID yields one and the system wants it shown; otherwise
// the plain name is used.
std::string DeviceName(const AudioSystem& system, const std::string& uid) {
  std::optional<std::string> channel = ChannelOfDeviceUid(uid);
  if (!channel || !system.DescribesDeviceWithChannel()) return kDeviceName;
  return std::string(kDeviceName) + " (" + *channel + ")";
}

}  // namespace

// The name is computed from the member because the parameter has been moved from, so deviceUid_
// must stay declared before deviceName_.
Capture::Capture(AudioSystem& system, std::string deviceUid)
    : system_(system), deviceUid_(std::move(deviceUid)), deviceName_(DeviceName(system, deviceUid_)) {}

CaptureReady PlaceChannels(const DeviceFormat& format, bool micIncluded,
                           std::optional<std::uint32_t> micChannels) {
  CaptureReady ready;
  ready.micIncluded = micIncluded;
  // An unreadable layout is no failure: channels stays 0, micChannel -1 and tapChannel 0, while
  // micIncluded keeps what the caller passed.
  if (!format.layoutStatus.ok) return ready;
  const auto& buffers = format.channelsPerBuffer;
  // Summing makes merged and separate buffers equal: with a two-channel microphone and a mono tap,
  // {2, 1} and {3} both give 3 channels, microphone at 0 and tap at 2.
  for (size_t i = 0; i < buffers.size(); ++i) {
    Log(Format("input buffer %zu: %u channels", i, buffers[i]));
    ready.channels += static_cast<int>(buffers[i]);
  }
  // Without a microphone the tap comes first, which the defaults already say.
  if (!micIncluded || buffers.empty()) return ready;
  ready.micChannel = 0;
  // The tap follows the microphone's channels. Should the microphone's own layout be unknown,
  // the tap (mono) is taken to be the last channel.
  ready.tapChannel = micChannels ? static_cast<int>(*micChannels) : std::max(ready.channels - 1, 0);
  return ready;
}

CaptureOutcome Capture::StartGlobal(pid_t selfPid) {
  // The result's `tap` field carries a process object here, not a tap. A failed lookup, or no
  // object for the pid, leaves the exclusion list empty and the capture still starts.
  TapResult self = system_.ProcessForPid(selfPid);
  TapRequest request;
  request.global = true;
  request.name = "QuillBeam Audio Tap";
  if (!self.status.ok)
    Log("translate pid " + std::to_string(selfPid) + " -> process object failed: " + self.status.detail);
  else if (self.tap != 0)
    request.processes.push_back(self.tap);
  return Build(request, 0, std::nullopt);
}

CaptureOutcome Capture::StartProcess(ObjectId process, const std::string& bundleId) {
  TapRequest request;
  request.processes = {process};
  request.name = "QuillBeam Audio Tap (" + bundleId + ")";
  return Build(request, process, bundleId);
}

// An unreadable default, no default and a default without a UID all return nothing, and the build
// goes on without a microphone. `channels` is written only along with a UID, and may still be
// absent then.
std::optional<std::string> Capture::MicrophoneUid(std::optional<std::uint32_t>* channels) {
  InputDeviceInfo input = system_.DefaultInputDevice();
  if (!input.status.ok || input.device == 0) {
    Log("no default input device: " + input.status.detail);
    Log(kTapOnly);
    return std::nullopt;
  }
  Log("default input device: " + input.name.value_or("(unnamed)") + " (uid " + input.uid.value_or("(no uid)") +
      ")");
  if (!input.uid) {
    Log(kTapOnly);
    return std::nullopt;
  }
  *channels = input.inputChannels;
  return input.uid;
}

// Never returns a failure: nothing means Build must go on to a full rebuild, and the tapped
// process and bundle are updated only once the system has accepted the change.
std::optional<CaptureOutcome> Capture::Retarget(const TapRequest& request, ObjectId tappedProcess,
                                                const std::optional<std::string>& bundleId) {
  if (!running() || !system_.CanRetargetTaps()) return std::nullopt;
  Status status = system_.RetargetTap(tap_, request);
  if (!status.ok) {
    Log("re-point tap " + std::to_string(tap_) + " -> " + status.detail + " — building anew");
    return std::nullopt;
  }
  Log("re-pointed tap " + std::to_string(tap_) + " (" + (request.global ? "global" : bundleId.value_or("")) +
      "), device kept");
  tappedProcess_ = request.global ? 0 : tappedProcess;
  bundleId_ = request.global ? std::nullopt : bundleId;
  CaptureReady ready = CurrentState();
  LogReady(ready);
  return ready;
}

void Capture::LogReady(const CaptureReady& ready) const {
  Log(Format("aggregate %u ready: uid ", aggregate_) + deviceUid_ +
      Format(", %.0f Hz, %d ch (mic ch %d, tap ch %d, micIncluded %d)", ready.sampleRate, ready.channels,
             ready.micChannel, ready.tapChannel, ready.micIncluded ? 1 : 0));
}

CaptureReady Capture::CurrentState() {
  // The layout is placed as built and the microphone fields are corrected afterwards, so the tap's
  // position still counts silent channels: a two-channel microphone that went away leaves
  // micChannel -1 but tapChannel 2.
  CaptureReady ready = ReadFormat(micIncluded_, micChannels_);
  if (micIncluded_ && !micUid_) {  // the channel stays where it is, silent, with no microphone
    ready.micIncluded = false;
    ready.micChannel = -1;
  }
  return ready;
}

std::optional<CaptureReady> Capture::FollowMicrophone() {
  // A device built without a microphone has no channel to feed, so a microphone that appears later
  // is not picked up here.
  if (!running() || !micIncluded_ || !system_.CanChangeMicrophone()) return std::nullopt;
  InputDeviceInfo input = system_.DefaultInputDevice();
  // An unreadable default says nothing about the microphone: leave the device as it is.
  if (!input.status.ok || (input.device != 0 && !input.uid)) return std::nullopt;
  std::optional<std::string> wanted = input.device != 0 ? input.uid : std::nullopt;
  // Equality also covers no microphone before and none now. When the helper's own device has
  // become the default input, feeding it from itself would make a loop, so the current microphone
  // stays.
  if (wanted == micUid_ || (wanted && *wanted == deviceUid_)) return std::nullopt;

  Status status = system_.ChangeMicrophone(aggregate_, wanted);
  if (!status.ok) {
    Log("feed microphone channel from " + wanted.value_or("nothing") + " -> " + status.detail);
    return std::nullopt;
  }
  if (wanted)
    Log("default input device is now " + input.name.value_or("(unnamed)") + " (uid " + *wanted +
        ") — the device's microphone channel follows it");
  else
    Log("no default input device: " + input.status.detail +
        " — the device's microphone channel is silent until one comes");
  // Set only after success, so a failed change is tried again on the next call. micChannels_ keeps
  // its built value because the device's layout does not change with its microphone.
  micUid_ = wanted;
  CaptureReady ready = CurrentState();
  LogReady(ready);
  return ready;
}

CaptureReady Capture::ReadFormat(bool micIncluded, std::optional<std::uint32_t> micChannels) {
  DeviceFormat format = system_.AggregateFormat(aggregate_);
  if (!format.rateStatus.ok) {
    Log("could not read nominal sample rate: " + format.rateStatus.detail);
    format.sampleRate = 0;
  }
  CaptureReady ready = PlaceChannels(format, micIncluded, micChannels);
  ready.sampleRate = format.sampleRate;
  return ready;
}

CaptureOutcome Capture::Build(const TapRequest& request, ObjectId tappedProcess,
                              const std::optional<std::string>& bundleId) {
  if (std::optional<CaptureOutcome> kept = Retarget(request, tappedProcess, bundleId)) return *kept;
  Destroy();  // from here on the previous capture is gone, whatever happens next
  // Runs after Destroy so that the UID is free for the new device; a device whose removal just
  // failed gets a second try here.
  Sweep();

  TapResult tap = system_.CreateTap(request);
  if (!tap.status.ok || tap.tap == 0)
    return CaptureFailure{"tap_create_failed", system_.TapCreateFailed(tap.status)};
  tap_ = tap.tap;  // recorded at once: whatever fails from here on, a teardown finds it
  Log("created tap " + std::to_string(tap.tap) + " (" + (request.global ? "global" : bundleId.value_or("")) + ")");

  std::optional<std::string> tapUid = system_.TapUid(tap.tap);
  // The aggregate can refer to the tap only by this UID, so the tap is removed and nothing is left
  // running.
  if (!tapUid) {
    system_.DestroyTap(tap.tap);
    tap_ = 0;
    return CaptureFailure{"tap_uid_failed", system_.TapUidUnreadable()};
  }

  std::optional<std::uint32_t> micChannels;
  std::optional<std::string> micUid = MicrophoneUid(&micChannels);
  AggregateRequest aggregate{deviceName_, deviceUid_, micUid, *tapUid};
  AggregateResult device = system_.CreateAggregate(aggregate);
  if (!device.status.ok || device.device == 0) {
    system_.DestroyTap(tap.tap);
    tap_ = 0;
    if (device.status.uidInUse)
      return CaptureFailure{"aggregate_uid_conflict", system_.DeviceUidTaken(device.status, deviceUid_)};
    return CaptureFailure{"aggregate_create_failed", system_.DeviceCreateFailed(device.status)};
  }

  // These fields must be set before CurrentState, which reads the device and its microphone
  // through them.
  aggregate_ = device.device;
  micIncluded_ = micUid.has_value();
  micChannels_ = micChannels;
  micUid_ = micUid;
  CaptureReady ready = CurrentState();

  tappedProcess_ = request.global ? 0 : tappedProcess;
  bundleId_ = request.global ? std::nullopt : bundleId;
  LogReady(ready);
  return ready;
}

void Capture::Destroy() {
  // The aggregate goes first because it holds the tap.
  if (aggregate_ != 0) {
    Status status = system_.DestroyAggregate(aggregate_);
    Log(system_.Removal("aggregate", aggregate_, status));
    aggregate_ = 0;
  }
  if (tap_ != 0) {
    Status status = system_.DestroyTap(tap_);
    Log(system_.Removal("tap", tap_, status));
    tap_ = 0;
  }
  tappedProcess_ = 0;
  bundleId_.reset();
}

void Capture::Sweep() {
  DeviceList leftovers = system_.DevicesWithUid(deviceUid_);
  // A failed read does not stop the build; a leftover device then shows up as a UID conflict when
  // the aggregate is created.
  if (!leftovers.status.ok) {
    Log("sweep: could not read device list: " + leftovers.status.detail);
    return;
  }
  for (ObjectId device : leftovers.devices) {
    Status status = system_.DestroyAggregate(device);
    Log(system_.SweepRemoval(device, deviceUid_, status));
  }
  if (leftovers.devices.empty()) Log("sweep: no leftover device with uid " + deviceUid_ + " found");
}

nlohmann::json Capture::ReadyEvent(const CaptureReady& ready) const {
  return {{"type", "ready"},
          {"deviceUID", deviceUid_},
          {"deviceName", deviceName_},
          {"sampleRate", ready.sampleRate},
          {"channels", ready.channels},
          {"micIncluded", ready.micIncluded},
          {"micChannel", ready.micChannel},
          {"tapChannel", ready.tapChannel}};
}

}  // namespace audiotap
