// Starts the programs of the sync tests (Radicale, vdirsyncer) on common's child-process
// harness, the way these tests need them: arguments, the test's environment with changes, a
// fixed standard input, everything they print as one stream, a process group of their own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/child_process.h"

namespace eventkit::testing {

using Environment = std::map<std::string, std::optional<std::string>>;

// Starts argv[0] (an absolute path) with the current environment plus `env` (nullopt unsets
// a variable), writes `input` to its standard input and closes it. Standard output and
// standard error are read together, in order, through the standard-error calls. Stopping
// it stops the group, so anything it started ends too; a test that crashes takes it along.
std::unique_ptr<qb::ChildProcess> startProgram(const std::vector<std::string>& argv,
                                               const Environment& env,
                                               const std::string& input = "");

// SIGTERM to the program's group, then SIGKILL when it does not end within a few seconds.
void stopProgram(qb::ChildProcess& program);

struct ProgramRun {
  std::optional<int> status;  // nullopt: killed at the deadline, or ended by a signal
  std::string output;
};

// Runs a program to its end; one still running at the deadline is stopped.
ProgramRun runProgram(const std::vector<std::string>& argv, const Environment& env,
                      const std::string& input, std::chrono::milliseconds deadline);

}  // namespace eventkit::testing
