// Runs the Python programs of the sync tests (Radicale, vdirsyncer) as child processes with
// arguments, a given environment and a fixed standard input, collecting what they print.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace eventkit::testing {

using Environment = std::map<std::string, std::optional<std::string>>;

// One child in a process group of its own, so that stopping it also stops anything it
// started. Standard output and standard error are collected together, in order.
class ChildProgram {
 public:
  // Starts argv[0] (an absolute path) with the current environment plus `env` (nullopt
  // unsets a variable), writes `input` to its standard input and closes it.
  ChildProgram(const std::vector<std::string>& argv, const Environment& env,
               const std::string& input = "");
  ~ChildProgram();  // stops the child if it still runs
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Its exit status; nullopt at the deadline or when a signal ended it.
  std::optional<int> wait(std::chrono::milliseconds deadline);
  // SIGTERM to the group, then SIGKILL when it does not end within a few seconds.
  void stop();
  std::string output();
  // Waits until the output holds `needle`; false at the deadline or when the child ended
  // without printing it.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds deadline);
  // Everything it printed, once its output has ended (or at the deadline).
  std::string allOutput(std::chrono::milliseconds deadline);

 private:
  bool reaped();

  pid_t pid_ = -1;
  bool exited_ = false;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;  // guards output_ and outputEnded_
  std::string output_;
  bool outputEnded_ = false;
};

struct ProgramRun {
  std::optional<int> status;  // nullopt: killed at the deadline
  std::string output;
};

// Runs a program to its end; one still running at the deadline is stopped.
ProgramRun runProgram(const std::vector<std::string>& argv, const Environment& env,
                      const std::string& input, std::chrono::milliseconds deadline);

}  // namespace eventkit::testing
