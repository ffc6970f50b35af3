// Runs the calendar helper as the host does, over common's child-process harness: what this
// layer adds is the host's environment rule (the test's own environment, changed by the test,
// with a private cache and home) and JSON lines with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/child_process.h"

namespace eventkit::testing {

using namespace std::chrono_literals;

// How the child's standard error reaches the test.
enum class ErrorChannel {
  stream,   // a pipe, as a host has it
  messages  // a datagram socket: each write of the child arrives as one message
};

class TempDir;

class HelperProcess {
 public:
  // Starts `exe` with the current environment plus `env` (a value of nullopt unsets it).
  // Unless `env` names XDG_CACHE_HOME (or HOME), the child keeps its cache (and its home) in
  // a directory of its own, removed with it: no test touches the files of the user who runs it.
  explicit HelperProcess(const std::string& exe,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         ErrorChannel errors = ErrorChannel::stream);
  ~HelperProcess();  // closes input, kills the child if it still runs, reaps it
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  void sendRaw(const std::string& bytes) { child_.SendRaw(bytes); }  // exactly these bytes
  void send(const std::string& line) { sendRaw(line + "\n"); }
  void send(const nlohmann::json& request) { send(request.dump()); }
  void closeInput() { child_.CloseStdin(); }
  // Closes our end of the child's standard output, as a parent that stops listening.
  void closeOutput() { child_.CloseStdout(); }

  // The next standard-output line without its line feed; nullopt at the deadline or at
  // end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = 10s);
  // The next line parsed as JSON (a line that is not JSON fails the calling test).
  std::optional<nlohmann::json> readJson(std::chrono::milliseconds deadline = 10s);
  // Sends a request and returns the next line, parsed.
  nlohmann::json call(const nlohmann::json& request);
  // True when standard output ends (or the deadline passes) without another line.
  bool noMoreOutput(std::chrono::milliseconds within);

  // Waits for the child to exit; its exit status, or -1 at the deadline (or on a signal).
  int wait(std::chrono::milliseconds deadline = 10s);
  // Everything the child wrote to standard error so far.
  std::string stderrText() { return child_.StderrText(); }
  // Each write the child made to standard error so far (ErrorChannel::messages only).
  std::vector<std::string> stderrWrites() { return child_.StderrWrites(); }
  // Waits until standard error holds `needle`.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds deadline = 10s);
  pid_t pid() const { return child_.pid(); }

 private:
  std::unique_ptr<TempDir> cacheHome_;  // outlives the child, which may still write there
  qb::ChildProcess child_;
};

// A directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace eventkit::testing
