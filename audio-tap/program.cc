#include "program.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "clock.h"
#include "common/fd_io.h"
#include "common/line_reader.h"
#include "common/serial_queue.h"
#include "device_uid.h"
#include "event_writer.h"
#include "log.h"
#include "open_audio_system.h"
#include "session.h"
#include "signals.h"

namespace audiotap {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPollPeriod{500};
constexpr milliseconds kPollLeeway{100};
// A longer command line is answered "bad_json" and skipped unread, as the calendar helper does.
constexpr size_t kMaxLine = 64u << 20;
// How long the end of input waits for the last events to reach a parent that still reads.
constexpr milliseconds kFinalDrain{2000};
// What an ending helper gives the audio system for removing the capture: a hung sound server
// must not hold the exit (a host waits about two seconds before it kills), and what is not
// removed in that time is swept by the next start.
constexpr milliseconds kEndingTime{1500};

// The running helper: everything lives here, and the threads that reach it (signals, the event
// writer) only ever queue work on `queue`, where the session lives.
class Helper {
 public:
  Helper(AudioSystem& system, const Identity& identity)
      : system_(system),
        writer_(STDOUT_FILENO, [this] { OnBrokenOutput(); }),
        session_(system, writer_, identity, NowMs) {}

  ~Helper() {
    std::lock_guard<std::mutex> lock(signalTarget_->mutex);
    signalTarget_->helper = nullptr;
  }

  // Call with SIGTERM and SIGINT blocked (BlockTerminationSignals) before this object exists,
  // so that none of its threads takes them.
  void Run() {
    // The signal thread outlives this object; past its end a signal finds nothing left to
    // tear down and just ends the process.
    WatchTerminationSignals([target = signalTarget_](int signal) {
      std::lock_guard<std::mutex> lock(target->mutex);
      if (!target->helper) ::_exit(0);
      target->helper->OnSignal(signal);  // the queue ends the process
    });
    queue_.Sync([this] { session_.Sweep(); });
    // The first poll is queued before "hello", so every command the parent sends after it finds
    // the process table filled.
    queue_.Async(PollTask(qb::SerialQueue::Clock::now()));
    writer_.Emit({{"type", "hello"}, {"version", 1}, {"supported", true}, {"reason", ""}});
    ReadCommands();
    Log("stdin closed — destroying device and tap, then exiting");
    system_.EndCallsBy(std::chrono::steady_clock::now() + kEndingTime);
    queue_.Sync([this] { session_.Teardown(); });
    queue_.Stop();  // no poll may re-tap after the teardown
    if (!writer_.Drain(kFinalDrain)) ::_exit(0);  // the parent stopped reading; nothing is left to do
  }

 private:
  void ReadCommands() {
    qb::LineReader reader(STDIN_FILENO, kMaxLine);
    // Each command finishes before the next line is read.
    while (std::optional<qb::Line> line = reader.Next()) {
      if (line->tooLong) {
        queue_.Sync([this] { session_.HandleOverlongLine(kMaxLine); });
        continue;
      }
      std::string& text = line->text;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.empty()) continue;
      if (!queue_.Sync([this, &text] { session_.HandleLine(text); })) return;
    }
  }

  // The poll due at `due`; it queues the next one on the period's grid, and firings missed
  // while a poll ran collapse into one run right after it.
  qb::SerialQueue::Task PollTask(qb::SerialQueue::Clock::time_point due) {
    return [this, due] {
      session_.Poll();
      auto next = due + kPollPeriod;
      auto now = qb::SerialQueue::Clock::now();
      if (next + kPollLeeway < now) next = now;
      queue_.AsyncAt(next, PollTask(next));
    };
  }

  // Ends the process from the queue, after the task that runs now and before any other, so no
  // build can start between the teardown and the end.
  void TearDownAndExit() {
    // Whatever the queue waits on now is given up, so the teardown runs next.
    system_.EndCallsBy(std::chrono::steady_clock::now() + kEndingTime);
    bool queued = queue_.AsyncFirst([this] {
      session_.Teardown();
      ::_exit(0);
    });
    if (!queued) ::_exit(0);  // the queue already stopped after the end-of-input teardown
  }

  void OnSignal(int signal) {
    Log("signal " + std::to_string(signal) + " — destroying device and tap, then exiting");
    TearDownAndExit();
  }

  void OnBrokenOutput() {
    Log("stdout write failed — parent is gone; tearing down");
    TearDownAndExit();
  }

  struct SignalTarget {
    explicit SignalTarget(Helper* h) : helper(h) {}
    std::mutex mutex;
    Helper* helper QB_GUARDED_BY(mutex);  // null once the helper is gone
  };

  AudioSystem& system_;
  const std::shared_ptr<SignalTarget> signalTarget_ = std::make_shared<SignalTarget>(this);
  EventWriter writer_;
  Session session_;
  qb::SerialQueue queue_;  // last: its thread stops before the session goes
};

}  // namespace

int RunHelper() {
  Identity identity;
  identity.selfPid = ::getpid();
  identity.hostPid = ::getppid();
  const char* hostBundle = std::getenv("QUILLBEAM_HOST_BUNDLE_ID");
  if (hostBundle && *hostBundle) identity.hostBundleId = hostBundle;
  const char* channel = std::getenv("QUILLBEAM_AUDIOTAP_CHANNEL");
  identity.deviceUid = DeriveDeviceUid(channel);
  Log("starting: pid " + std::to_string(identity.selfPid) + ", parent pid " + std::to_string(identity.hostPid) +
      ", host bundle " + identity.hostBundleId.value_or("(resolved from parent at first poll)"));
  Log("device UID: " + identity.deviceUid + " (channel QUILLBEAM_AUDIOTAP_CHANNEL=" +
      (channel ? channel : "(unset)") + ")");

  std::unique_ptr<AudioSystem> system = OpenAudioSystem();
  AudioSystem::Support support = system->CheckSupport();
  if (!support.supported) {
    nlohmann::json hello = {{"type", "hello"}, {"version", 1}, {"supported", false}, {"reason", support.reason}};
    qb::WriteAll(STDOUT_FILENO, hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    Log(support.reason + " — exiting 0");
    return 0;
  }
  BlockTerminationSignals();
  Helper(*system, identity).Run();
  return 0;
}

}  // namespace audiotap
