// A serial work queue: one thread runs the tasks one at a time, so whatever the tasks share
// needs no lock of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/thread_annotations.h"

namespace qb {

class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  SerialQueue();
  ~SerialQueue();  // Stop()
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Runs `task` after every task queued before it. False (and the task dropped) once stopped.
  bool Async(Task task) QB_EXCLUDES(mutex_);
  // Runs `task` next, ahead of every waiting task: for work that must not wait its turn.
  bool AsyncFirst(Task task) QB_EXCLUDES(mutex_);
  // Runs `task` once `when` has come, in turn with the others.
  bool AsyncAt(Clock::time_point when, Task task) QB_EXCLUDES(mutex_);
  // Runs `task` in turn and waits for it. False when the queue stopped before it ran. Never
  // call it from a task of this queue.
  bool Sync(Task task) QB_EXCLUDES(mutex_);

  // Lets the running task finish, drops every other, and joins the thread (unless called
  // from a task, which then is the last to run).
  void Stop() QB_EXCLUDES(mutex_);

  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  bool Push(Task task, bool first) QB_EXCLUDES(mutex_);
  void Run() QB_EXCLUDES(mutex_);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_ QB_GUARDED_BY(mutex_);
  std::multimap<Clock::time_point, Task> timed_ QB_GUARDED_BY(mutex_);
  bool stopping_ QB_GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started last, after every member above exists
};

}  // namespace qb
