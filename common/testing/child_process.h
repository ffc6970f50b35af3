// Runs a program for a test: a helper as its host does, or a server or application the test
// needs. A child process with pipes on its standard input and output (and standard error,
// unless it goes to a log file) and an environment made from scratch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qb {

class ChildProcess {
 public:
  using Env = std::map<std::string, std::string>;
  using Deadline = std::chrono::steady_clock::time_point;

  struct Options {
    // A file standard error is appended to (a server's log); empty: a pipe the test reads.
    std::string stderrLog;
    // The child gets SIGKILL when the test process dies, a crash included: a server or test
    // application must not outlive the test that started it.
    bool dieWithParent = false;
  };

  // Starts argv[0] (looked up on the test's PATH when it holds no slash) with exactly `env`.
  // Throws when it cannot be started.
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
  // Waits until standard error holds `text`; false at the deadline. With `readStdout` false,
  // standard output is left unread meanwhile, as by a parent that stopped reading.
  bool WaitForStderr(const std::string& text, Deadline deadline, bool readStdout = true);
  const std::string& StderrText() const { return err_; }

  // Reads everything left, reaps the child and returns its exit status; -1 when it did not
  // exit normally or was still running at the deadline.
  int WaitExit(Deadline deadline);
  // Reaps the child without reading its output (which may be full); -1 as above.
  int WaitExitIgnoringOutput(Deadline deadline);
  // True once the child has ended (it is reaped then).
  bool Exited();
  // Sends `signal`, then SIGKILL when the child has not ended after `grace`; reaps it. The
  // exit status, or -1 when a signal ended it.
  int Stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(20));

 private:
  // Reads what is there; false at the deadline or when the outputs read ended.
  bool Pump(Deadline deadline, bool readStdout = true);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  std::string outBuf_, err_;
  bool reaped_ = false;
  int status_ = -1;
};

// PATH of this process, for children whose environment is otherwise made from scratch.
std::string InheritedPath();

}  // namespace qb
