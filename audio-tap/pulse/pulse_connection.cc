#include "pulse/pulse_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>

#include "log.h"

namespace audiotap::pulse {
namespace {

void OnStateChange(pa_context*, void* userdata) { static_cast<Connection*>(userdata)->Wake(); }

struct WakeFlag {
  Connection* connection;
  bool fired = false;
};

void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* flag = static_cast<WakeFlag*>(userdata);
  flag->fired = true;
  flag->connection->Wake();
}

// pa_usec_t is unsigned, so a deadline already past must give 0; -3000 would otherwise become an
// enormous delay.
pa_usec_t MicrosecondsUntil(Connection::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<pa_usec_t>(left.count()) : 0;
}

// After a refused connection: whether the server at `address` (a libpulse server string) is
// up, its accept queue full, rather than gone. A connection of our own to its socket that
// would have to wait (EAGAIN) tells, and so does one that goes through (the queue drained
// meanwhile); a socket with no server behind it, or none there, refuses this one too. A
// server named another way (TCP, a list of servers) is taken to be up.
bool ServerUpWithQueueFull(std::string address) {
  if (address.rfind("unix:", 0) == 0) address.erase(0, 5);
  sockaddr_un to{};
  if (address.empty() || address[0] != '/' || address.find(' ') != std::string::npos ||
      address.size() >= sizeof to.sun_path)
    return true;
  to.sun_family = AF_UNIX;
  address.copy(to.sun_path, address.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EAGAIN;
  ::close(fd);
  return up;
}

}  // namespace

Connection::Connection(std::string applicationName, std::optional<std::string> server)
    : applicationName_(std::move(applicationName)),
      server_(std::move(server)),
      loop_(pa_threaded_mainloop_new()) {
  if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
    // The destructor does not run when a constructor throws, so the loop is freed here.
    if (loop_) pa_threaded_mainloop_free(loop_);
    throw std::runtime_error("could not start libpulse's main loop thread");
  }
}

Connection::~Connection() {
  {
    // This scope ends before the loop is stopped: stopping joins the loop thread, which needs the
    // lock to finish.
    Lock lock(*this);
    DropContextLocked();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

Connection::Lock::Lock(Connection& connection) : loop_(connection.loop_) {
  pa_threaded_mainloop_lock(loop_);
}
Connection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

// With 0 the signalling thread does not block until a waiter has accepted the signal.
void Connection::Wake() { pa_threaded_mainloop_signal(loop_, 0); }

bool Connection::ConnectedLocked() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::uint32_t Connection::OwnClientIndexLocked() const {
  return ConnectedLocked() ? pa_context_get_index(context_) : PA_INVALID_INDEX;
}

void Connection::DropContextLocked() {
  if (!context_) return;
  // Cleared first, so that the disconnect does not call back with its own state change.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

std::optional<std::string> Connection::NamedServer() const {
  if (server_) return server_;
  if (const char* env = std::getenv("PULSE_SERVER"); env && *env) return env;
  return std::nullopt;
}

std::string Connection::SocketAddress() const {
  if (auto named = NamedServer()) return *named;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime ? std::string(runtime) + "/pulse/native" : std::string();
}

std::string Connection::AddressText() const {
  if (auto named = NamedServer()) return *named;
  // libpulse's own order when nothing names a server (client.conf's default-server aside).
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string session = runtime && *runtime
                            ? std::string("unix:") + runtime + "/pulse/native"
                            : std::string("the session socket under ~/.config/pulse "
                                          "(XDG_RUNTIME_DIR is unset)");
  return session + ", then the system socket /var/run/pulse/native";
}

std::string Connection::LastErrorLocked() const {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
}

bool Connection::EnsureConnectedLocked(Deadline deadline, std::string* error) {
  if (ConnectedLocked()) return true;
  // A server that is up refuses connections while its short accept queue is full: many
  // programs connecting in the same instant (a session starting, or all of them coming back
  // to a restarted server) outrun its loop. Such a refusal is tried again a few times, a
  // little later each time, within the deadline; a server that is not there fails at once.
  std::chrono::milliseconds pause{kFirstRefusalPause};
  for (int refusals = 0;; ++refusals) {
    bool refused = false;
    if (ConnectOnceLocked(deadline, error, &refused)) return true;
    if (refused && refusals < kRefusalsTriedAgain && ServerUpWithQueueFull(SocketAddress())) {
      if (refusals == 0) Log("the sound server refused the connection; trying again");
      if (PauseLocked(pause, deadline)) {
        if (ConnectedLocked()) return true;  // another caller connected meanwhile
        pause *= 2;
        continue;
      }
    }
    DropContextLocked();  // a failed or half-made connection is never reused
    return false;
  }
}

bool Connection::ConnectOnceLocked(Deadline deadline, std::string* error, bool* refused) {
  DropContextLocked();

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName_.c_str());
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_),
                                          applicationName_.c_str(), props);
  pa_proplist_free(props);
  if (!context_) {
    *error = "libpulse could not create a context";
    return false;
  }
  pa_context_set_state_callback(context_, OnStateChange, this);
  if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    *refused = pa_context_errno(context_) == PA_ERR_CONNECTIONREFUSED;
    *error = "no sound server answered at " + AddressText() + ": " + LastErrorLocked();
    return false;
  }
  std::vector<pa_operation*> none;
  bool ready = WaitLocked(
      [this] {
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      none, deadline, error);
  if (ready && ConnectedLocked()) {
    ++generation_;
    return true;
  }
  *refused = ready && pa_context_errno(context_) == PA_ERR_CONNECTIONREFUSED;
  *error = "no sound server answered at " + AddressText() + ": " +
           (ready ? LastErrorLocked() : *error);
  return false;
}

