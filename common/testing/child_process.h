// Runs a program for a test: a helper as its host does, or a server, application or tool the
// test needs. A child process with pipes on its standard input and output, standard error
// collected as the options say, and an environment the test gives whole.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qb {

class ChildProcess {
 public:
  using Env = std::map<std::string, std::string>;
  using Deadline = std::chrono::steady_clock::time_point;

  struct Options {
    // A file standard error is appended to (a server's log); empty: the test collects it.
    std::string stderrLog;
    // The child gets `parentDeathSignal` when the test process dies, a crash included: a
    // server or test application must not outlive the test that started it.
    bool dieWithParent = false;
    int parentDeathSignal = SIGKILL;
    // Standard error reaches the test over a datagram socket: each write of the child is one
    // message (StderrWrites), so a test can see how the child cut its diagnostics.
    bool stderrMessages = false;
    // Standard output joins standard error: one stream, in the order the child wrote it, read
    // through the standard-error calls (a tool or server whose log is all the test reads).
    bool stdoutToStderr = false;
    // The child leads a process group of its own; Stop and the destructor signal the whole
    // group, so whatever the child started ends with it.
    bool ownProcessGroup = false;
  };

  // Starts argv[0] (looked up on the test's PATH when it holds no slash) with exactly `env`,
  // SIGPIPE at its default as a fresh process has it. Throws when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const Env& env, const Options& options);
  ChildProcess(const std::string& exe, const Env& env)
      : ChildProcess(std::vector<std::string>{exe}, env, Options{}) {}
  ~ChildProcess();  // kills a child that is still running and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // False when the child stopped reading (its input closed).
  bool SendRaw(const std::string& bytes);
  bool Send(const std::string& line) { return SendRaw(line + "\n"); }
  void CloseStdin();
  void CloseStdout();  // the host going away without reading
  // Makes the child's standard output pipe hold only about `bytes`, so a test can fill it.
  bool ShrinkStdoutPipe(int bytes);

  // The next standard-output line without its line feed, or nothing once output has ended or
  // the deadline passed.
  std::optional<std::string> NextLine(Deadline deadline);

  // Standard error is read on a thread of its own as it comes, so a child never waits on a
  // full standard-error pipe whatever the test is doing.
  // Waits until standard error holds `text`; false at the deadline or once standard error
  // ended without it. With `readStdout` false, standard output is left unread meanwhile, as
  // by a parent that stopped reading.
  bool WaitForStderr(const std::string& text, Deadline deadline, bool readStdout = true);
  // Waits until standard error has ended (every writer closed it); false at the deadline.
  bool WaitForStderrEnd(Deadline deadline);
  // Everything the child wrote to standard error so far.
  std::string StderrText();
  // Each write the child made to standard error so far (Options::stderrMessages only).
  std::vector<std::string> StderrWrites();

  // Reads everything left, reaps the child and returns its exit status; -1 when it did not
  // exit normally or was still running at the deadline.
  int WaitExit(Deadline deadline);
  // Reaps the child without reading its output (which may be full); -1 as above.
  int WaitExitIgnoringOutput(Deadline deadline);
  // True once the child has ended (it is reaped then).
  bool Exited();
  // Sends `signal` (to the group with Options::ownProcessGroup), then SIGKILL when the child
  // has not ended after `grace`; reaps it. The exit status, or -1 when a signal ended it.
  int Stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(20));

 private:
  // Reads what standard output holds; false at the deadline or once it ended.
  bool PumpStdout(Deadline deadline);
  void CollectStderr(int fd, bool messages);
  void Signal(int signal);

  pid_t pid_ = -1;
  bool group_ = false;
  int in_ = -1, out_ = -1;
  std::string outBuf_;
  size_t scanned_ = 0;  // bytes of outBuf_ known to hold no line feed
  bool reaped_ = false;
  int status_ = -1;

  int wake_[2] = {-1, -1};  // written to end the collector when a grandchild keeps stderr open
  std::thread collector_;
  std::mutex errMutex_;  // guards the three below
  std::condition_variable errChanged_;
  std::string err_;
  std::vector<std::string> errWrites_;
  bool errEnded_ = true;
};

// PATH of this process, for children whose environment is otherwise made from scratch.
std::string InheritedPath();

// This process's environment with `changes` applied: a value sets the variable, nullopt
// removes it. For a child started as its host would start it.
ChildProcess::Env InheritedEnvWith(const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace qb
