// Building and removing the capture: a process tap wrapped, with the default microphone when
// there is one, in an aggregate device under the helper's fixed device UID. The capture only
// reports outcomes; the session turns them into events.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio_system.h"

namespace audiotap {

inline constexpr const char* kDeviceName = "QuillBeam Audio";

// What "ready" tells the host about the new device.
struct CaptureReady {
  double sampleRate = 0;  // 0 when unreadable
  int channels = 0;       // all input channels; 0 when the layout is unreadable
  bool micIncluded = false;
  int micChannel = -1;    // first microphone channel, -1 for none
  int tapChannel = 0;     // first tap channel: the microphone's channels come before it
};

// A failure the host hears of as an "error" event.
struct CaptureFailure {
  std::string code;
  std::string message;
};

using CaptureOutcome = std::variant<CaptureReady, CaptureFailure>;

// Where the microphone and the tap sit among the aggregate's input channels. The microphone's
// buffers come first and the tap's after them, whether or not the device merges them.
CaptureReady PlaceChannels(const DeviceFormat& format, bool micIncluded,
                           std::optional<std::uint32_t> micChannels);

class Capture {
 public:
  Capture(AudioSystem& system, std::string deviceUid);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Taps everything but the helper's own process. Replaces any running capture.
  CaptureOutcome StartGlobal(pid_t selfPid);
  // Taps one process of an application. Replaces any running capture.
  CaptureOutcome StartProcess(ObjectId process, const std::string& bundleId);

  // Destroys the aggregate device, then the tap; safe when nothing runs. A failed destroy is
  // logged and the id forgotten all the same.
  void Destroy();
  // Destroys devices left behind with exactly the device UID. Reports only in the log.
  void Sweep();

  // Follows the desktop's default microphone while a device built with one runs: its
  // microphone channel is fed from the new default, or goes silent when there is none, and the
  // device stays. Returns the device's new state when the microphone changed.
  std::optional<CaptureReady> FollowMicrophone();

  bool running() const { return aggregate_ != 0; }
  // Whether the running capture still works (ok when none runs).
  Status Check() { return running() ? system_.CheckCapture(tap_, aggregate_) : Status::Ok(); }
  // The tapped process and its application while a capture of one application runs.
  ObjectId tappedProcess() const { return tappedProcess_; }
  const std::optional<std::string>& bundleId() const { return bundleId_; }
  const std::string& deviceUid() const { return deviceUid_; }
  // "QuillBeam Audio", or with the helper's channel where the system labels devices so.
  const std::string& deviceName() const { return deviceName_; }

  // The "ready" event for a capture built with `ready`.
  nlohmann::json ReadyEvent(const CaptureReady& ready) const;

 private:
  CaptureOutcome Build(const TapRequest& request, ObjectId tappedProcess,
                       const std::optional<std::string>& bundleId);
  // Feeds the running device's tap from `request` instead; nothing when the system cannot,
  // and the capture is then built anew.
  std::optional<CaptureOutcome> Retarget(const TapRequest& request, ObjectId tappedProcess,
                                         const std::optional<std::string>& bundleId);
  CaptureReady ReadFormat(bool micIncluded, std::optional<std::uint32_t> micChannels);
  // The running device's state: its layout, with the microphone as it feeds the device now.
  CaptureReady CurrentState();
  // The log line of a device ready with `ready`, after a build, a re-tap or a new microphone.
  void LogReady(const CaptureReady& ready) const;
  std::optional<std::string> MicrophoneUid(std::optional<std::uint32_t>* channels);

  AudioSystem& system_;
  const std::string deviceUid_;
  const std::string deviceName_;
  // The running device's layout, for a "ready" after a re-tap: whether it was built with a
  // microphone channel, and how many channels that microphone brings.
  bool micIncluded_ = false;
  std::optional<std::uint32_t> micChannels_;
  // The microphone that feeds the device's microphone channel now; absent when that channel is
  // silent (or there is none).
  std::optional<std::string> micUid_;
  ObjectId tap_ = 0;
  ObjectId aggregate_ = 0;
  ObjectId tappedProcess_ = 0;
  std::optional<std::string> bundleId_;
};

}  // namespace audiotap
