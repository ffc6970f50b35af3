// Runs quillbeam-audio-tap as the host does and reads its events as JSON.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/child_process.h"

class HelperProcess {
 public:
  using Env = qb::ChildProcess::Env;
  static constexpr std::chrono::seconds kDeadline{10};

  explicit HelperProcess(const Env& env) : child_(AUDIO_TAP_EXE, env) {}

  pid_t pid() const { return child_.pid(); }

  void send(const std::string& line) { sendRaw(line + "\n"); }
  void sendRaw(const std::string& bytes);
  void closeStdin() { child_.CloseStdin(); }
  void closeStdout() { child_.CloseStdout(); }
  bool shrinkStdoutPipe(int bytes) { return child_.ShrinkStdoutPipe(bytes); }

  // The next event line, or nothing once standard output has ended or the deadline passed.
  std::optional<nlohmann::json> nextEvent();
  // The first event of `type`, skipping others; fails the test on timeout.
  nlohmann::json waitForEvent(const std::string& type);
  // Waits until standard error holds `text`; false on timeout.
  bool waitForLog(const std::string& text);
  // The same, leaving standard output unread (a parent that stopped reading).
  bool waitForLogOnly(const std::string& text);
  // Lists every 50 ms until `accept` holds for the items; returns them, or null on timeout.
  nlohmann::json listUntil(const std::function<bool(const nlohmann::json&)>& accept,
                           std::chrono::seconds deadline = kDeadline);

  // Reads everything left, reaps the child and returns its exit status (-1 when it did not
  // exit normally).
  int waitExit();
  // Reaps the child without reading standard output, which may stay full.
  int waitExitIgnoringOutput();
  std::string stderrText() { return child_.StderrText(); }
  // Every event read so far, including those waitForEvent skipped.
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  qb::ChildProcess child_;
  std::vector<nlohmann::json> events_;
};
