// The audio system of a Linux desktop: the user's sound server, read through libpulse.
// PulseAudio and PipeWire (through pipewire-pulse) both speak its protocol, so this one
// implementation serves both.
//
// What the server shows becomes the audio system like this: a process is the clients that
// claim one pid and give one application.id (sandboxed applications all claim the same pid,
// so the pid alone would merge them; see ProcessRegistry), and its pid is the claimed one;
// its bundle id is that application.id, else the client's application.process.binary; it produces output while one of its
// playback streams is uncorked. The default input device is the default source unless that
// source is a sink's monitor (a monitor is no microphone); a device's UID is its source name.
// The helper's own connection is never a process.
//
// Each read is one round of queries answered together (one snapshot), and a lost server is
// connected again on the next call, so a poll after the server came back works again.
//
// Captures. The virtual input device ("aggregate") is modules named after the device UID: a
// null sink "<uid>.mix" of at most two channels, and a module-remap-source "<uid>" over its
// monitor, which any recorder opens by that name. Channel 0 holds the microphone's mono
// mixdown, the last channel (1, or 0 without a microphone) the tap. Where the server can route,
// it does: the microphone and a global tap (the default sink's monitor, which holds every
// process but the helper) reach their channel through a module-loopback into a mono remap sink
// "<uid>.mic" / "<uid>.tap" (a "port") that lands on exactly that channel, so the server adapts
// the clocks and no sample passes through the helper. Only monitor streams can take one
// application's sound, so that tap is a relay (relay.h): a monitor stream of each of its
// process's playback streams (followed at every read, so streams it opens later are taken too)
// mixed into one output stream on the mix sink. A microphone the server cannot mix down (aux
// channels) is relayed the same way. Taps' streams belong to the helper's connection and vanish
// with it, as a platform tap vanishes with its owner. A re-tap changes only what feeds the tap
// channel and keeps the device, so a recorder stays open; when the device goes, the recorders
// on it are killed first (the server would move them to another input). Every module carries
// the property quillbeam.audiotap.device=<uid> (also in its module arguments), so the sweep
// finds exactly what an earlier helper with that UID left behind: modules outlive a killed
// helper, as a platform aggregate does. They outlive a dropped connection too (the server
// dropped the helper's client, or what speaks the protocol restarted while PipeWire ran on), so
// removing a device built on a connection that is gone finds its modules by the mark on a new
// one. The device never stays the server's default input.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "audio_system.h"
#include "pulse/process_registry.h"
#include "pulse/pulse_connection.h"

namespace audiotap::pulse {

class SoundServerSystem : public AudioSystem {
 public:
  struct Options {
    // A libpulse server string; nothing means libpulse's default (PULSE_SERVER, else the
    // socket under XDG_RUNTIME_DIR).
    std::optional<std::string> server;
    // How long one round with the server may take before the call fails.
    std::chrono::milliseconds timeout{5000};
  };

  explicit SoundServerSystem(Options options);
  // Ends the helper's streams; server objects stay (a teardown removes them first).
  ~SoundServerSystem() override;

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
  AggregateResult CreateAggregate(const AggregateRequest& request) override;
  DeviceFormat AggregateFormat(ObjectId device) override;
  Status DestroyAggregate(ObjectId device) override;
  Status ChangeMicrophone(ObjectId device,
                          const std::optional<std::string>& microphoneUid) override;

  DeviceList DevicesWithUid(const std::string& uid) override;
  // Besides the health of the capture, follows the desktop on the way: a global tap moves to
  // the default sink's monitor when the default changes or goes, and a loopback that ended with
  // its source or sink is forgotten (see FollowDesktopLocked).
  Status CheckCapture(ObjectId tap, ObjectId device) override;
  void EndCallsBy(std::chrono::steady_clock::time_point deadline) override;

  // Messages and log lines in the sound server's words. The failures' details already say
  // which step failed ("loading the null sink failed: …").
  std::string TapCreateFailed(const Status& status) const override;
  std::string TapUidUnreadable() const override;
  std::string DeviceUidTaken(const Status& status, const std::string& uid) const override;
  std::string DeviceCreateFailed(const Status& status) const override;
  std::string Removal(const std::string& what, ObjectId id, const Status& status) const override;
  std::string SweepRemoval(ObjectId device, const std::string& uid,
                           const Status& status) const override;

 private:
  struct Tap;
  struct Aggregate;
  // What a running capture checks of the desktop at every poll, read in one round: the modules,
  // the defaults, the sources and their recorders, and the sinks. A poll's time is mostly its
  // round trips to a busy server, so it makes as few as it can.
  struct DesktopRead;

