#include "event_writer.h"

#include "common/fd_io.h"
#include "log.h"

namespace audiotap {

EventWriter::EventWriter(int fd, std::function<void()> onBroken)
    : fd_(fd), onBroken_(std::move(onBroken)), thread_([this] { Run(); }) {}

EventWriter::~EventWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void EventWriter::Emit(const nlohmann::json& event) {
  std::string line;
  try {
    line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    Log(std::string("FAILED to serialize event: ") + e.what());
    return;
  }
  line.push_back('\n');
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) return;
    pending_.push_back(std::move(line));
  }
  changed_.notify_all();
}

bool EventWriter::Drain(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, within, [this] { return broken_ || (pending_.empty() && !writing_); });
}

void EventWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and everything is out
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    lock.unlock();
    bool written = qb::WriteAll(fd_, line);
    lock.lock();
    writing_ = false;
    if (!written) {
      // The parent hears of this before Drain does, so the teardown it asks for is queued
      // before the owner of this writer can move on.
      lock.unlock();
      onBroken_();
      lock.lock();
      broken_ = true;
      pending_.clear();
      changed_.notify_all();
      // Nothing more is written; the thread stays until the owner stops it (the process
      // usually ends first, from the teardown asked for above).
      changed_.wait(lock, [this] { return stopping_; });
      return;
    }
    changed_.notify_all();
  }
}

}  // namespace audiotap