bool Connection::PauseLocked(std::chrono::milliseconds pause, Deadline deadline) {
  const Deadline until = std::chrono::steady_clock::now() + pause;
  if (until >= deadline || (cutoff_ && until >= *cutoff_)) return false;
  const std::uint64_t cutsAtStart = cuts_;
  WakeFlag elapsed{this};
  // The failed context still makes timers on the monotonic clock, as WaitLocked's do.
  pa_time_event* timer =
      pa_context_rttime_new(context_, pa_rtclock_now() + MicrosecondsUntil(until), OnTimer, &elapsed);
  while (!elapsed.fired && cuts_ == cutsAtStart) pa_threaded_mainloop_wait(loop_);
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return elapsed.fired;
}

void Connection::CutWaits(Deadline by) {
  Lock lock(*this);
  // Only the first cut gives up the wait in progress: a later one (the parent closed the
  // output as well as sending SIGTERM, say) would otherwise break off the ending's own rounds.
  if (!cutoff_) ++cuts_;
  // A later cut can only bring the end forward: with 2 s left, a cut asking for 5 s changes
  // nothing.
  cutoff_ = cutoff_ ? std::min(*cutoff_, by) : by;
  Wake();
}

// Needs an existing context. Takes over the caller's references in `pending` and leaves it empty
// on either result.
bool Connection::WaitLocked(const std::function<bool()>& done, std::vector<pa_operation*>& pending,
                            Deadline deadline, std::string* error) {
  const std::uint64_t cutsAtStart = cuts_;
  WakeFlag timeout{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_time_event* timer = nullptr;
  Deadline timerAt = Deadline::max();
  bool finished = false;
  for (;;) {
    // Tested before the cut and the deadline, so an answer that arrives together with the timeout
    // still counts.
    if (done()) {
      finished = true;
      break;
    }
    if (cuts_ != cutsAtStart) {
      *error = "the helper is ending and stopped waiting for the sound server";
      break;
    }
    const Deadline until = cutoff_ ? std::min(deadline, *cutoff_) : deadline;
    // The flag is needed beside the clock: the delay is rounded down to whole microseconds, so the
    // timer can fire just before `until`. As `timerAt` already equals `until`, no new timer would
    // be set and the wait could sleep on.
    if (timeout.fired || std::chrono::steady_clock::now() >= until) {
      *error = cutoff_ && *cutoff_ < deadline
                   ? "the sound server did not answer in the time left to an ending helper"
                   : "the sound server did not answer in time";
      break;
    }
    pa_context_state_t state = pa_context_get_state(context_);
    if (!PA_CONTEXT_IS_GOOD(state)) {
      *error = "connection to the sound server lost: " + LastErrorLocked();
      break;
    }
    // Sets the timer on the first pass, and again when a further cut moves `until` forward during
    // a wait that began after the first one.
    if (until != timerAt) {
      if (timer) api->time_free(timer);
      timer = pa_context_rttime_new(context_, pa_rtclock_now() + MicrosecondsUntil(until), OnTimer,
                                    &timeout);
      timerAt = until;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  // The timer points at `timeout` in this stack frame, so it must be gone before returning.
  if (timer) api->time_free(timer);
  for (pa_operation* op : pending) {
    if (!finished && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  pending.clear();
  return finished;
}

}  // namespace audiotap::pulse
