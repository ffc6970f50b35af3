// The serial poll queue: one thread that runs a handler at once and then every period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class PollQueue {
 public:
  // Firings that fall due while the handler still runs merge into one run right after it.
  // A firing may come late by up to `leeway` (the thread's wake-up), never early.
  PollQueue(std::chrono::milliseconds period, std::chrono::milliseconds leeway,
            std::function<void()> handler);
  ~PollQueue();  // stops
  PollQueue(const PollQueue&) = delete;
  PollQueue& operator=(const PollQueue&) = delete;

  // Waits for a running handler to finish; no handler runs afterwards.
  void stop();

 private:
  void run();

  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds leeway_;
  const std::function<void()> handler_;
  std::mutex mutex_;               // guards stopping_
  std::condition_variable wake_;   // signalled by stop()
  bool stopping_ = false;          // guarded by mutex_
  std::thread thread_;             // started last, after every member above exists
};
