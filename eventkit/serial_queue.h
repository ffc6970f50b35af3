// A serial work queue: one thread runs its tasks one at a time, in the order submitted,
// plus delayed tasks that can be cancelled before they start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace eventkit {

// A handle to a delayed task. Cancelling a task that has not started keeps it from
// running; cancelling one that already ran does nothing.
class DelayedTask {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // stops: the running task finishes, queued and delayed tasks are dropped
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Tasks submitted after stop() are dropped; false tells the caller so.
  bool async(std::function<void()> task);
  std::shared_ptr<DelayedTask> asyncAfter(std::chrono::steady_clock::duration delay,
                                          std::function<void()> task);
  // Returns once every task submitted before the call has run.
  void drain();
  void stop();

 private:
  void run();

  const std::string label_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> ready_;
  std::multimap<std::chrono::steady_clock::time_point,
                std::pair<std::shared_ptr<DelayedTask>, std::function<void()>>>
      delayed_;
  bool stopping_ = false;
  std::thread thread_;  // started last, joined by stop()
};

}  // namespace eventkit
