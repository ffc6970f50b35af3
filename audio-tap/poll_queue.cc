/*
 * A thread sleeps on a condition variable until the next due time, so stop() can cut the wait
 * short. The handler runs with the mutex released, so stop() can set its flag meanwhile.
 */
#include "poll_queue.h"

PollQueue::PollQueue(std::chrono::milliseconds period, std::chrono::milliseconds leeway,
                     std::function<void()> handler)
    : period_(period), leeway_(leeway), handler_(std::move(handler)), thread_([this] { run(); }) {}

PollQueue::~PollQueue() { stop(); }

void PollQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A stop() called from the handler skips the join, because a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PollQueue::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point due = Clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    }
    handler_();
    // The next firing keeps the period's grid; missed ones collapse into the next run.
    Clock::time_point now = Clock::now();
    due += period_;
    // With period 500 and leeway 100, a run from 0 to 1200 gives due 500, and 600 < 1200 moves it
    // to 1200; one ending at 550 keeps due 500, so the next is 1000.
    if (due + leeway_ < now) due = now;
  }
}
