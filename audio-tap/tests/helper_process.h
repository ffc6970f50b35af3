// Runs quillbeam-audio-tap as the host does: a child process with pipes on standard input,
// output and error, and an environment made here from scratch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class HelperProcess {
 public:
  using Env = std::map<std::string, std::string>;
  static constexpr std::chrono::seconds kDeadline{10};

  explicit HelperProcess(const Env& env);
  ~HelperProcess();  // kills a helper that is still running
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line) { sendRaw(line + "\n"); }
  void sendRaw(const std::string& bytes);
  void closeStdin();
  void closeStdout();  // the host going away without reading

  // The next event line, or nothing once standard output has ended or the deadline passed.
  std::optional<nlohmann::json> nextEvent();
  // The first event of `type`, skipping others; fails the test on timeout.
  nlohmann::json waitForEvent(const std::string& type);
  // Waits until standard error holds `text`; false on timeout.
  bool waitForLog(const std::string& text);
  // Lists every 50 ms until `accept` holds for the items; returns them, or null on timeout.
  nlohmann::json listUntil(const std::function<bool(const nlohmann::json&)>& accept,
                           std::chrono::seconds deadline = kDeadline);

  // Reads everything left, reaps the child and returns its exit status (-1 when it did not
  // exit normally).
  int waitExit();
  const std::string& stderrText() const { return err_; }
  // Every event read so far, including those waitForEvent skipped.
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  bool pump(std::chrono::steady_clock::time_point deadline);  // false on deadline or both EOF

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  std::string outBuf_, err_;
  std::vector<nlohmann::json> events_;
  bool reaped_ = false;
  int status_ = -1;
};

