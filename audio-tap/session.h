// The helper's one owner of state: who it is, the process table and the capture. Every
// command, poll and teardown is one call on a Session, and the program makes all of them from
// one serial queue, so builds, re-taps, stops and teardowns never overlap by construction and
// the session needs no lock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio_system.h"
#include "capture.h"
#include "process_table.h"

namespace audiotap {

// Where event lines go. Emit must not wait for the reader of the events: the session calls it
// while it owns the capture, and a teardown may be waiting behind it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const nlohmann::json& event) = 0;
};

struct Identity {
  pid_t selfPid = 0;
  pid_t hostPid = 0;
  std::string deviceUid;
  std::optional<std::string> hostBundleId;  // given by the host; else learnt at a poll
};

class Session {
 public:
  using Clock = std::function<double()>;  // ms since 2001, the clock of "lastOutputMs"

  Session(AudioSystem& system, EventSink& events, const Identity& identity, Clock clock);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One command line (without its line ending). Bad lines get their error event; no exception
  // leaves.
  void HandleLine(std::string_view line);
  // A line longer than the helper takes: answered "bad_json", its bytes never seen.
  void HandleOverlongLine(size_t limit);

  // The output monitor: refreshes the process table and follows a running capture of one
  // application to another of its processes when the tapped one goes away. No exception leaves.
  void Poll();

  // Destroys the device, then the tap, then sweeps: an ending cuts short whatever the system
  // was doing, and a device a build had asked for but not yet heard back about carries the
  // device UID all the same.
  void Teardown() {
    capture_.Destroy();
    capture_.Sweep();
  }
  // Destroys devices an earlier run left behind.
  void Sweep() { capture_.Sweep(); }

  const ProcessTable& table() const { return table_; }
  const Capture& capture() const { return capture_; }

 private:
  void Dispatch(const nlohmann::json& command);
  void Start(const nlohmann::json& command);
  // Starts a capture of `bundleId`'s latest producer other than `avoid`; true when built.
  bool StartForBundle(const std::string& bundleId, ObjectId avoid);
  bool Report(const CaptureOutcome& outcome);
  void EmitError(const std::string& code, const std::string& message);

  AudioSystem& system_;
  EventSink& events_;
  const pid_t selfPid_;
  const Clock clock_;
  ProcessTable table_;
  Capture capture_;
};

}  // namespace audiotap
