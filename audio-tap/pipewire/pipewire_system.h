// The audio system of a desktop that runs PipeWire, read and built natively through
// libpipewire.
//
// What the server shows becomes the audio system like this: processes are its clients (see
// graph.h for how clients are told apart and why); a process produces output while one of its
// playback streams (Stream/Output/Audio nodes) runs. The default input device is the node
// the "default" metadata names as default.audio.source, unless that is a sink (its monitor is
// no microphone); a device's UID is its node.name.
//
// Captures. A tap is a choice of playback streams: those of one application, or every
// application's but the given ones (the whole system). The virtual input device is a node the
// helper creates with the adapter factory over support.null-audio-sink, class
// Audio/Source/Virtual, named after the device UID: at most two channels, the microphone
// (mixed to mono) on the first and the tap on the last. The microphone's and the tapped
// streams' output ports are linked to the device's input ports in the server, so no sample
// passes through the helper; the links are made as the registry announces the ports, so a
// stream the application opens later is taken up at once, and a stream moved to another sink
// keeps its ports and so its links. Each channel's volume on the device makes the sum of the
// ports linked into it their mean (a stereo application is at its own level, not 6 dB above).
// A global tap takes the streams on the default output as the "default" metadata names it
// at each change, so it follows the user's switch of output. A re-tap changes only the links
// of the tap channel, and a change of microphone only those of the microphone channel (the
// new ones made before the old ones go), so a recorder stays open; when the device goes, the
// recorders on it are destroyed first (the session manager would move them to another input).
//
// The recorders on the device are the session manager's to link, and WirePlumber's links go
// with it when it ends: a restart unlinks every recorder, and WirePlumber 0.4 links nothing at
// all while a node it found at its start waits to be configured, which a null sink made before
// it started (the device among them) may do for good. So a recorder that names the device as
// its target (target.object: its node.name or object.serial) and that nothing has linked for
// a second is linked to the device by the helper (given ports of the device's layout first, as
// the session manager gives a stream before linking it), and stays so; a session manager that
// links it later finds the ports linked already, and its own links are refused (the server
// keeps one link per pair of ports).
//
// Everything the helper creates is made with object.linger=false, so the server removes it
// with the helper's connection, even when the helper is killed. The device node still carries
// quillbeam.audiotap.device=<uid>, so that the sweep takes a device another program left
// under that mark; a node of that name without the mark is someone else's.
//
// Threading: libpipewire's events arrive on its thread loop, which runs the registry mirror
// and the links of new ports; every public method takes the loop's lock, the one lock that
// guards all state here.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_system.h"
#include "pipewire/graph.h"

struct pw_thread_loop;
struct pw_context;
struct pw_proxy;
struct spa_source;

namespace audiotap::pipewire {

class PipeWireSystem : public AudioSystem {
 public:
  struct Options {
    // The core socket (a path, or a name under the runtime directory); nothing means
    // libpipewire's default (PIPEWIRE_REMOTE, else pipewire-0).
    std::optional<std::string> remote;
    // How long one round with the server may take before the call fails.
    std::chrono::milliseconds timeout{5000};
  };

  explicit PipeWireSystem(Options options);
  // Disconnects; the server removes what the helper made with the connection.
  ~PipeWireSystem() override;
  PipeWireSystem(const PipeWireSystem&) = delete;
  PipeWireSystem& operator=(const PipeWireSystem&) = delete;

  Support CheckSupport() override;
  bool DescribesDeviceWithChannel() const override { return true; }
  bool CanRetargetTaps() const override { return true; }
  bool CanChangeMicrophone() const override { return true; }
  ProcessList ListProcesses() override;
  TapResult ProcessForPid(std::int32_t pid) override;
  InputDeviceInfo DefaultInputDevice() override;

  TapResult CreateTap(const TapRequest& request) override;
  Status RetargetTap(ObjectId tap, const TapRequest& request) override;
  std::optional<std::string> TapUid(ObjectId tap) override;
  Status DestroyTap(ObjectId tap) override;
  Status ChangeMicrophone(ObjectId device,
                          const std::optional<std::string>& microphoneUid) override;
  AggregateResult CreateAggregate(const AggregateRequest& request) override;
  DeviceFormat AggregateFormat(ObjectId device) override;
  Status DestroyAggregate(ObjectId device) override;

  DeviceList DevicesWithUid(const std::string& uid) override;
  Status CheckCapture(ObjectId tap, ObjectId device) override;
  void EndCallsBy(std::chrono::steady_clock::time_point deadline) override;

