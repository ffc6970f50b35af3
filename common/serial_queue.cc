/*
 * Hands closures from the calling threads to one worker, which Run drives from construction until
 * Stop. Callers add to ready_ or timed_ under mutex_ and then signal wake_. The worker moves timed
 * tasks that are due to the back of ready_ and runs the front one with the mutex released, so a
 * task can queue more work itself. Once stopping_ is set, new tasks are refused and waiting ones
 * are destroyed unrun.
 */
#include "common/serial_queue.h"

#include <future>
#include <memory>

namespace qb {

SerialQueue::SerialQueue() : thread_([this] { Run(); }) {}

SerialQueue::~SerialQueue() { Stop(); }

bool SerialQueue::Push(Task task, bool first) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    if (first)
      ready_.push_front(std::move(task));
    else
      ready_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

bool SerialQueue::Async(Task task) { return Push(std::move(task), false); }

bool SerialQueue::AsyncFirst(Task task) { return Push(std::move(task), true); }

bool SerialQueue::AsyncAt(Clock::time_point when, Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    timed_.emplace(when, std::move(task));
  }
  wake_.notify_one();
  return true;
}

bool SerialQueue::Sync(Task task) {
  // The promise travels with the task, so a queue that drops the task still wakes us.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (!Async([done, task = std::move(task)] {
        task();
        done->set_value();
      }))
    return false;
  // Leaves the queued closure holding the last reference. If it is destroyed unrun, the promise
  // breaks and get() throws future_error instead of blocking for ever.
  done.reset();
  try {
    ran.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void SerialQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && !IsCurrent()) thread_.join();
}

void SerialQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) {
      std::deque<Task> dropped = std::move(ready_);
      std::multimap<Clock::time_point, Task> droppedTimed = std::move(timed_);
      lock.unlock();  // dropped tasks may release waiters as they go
      return;
    }
    Clock::time_point now = Clock::now();
    while (!timed_.empty() && timed_.begin()->first <= now) {
      ready_.push_back(std::move(timed_.begin()->second));
      timed_.erase(timed_.begin());
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task();
      // Destroys the closure before the mutex is retaken, because destructors of what it captured
      // may call back into the queue.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (timed_.empty())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, timed_.begin()->first);
  }
}

}  // namespace qb
