/*
 * Drives the helper as a child process: requests go to its standard input, and every line read
 * through nextEvent is parsed as one JSON event and kept in events_. waitForEvent, listUntil and
 * waitExit all read by way of nextEvent, so the events they pass over can still be examined
 * afterwards.
 */
#include "helper_process.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

void HelperProcess::sendRaw(const std::string& bytes) {
  ASSERT_TRUE(child_.SendRaw(bytes)) << "helper stopped reading: " << std::strerror(errno);
}

std::optional<json> HelperProcess::nextEvent() {
  std::optional<std::string> line = child_.NextLine(Clock::now() + kDeadline);
  if (!line) return std::nullopt;
  events_.push_back(json::parse(*line));
  return events_.back();
}

// The time limit starts anew with each event read, so a run of other types can stretch the wait
// past kDeadline.
json HelperProcess::waitForEvent(const std::string& type) {
  for (;;) {
    std::optional<json> event = nextEvent();
    if (!event) {
      // The empty object lets a caller go on to index the result; its own comparison then fails
      // too.
      ADD_FAILURE() << "no \"" << type << "\" event; stderr:\n" << stderrText();
      return json::object();
    }
    if ((*event)["type"] == type) return *event;
  }
}

bool HelperProcess::waitForLog(const std::string& text) {
  return child_.WaitForStderr(text, Clock::now() + kDeadline);
}

bool HelperProcess::waitForLogOnly(const std::string& text) {
  return child_.WaitForStderr(text, Clock::now() + kDeadline, /*readStdout=*/false);
}

json HelperProcess::listUntil(const std::function<bool(const json&)>& accept, std::chrono::seconds wait) {
  auto deadline = Clock::now() + wait;
  json items;
  while (Clock::now() < deadline) {
    send(R"({"cmd":"list"})");
    items = waitForEvent("sources")["items"];
    if (accept(items)) return items;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // between polls of the helper
  }
  ADD_FAILURE() << "list never matched, last items " << items.dump() << "; stderr:\n" << stderrText();
  // Becomes JSON null, which callers can tell from an accepted empty list.
  return nullptr;
}

int HelperProcess::waitExit() {
  // Output has ended or the deadline passed; the exit itself gets the same time again.
  auto deadline = Clock::now() + kDeadline;
  // Draining first keeps the child from blocking on a full pipe before it can exit.
  while (nextEvent()) {
  }
  return child_.WaitExit(deadline + kDeadline);
}

int HelperProcess::waitExitIgnoringOutput() {
  return child_.WaitExitIgnoringOutput(Clock::now() + kDeadline);
}