  std::string TapCreateFailed(const Status& status) const override;
  std::string TapUidUnreadable() const override;
  std::string DeviceUidTaken(const Status& status, const std::string& uid) const override;
  std::string DeviceCreateFailed(const Status& status) const override;
  std::string Removal(const std::string& what, ObjectId id, const Status& status) const override;
  std::string SweepRemoval(ObjectId device, const std::string& uid,
                           const Status& status) const override;

  // The connection and its registry mirror; a tap; a device (in the .cc).
  struct Core;
  struct Tap;
  struct Device;

  // libpipewire's events, on the loop (which holds the lock): wake a waiting call; the
  // registry changed, so taps follow their streams; the core finished a sync or failed.
  void Signal();
  void GraphChangedFromLoop();
  void OnCoreDone(Core& core, std::uint32_t id, int seq);
  void OnCoreError(Core& core, std::uint32_t id, int res, const char* message);
  // The time a recorder on a device may wait for the session manager has passed.
  void RecorderWaitEndedFromLoop();

 private:
  class Lock;
  using Deadline = std::chrono::steady_clock::time_point;

  Deadline NextDeadline() const { return std::chrono::steady_clock::now() + timeout_; }
  // Connects unless a working connection exists; on false, `error` names the address tried.
  bool EnsureConnectedLocked(std::string* error);
  // Waits until the server has answered everything asked before (and what those answers made
  // the helper ask); false with `error` when the connection failed or the deadline passed.
  bool SyncLocked(std::string* error);
  // Sleeps on the loop until `done` holds, the connection fails or the deadline passes.
  template <typename Done>
  bool WaitLocked(Done done, Deadline deadline, std::string* error);
  bool SameServerLocked(std::uint64_t generation) const;
  std::string AddressText() const;

  // Makes the links of `tap`'s channel on its device match the streams it takes now.
  void UpdateTapLinksLocked(Tap& tap);
  // Whether a playback stream's client belongs to what `tap` takes.
  bool TapWantsLocked(const Tap& tap, const ClientIdentity& identity) const;
  void SetChannelVolumesLocked(Device& device);
  // Links every output port of the node `mic` (none when 0) into `device`'s microphone
  // channel in place of the links it had; false, with the old links kept, when `mic` has no
  // ports.
  bool FeedMicrophoneLocked(Device& device, std::uint32_t mic);
  pw_proxy* LinkLocked(std::uint32_t outputNode, std::uint32_t outputPort,
                       std::uint32_t inputNode, std::uint32_t inputPort);
  // Links each recorder that targets `device` and that nothing has linked for kRecorderWait;
  // lets go of the links of recorders that are gone. Arms the timer for the next wait to end.
  void LinkWaitingRecordersLocked(Device& device);
  // Links those of `inputs` (the recorder's input ports) that the helper has not linked yet
  // to the device's output of their channel.
  void LinkRecorderLocked(Device& device, std::uint32_t recorder,
                          const std::vector<std::uint32_t>& inputs,
                          const std::map<std::string, std::uint32_t>& deviceOutputs);
  // Destroys every stream node recording from `device`'s node, or waiting to.
  void EndRecordersLocked(const Device& device);
  void DropDeviceLocked(Device& device);
  ObjectId NodeObjectLocked(std::uint32_t node);

  const std::chrono::milliseconds timeout_;
  const std::optional<std::string> remote_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  spa_source* recorderTimer_ = nullptr;  // wakes the loop when a recorder's wait ends
  // Guarded by the loop's lock, like everything below.
  std::unique_ptr<Core> core_;
  std::uint64_t generation_ = 0;
  ObjectIds ids_;
  ProcessTable processes_{ids_};
  std::map<ObjectId, std::unique_ptr<Tap>> taps_;
  std::map<ObjectId, std::unique_ptr<Device>> devices_;
  std::map<std::uint64_t, ObjectId> nodeObjects_;      // node serial -> object id
  std::map<ObjectId, std::uint32_t> leftovers_;        // marked nodes a sweep found
  std::map<ObjectId, std::string> foreignNodes_;       // nodes named like a device, not ours
  // Set as the helper ends (EndCallsBy): a wait that began before the first cut (an older
  // `cuts_`) ends at once, and every wait ends by `cutoff_` at the latest.
  std::optional<Deadline> cutoff_;
  std::uint64_t cuts_ = 0;
};

}  // namespace audiotap::pipewire
