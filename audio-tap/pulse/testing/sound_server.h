// A private, headless sound server for one test: PulseAudio, or PipeWire with WirePlumber and
// pipewire-pulse on a private session bus. Nothing of the user's session is touched: the
// server lives in its own temporary XDG_RUNTIME_DIR and HOME, and a test reaches it through
// PULSE_SERVER (and, to PipeWire's own core, PIPEWIRE_REMOTE).
//
// Every server has the same devices: a null sink "speaker" (the default sink, where test
// applications play) and a virtual microphone, the source "virtual_mic" ("Virtual
// Microphone", 1 channel), remapped from the monitor of a second null sink "mic_feed" that a
// test can play a tone into. The virtual microphone is the default source. A server made
// without a microphone has neither "mic_feed" nor "virtual_mic": its only sources are monitors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"

namespace audiotap::testing {

// The environment of a program a test starts, made from scratch.
using Environment = qb::ChildProcess::Env;
using qb::ChildProcess;
using qb::InheritedPath;

class SoundServer {
 public:
  enum class Kind { kPulseAudio, kPipeWire };
  static std::string KindName(Kind kind);

  // Starts the server and returns once it answers with its devices in place; throws (with
  // the server's log) when it does not.
  explicit SoundServer(Kind kind, bool withMicrophone = true);
  ~SoundServer();  // stops every process it started and removes its directory
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  Kind kind() const { return kind_; }
  // The libpulse server string: "unix:<dir>/run/pulse/native".
  const std::string& address() const { return address_; }
  // PULSE_SERVER and PATH, and for PipeWire PIPEWIRE_REMOTE (its core socket): what a client
  // of this server needs.
  Environment ClientEnvironment() const;

  // Stops the server's processes (the last started first) and waits for them.
  void Stop();
  // Starts the stopped server again, afresh, at the same address: to clients, a server that
  // went away and came back.
  void Start();
  // Freezes every process of the server (SIGSTOP), and lets them run on (SIGCONT): a server
  // that hangs with its clients connected, answering nothing.
  void Freeze();
  void Thaw();
  // Restarts what speaks the PulseAudio protocol, alone: pipewire-pulse, with PipeWire and
  // WirePlumber running on (and whatever nodes outlive it); on PulseAudio the whole server.
  void RestartProtocolServer();
  // Restarts WirePlumber alone, with PipeWire and pipewire-pulse running on: the server's
  // "default" metadata goes away with it and comes back anew. PipeWire only.
  void RestartSessionManager();
  // The pids of the server's processes (for PipeWire: the session bus, pipewire, WirePlumber
  // and pipewire-pulse), as benchmarks measure their CPU.
  std::vector<int> Pids() const;
  // The server's logs, for failure messages.
  std::string Logs() const;

 private:
  // One try at starting the server with its devices; throws when it does not come up.
  void StartOnce();
  // How a process of the server starts: its standard error in <dir>/<name>.log, and killed
  // with the test should the test die.
  qb::ChildProcess::Options ServerProcess(const std::string& name) const;
  void StartPulseAudio();
  void StartPipeWire();
  void WaitUntilReady();
  void AddDevices();

  const Kind kind_;
  const bool withMicrophone_;
  std::string dir_, address_;
  Environment environment_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;  // in start order
};

}  // namespace audiotap::testing