  Connection::Deadline NextDeadline() const;
  // One round of client and playback-stream queries, mapped to processes; a tap of one
  // application follows its streams on the way.
  ProcessList ReadProcessesLocked();
  std::optional<std::uint32_t> LoadModuleLocked(const std::string& name, const std::string& args,
                                                std::string* error);
  Status UnloadModuleLocked(std::uint32_t module);
  // Whether the server still has that module loaded (false too when it does not answer).
  bool ModuleLoadedLocked(std::uint32_t module);
  // Waits until the server lists a source of that name; false (with `error`) at the deadline.
  bool WaitForSourceLocked(const std::string& name, std::string* error);
  // Points `tap` at what `request` asks for, dropping what it recorded before, and routes it
  // into its device if it has one.
  Status FeedTapLocked(Tap& tap, const TapRequest& request);
  // The global tap's monitor, or the application's process whose streams the relay follows.
  Status SelectTapInputLocked(Tap& tap, const TapRequest& request);
  // Points a global tap at the monitor of the default sink that `read` names.
  static Status SelectDefaultMonitor(Tap& tap, const DesktopRead& read);
  // The device `tap` feeds; null before it is built.
  Aggregate* AggregateOfLocked(const Tap& tap);
  // Feeds the device's tap channel from `tap`: a global tap through a loopback into the tap's
  // port, an application's through its relay. Replaces the loopback of an earlier target.
  Status RouteTapLocked(Tap& tap, Aggregate& aggregate);
  // Loops the global tap's monitor into the tap's port (loaded on first use), then lets the
  // loopback of an earlier monitor go.
  Status LoopTapMonitorLocked(const Tap& tap, Aggregate& aggregate);
  // Feeds the device's microphone channel from the source `microphoneUid` (through a loopback
  // into the microphone's port, or a relay for a microphone only the helper can mix down), or
  // from nothing. What fed it before goes only once the new feed is in place, so a switch leaves
  // no gap; on failure the channel keeps its earlier feed.
  Status FeedMicrophoneLocked(Aggregate& aggregate, const std::optional<std::string>& microphoneUid);
  // Lets a loopback of the device go: unloaded while the server still has it, merely forgotten
  // when it ended by itself with its source or sink.
  void DropLoopbackLocked(Aggregate& aggregate, std::uint32_t module);
  // Whether module `module` is a loopback marked with `uid` (false when the server does not
  // answer).
  bool IsLoopbackOfLocked(std::uint32_t module, const std::string& uid);
  // Reads a DesktopRead in one round; false when the server did not answer.
  bool ReadDesktopLocked(DesktopRead& read);
  // Forgets the device's loopbacks that ended by themselves (their source or sink went away,
  // and they were never to be moved); false when the server did not answer.
  bool ForgetEndedLoopbacksLocked(Aggregate& aggregate);
  void ForgetEndedLoopbacksLocked(Aggregate& aggregate, const DesktopRead& read);
  // What a running capture does as the desktop changes: feeds its microphone again when that
  // came back under its name before anyone saw it gone, and moves a global tap to the monitor
  // of the default sink there is now.
  void FollowDesktopLocked(Tap& tap, Aggregate& aggregate);
  // Restarts the mix sink's clock once the streams feeding it are connected (see there why).
  void RestartMixClockLocked(const Tap& tap, const Aggregate& aggregate);
  // Loads the remap sink "<uid>.<role>", a mono port into channel `channel` of the mix sink.
  std::optional<std::uint32_t> LoadPortLocked(Aggregate& aggregate, const std::string& role,
                                              std::uint32_t channel, std::string* error);
  // Loads a loopback of `source` (a name fit for module arguments) into the port "<uid>.<role>",
  // loading that port first when `port` holds none; returns the loopback's module.
  std::optional<std::uint32_t> LoopIntoPortLocked(Aggregate& aggregate,
                                                  std::optional<std::uint32_t>& port,
                                                  const std::string& role, std::uint32_t channel,
                                                  const std::string& source, std::string* error);
  // Sets the default source back to `before` when the server made the device `uid` (or one of
  // its ports' monitors) the default.
  void KeepDefaultSourceLocked(const std::optional<std::string>& before, const std::string& uid);
  // Sets the default source to the default sink's monitor when the server made the device the
  // default (its last microphone went), so that no application records the device unasked,
  // and keeps the device's recorders on it.
  void KeepDeviceOffDefaultSourceLocked(Aggregate& aggregate, const DesktopRead& read);
  static std::string Mark(const std::string& uid);
  // Kills every stream recording the device `uid`. (Not those on its mix sink's monitor: the
  // remapped source reads there itself, and its module ends with that stream.)
  void EndRecordersLocked(const std::string& uid);
  // Removes, on the connection there is now (made anew when the one the device was built on
  // was lost), every module marked with `uid`, after ending the recorders of its source.
  Status SweepMarkedLocked(const std::string& uid);
  // The modules of the devices built on this connection.
  std::set<std::uint32_t> OwnModulesLocked() const;
  // Whether an object built with `generation` can still be reached by its indices.
  bool SameServerLocked(std::uint64_t generation) const;

  const std::chrono::milliseconds timeout_;
  Connection connection_;
  // Guarded by the connection's lock, which every public method holds throughout.
  ObjectIds ids_;
  ProcessRegistry processes_{ids_};
  DeviceRegistry devices_{ids_};
  std::map<ObjectId, std::unique_ptr<Tap>> taps_;
  std::map<ObjectId, std::unique_ptr<Aggregate>> aggregates_;
  std::map<ObjectId, std::uint32_t> leftovers_;      // modules a sweep found, by device id
  std::map<ObjectId, std::string> foreignSources_;  // sources named like a device, not ours
};

}  // namespace audiotap::pulse
