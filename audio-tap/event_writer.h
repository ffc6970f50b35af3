// Event lines on standard output, written by a thread of their own, so that a parent that
// stops reading never holds up the helper: a teardown can always run and the process can
// always end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/thread_annotations.h"
#include "session.h"

namespace audiotap {

class EventWriter final : public EventSink {
 public:
  // `onBroken` runs once, on the writer's thread, when a write fails (the parent is gone);
  // nothing is written after that.
  EventWriter(int fd, std::function<void()> onBroken);
  ~EventWriter() override;  // after Drain; joins the thread
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Serialises the event (text that is not UTF-8 is written with U+FFFD, so every event can
  // be written) and queues the line. Never waits for the parent.
  void Emit(const nlohmann::json& event) QB_EXCLUDES(mutex_) override;

  // Waits until every queued line is written or the writer broke; false when `within` passed
  // first (the parent is not reading).
  bool Drain(std::chrono::milliseconds within) QB_EXCLUDES(mutex_);

 private:
  void Run() QB_EXCLUDES(mutex_);

  const int fd_;
  const std::function<void()> onBroken_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_ QB_GUARDED_BY(mutex_);
  bool writing_ QB_GUARDED_BY(mutex_) = false;
  bool broken_ QB_GUARDED_BY(mutex_) = false;
  bool stopping_ QB_GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started last
};

}  // namespace audiotap
