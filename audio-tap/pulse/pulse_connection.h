// One connection to a sound server that speaks the PulseAudio protocol (PulseAudio itself or
// pipewire-pulse), driven by libpulse's threaded main loop.
//
// libpulse only offers an asynchronous API; every caller here wants the answer before it goes
// on. So a caller takes the loop's lock, issues the requests of one round, and sleeps on the
// loop's condition until the callbacks have delivered every answer, the connection fails or a
// deadline passes. A server that hangs therefore costs a caller at most its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

namespace audiotap::pulse {

class Connection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // `server`: a libpulse server string, or nothing for libpulse's own default (PULSE_SERVER,
  // the client configuration, then the socket under XDG_RUNTIME_DIR). A server is never spawned.
  Connection(std::string applicationName, std::optional<std::string> server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The loop's lock; every method below but Lock() itself is called with it held. It is
  // recursive, so a helper taking it again is harmless.
  class Lock {
   public:
    explicit Lock(Connection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Connects unless a working connection exists. False with `error` set when no server
  // answered in time; the address tried is part of the error. A refused connection is tried
  // again a few times first (see the definition).
  bool EnsureConnectedLocked(Deadline deadline, std::string* error);
  bool ConnectedLocked() const;
  pa_context* ContextLocked() const { return context_; }
  // Counts the connections made: objects built on the server remember it, so that after a
  // reconnection (the server restarted, say) no stale index is ever used on the new one.
  std::uint64_t GenerationLocked() const { return generation_; }
  // The server's index of this connection's own client; PA_INVALID_INDEX when not connected.
  std::uint32_t OwnClientIndexLocked() const;

  // Called by libpulse callbacks: wakes the caller that waits in WaitLocked.
  void Wake();

  // From any thread, without the lock: every wait in progress ends at once (at the first
  // call only), and every later wait ends by `by` at the latest, whatever deadline its caller
  // gave. An ending helper
  // must not wait out a hung server: it gets a short time for its last rounds, and a wait it
  // was in the middle of (a poll, say) gives that time up rather than using it.
  void CutWaits(Deadline by);

  // Sleeps until `done` holds (re-checked after every wake-up), the connection fails or the
  // deadline (or the cut, see CutWaits) passes. Operations in `pending` that have not finished are cancelled before it
  // returns false, so their callbacks never run against a caller's dead stack frame. On false,
  // `error` says what happened.
  bool WaitLocked(const std::function<bool()>& done, std::vector<pa_operation*>& pending,
                  Deadline deadline, std::string* error);

  // The address this connection uses, in words, for messages.
  std::string AddressText() const;
  // The server string libpulse is given, or the session socket's path it defaults to; empty
  // when that depends on more than the environment.
  std::string SocketAddress() const;
  // The last libpulse error of the connection, in words.
  std::string LastErrorLocked() const;

  // The pause after the first refused connection, doubled after each of the next ones.
  static constexpr std::chrono::milliseconds kFirstRefusalPause{10};
  static constexpr int kRefusalsTriedAgain = 6;  // 630 ms of pauses in all

 private:
  // The server the helper was given or PULSE_SERVER names, before libpulse's defaults.
  std::optional<std::string> NamedServer() const;
  // One attempt; `refused` tells a refused connection from a server that is not there or
  // did not answer in time. A failed context is left for the caller to drop.
  bool ConnectOnceLocked(Deadline deadline, std::string* error, bool* refused);
  // Sleeps for `pause` with the lock given up, as WaitLocked does; false (at once) when the
  // pause would end after the deadline or the cut, or when a cut came meanwhile.
  bool PauseLocked(std::chrono::milliseconds pause, Deadline deadline);
  void DropContextLocked();

  const std::string applicationName_;
  const std::optional<std::string> server_;
  pa_threaded_mainloop* const loop_;
  pa_context* context_ = nullptr;  // guarded by the loop's lock
  std::uint64_t generation_ = 0;   // guarded by the loop's lock
  // Set by CutWaits; guarded by the loop's lock. A wait that began before the first cut
  // (an older `cuts_`) ends at once.
  std::optional<Deadline> cutoff_;
  std::uint64_t cuts_ = 0;
};

}  // namespace audiotap::pulse
