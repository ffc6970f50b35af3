// The audio system as the capture logic sees it: processes that play sound, the default
// microphone, taps and the virtual input device that holds them.
//
// Why an interface: the helper runs on more than one audio system (the macOS-shaped Core Audio
// operations over the simulated system, and the user's sound server through libpulse), and the
// capture and monitor logic must read the same on each. It is also what lets that logic be
// tested in process against an in-memory fake with fault switches. One implementation is
// chosen at start-up (see OpenAudioSystem); everything platform-specific stays behind it.
//
// Calls may block on the system; they are made from the helper's one serial queue, never
// concurrently, so an implementation needs no locking of its own for them. Text values are
// whole and valid UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audiotap {

// An object of the audio system: a process, a tap or a device. 0 means none. Ids are never
// reused while the system runs, so a vanished process can be told apart from a new one.
using ObjectId = std::uint32_t;

// The outcome of one call. `detail` is how the system describes the outcome, the text that goes
// into the host's error messages and the log (Core Audio: "'nope' (1852797029)", and "(0)" for
// a success, which the log shows too).
struct Status {
  bool ok = true;
  std::string detail;
  // Creating a device failed because a device with that UID already exists.
  bool uidInUse = false;

  static Status Ok() { return {}; }
  static Status Failed(std::string why, bool uidInUse = false) {
    return {false, std::move(why), uidInUse};
  }
};

// One application process as the system shows it now. A field that could not be read is absent.
struct ProcessInfo {
  ObjectId object = 0;
  std::optional<std::int32_t> pid;
  std::optional<std::string> bundleId;  // always valid UTF-8
  bool producingOutput = false;         // false also when it could not be read
};

struct ProcessList {
  Status status;  // a failed read says nothing about which processes are gone
  std::vector<ProcessInfo> processes;
};

// The system's default input device. Each step of reading it can fail on its own.
struct InputDeviceInfo {
  Status status;                    // reading which device is the default
  ObjectId device = 0;              // 0: there is no default input device
  std::optional<std::string> uid;   // absent when unreadable
  std::optional<std::string> name;  // absent when unreadable
  // How many input channels the device brings into an aggregate (all its buffers); absent when
  // unreadable. The tap's channels follow these in the aggregate.
  std::optional<std::uint32_t> inputChannels;
};

// What a tap takes in: the whole system's output but `processes` (global), or the mono
// mixdown of exactly `processes`. Where the system's output is the desktop's default output (a
// sound server), a global tap follows the default as the user switches or unplugs outputs; the
// system does that itself, since it is part of what "the system's output" means there.
struct TapRequest {
  bool global = false;
  std::vector<ObjectId> processes;
  std::string name;
};

struct TapResult {
  Status status;
  ObjectId tap = 0;
};

// The virtual input device: the microphone (when there is one) followed by the tap, under a
// fixed UID that any recorder can open.
struct AggregateRequest {
  std::string name;
  std::string uid;
  std::optional<std::string> microphoneUid;
  std::string tapUid;
};

struct AggregateResult {
  Status status;  // status.uidInUse: a device with request.uid already exists
  ObjectId device = 0;
};

// The input side of a device as a recorder sees it.
struct DeviceFormat {
  Status rateStatus;
  double sampleRate = 0;
  Status layoutStatus;
  std::vector<std::uint32_t> channelsPerBuffer;  // in channel order
};

struct DeviceList {
  Status status;
  std::vector<ObjectId> devices;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // Whether captures can be built here; when not, `reason` says why in words a person can act on.
  struct Support {
    bool supported = false;
    std::string reason;
  };
  virtual Support CheckSupport() = 0;

  // Whether the device is described with the helper's channel ("QuillBeam Audio (<channel>)"):
  // where hosts name inputs only by their description, two helpers must not look alike.
  virtual bool DescribesDeviceWithChannel() const { return false; }

  // One consistent reading of every process, taken once per poll.
  virtual ProcessList ListProcesses() = 0;
  // The process object of `pid`; 0 (with an ok status) when no process has that pid.
  virtual TapResult ProcessForPid(std::int32_t pid) = 0;

