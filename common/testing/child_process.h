// Runs a helper as its host does, for tests: a child process with pipes on its standard input,
// output and error, and an environment made from scratch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace qb {

class ChildProcess {
 public:
  using Env = std::map<std::string, std::string>;
  using Deadline = std::chrono::steady_clock::time_point;

  ChildProcess(const std::string& exe, const Env& env);
  ~ChildProcess();  // kills a child that is still running and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // False when the child stopped reading (its input closed).
  bool SendRaw(const std::string& bytes);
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

 private:
  // Reads what is there; false at the deadline or when the outputs read ended.
  bool Pump(Deadline deadline, bool readStdout = true);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  std::string outBuf_, err_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace qb
