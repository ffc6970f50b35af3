// A program a test starts: its own environment, its standard output on a pipe the test reads
// line by line, and a guarantee that it dies with the test (even one that crashes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace audiotap::testing {

using Environment = std::map<std::string, std::string>;

class ChildProcess {
 public:
  // Standard input is a pipe (see Send) and standard error goes to `logPath`, or is
  // inherited when that is empty. Throws when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
               const std::string& logPath = "");
  ~ChildProcess();  // SIGKILL and reap when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output; nothing at end of output or at the deadline.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);
  void Send(const std::string& line);
  // Sends `signal` and reaps; SIGKILL after `grace`. The exit status, or -1 when killed.
  int Stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(20));
  // True once the program has ended (reaps it).
  bool Exited();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

// PATH of this process, for children whose environment is otherwise made from scratch.
std::string InheritedPath();

}  // namespace audiotap::testing