  virtual InputDeviceInfo DefaultInputDevice() = 0;

  virtual TapResult CreateTap(const TapRequest& request) = 0;
  // The UID by which an aggregate names the tap; absent when it cannot be read.
  virtual std::optional<std::string> TapUid(ObjectId tap) = 0;
  virtual Status DestroyTap(ObjectId tap) = 0;
  // Whether RetargetTap can point a built tap elsewhere. Core Audio's taps are fixed once made,
  // so there a re-tap builds the capture anew.
  virtual bool CanRetargetTaps() const { return false; }
  // Points a built tap at what `request` asks for, leaving the device that holds it (and any
  // recorder on it) as it is. On failure the capture is built anew.
  virtual Status RetargetTap(ObjectId /*tap*/, const TapRequest& /*request*/) {
    return Status::Failed("taps cannot be changed here");
  }

  // Whether ChangeMicrophone can feed a built device's microphone channel from another
  // microphone, or from none. A Core Audio aggregate keeps the subdevices it was made with, so
  // there a capture keeps the microphone it started with.
  virtual bool CanChangeMicrophone() const { return false; }
  // Feeds the microphone channel of `device` (built with a microphone) from `microphoneUid`, or
  // leaves it silent when absent, keeping the device, its channel layout and every recorder on
  // it as they are.
  virtual Status ChangeMicrophone(ObjectId /*device*/,
                                  const std::optional<std::string>& /*microphoneUid*/) {
    return Status::Failed("the microphone of a device cannot be changed here");
  }

  virtual AggregateResult CreateAggregate(const AggregateRequest& request) = 0;
  virtual DeviceFormat AggregateFormat(ObjectId device) = 0;
  virtual Status DestroyAggregate(ObjectId device) = 0;

  // Every device whose UID is exactly `uid` (left behind by an earlier run, say).
  virtual DeviceList DevicesWithUid(const std::string& uid) = 0;

  // Whether a built capture still works; asked at every poll. A failure says why (the sound
  // server went away, say): the capture is then lost and is taken down. Core Audio's taps and
  // devices do not vanish under their owner, so a system may leave this as it is.
  virtual Status CheckCapture(ObjectId /*tap*/, ObjectId /*device*/) { return Status::Ok(); }

  // Called from any thread as the helper ends: the call that waits on the system now gives
  // up at once, and every later call gives up by `deadline`, so that a hung system cannot hold
  // the helper's exit. What could not be removed in that time is swept by the next start. A
  // system whose calls never block may leave this as it is.
  virtual void EndCallsBy(std::chrono::steady_clock::time_point /*deadline*/) {}

  // What the host's "error" messages and the log say about this system's operations: a user
  // knows the names of the system the helper runs on, not another's. The defaults name Core
  // Audio's calls and properties; `status.detail` is how the system put the outcome.
  virtual std::string TapCreateFailed(const Status& status) const {
    return "AudioHardwareCreateProcessTap -> " + status.detail;
  }
  virtual std::string TapUidUnreadable() const {
    return "could not read kAudioTapPropertyUID from the new tap";
  }
  virtual std::string DeviceUidTaken(const Status& status, const std::string& uid) const {
    return "AudioHardwareCreateAggregateDevice -> kAudioHardwareIllegalOperationError " +
           status.detail + " — a device with UID " + uid + " already exists, so the sweep failed";
  }
  virtual std::string DeviceCreateFailed(const Status& status) const {
    return "AudioHardwareCreateAggregateDevice -> " + status.detail;
  }
  // The log line of one removal, whatever its outcome; `what` is "aggregate" or "tap".
  virtual std::string Removal(const std::string& what, ObjectId id, const Status& status) const {
    return "destroy " + what + " " + std::to_string(id) + " -> " + status.detail;
  }
  // The log line of the sweep's removal of a device an earlier run left with `uid`.
  virtual std::string SweepRemoval(ObjectId device, const std::string& uid,
                                   const Status& status) const {
    return "sweep: destroyed leftover device id " + std::to_string(device) + " matching uid " +
           uid + " exactly -> " + status.detail;
  }
};

}  // namespace audiotap
