/*
 * Runs submitted tasks one at a time on a thread of its own. Callers add ready or delayed tasks
 * under one mutex and wake that thread; run() queues due delayed tasks behind the ready ones and
 * takes from the front. stop() sets a flag that run() sees between tasks, where it drops whatever
 * is left.
 */
#include "serial_queue.h"

#include <future>

namespace eventkit {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() { stop(); }

bool SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

std::shared_ptr<DelayedTask> SerialQueue::asyncAfter(std::chrono::steady_clock::duration delay,
                                                     std::function<void()> task) {
  auto handle = std::make_shared<DelayedTask>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return handle;
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::pair{handle, std::move(task)});
  }
  wake_.notify_one();
  return handle;
}

void SerialQueue::drain() {
  // The promise travels with the task, so a queue stopped before running it still
  // releases the waiter (with a broken promise).
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ready_.push_back([done] { done->set_value(); });
  }
  wake_.notify_one();
  // wait() does not throw on a broken promise, as get() would. A task of this queue must not call
  // drain(), because it would wait for itself.
  ran.wait();
}

void SerialQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    // After a stop() made from one of the queue's own tasks the thread is still joinable, so a
    // later call goes on to join it.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) {
      ready_.clear();
      delayed_.clear();
      return;
    }
    // A delayed task whose time has come joins the ready tasks in deadline order.
    auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      auto [handle, task] = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      ready_.push_back([handle = std::move(handle), task = std::move(task)] {
        // Checked when the task's turn comes, so a cancel still counts while it waits behind
        // others.
        if (!handle->cancelled()) task();
      });
    }
    if (!ready_.empty()) {
      auto task = std::move(ready_.front());
      ready_.pop_front();
      // Released so that the task can submit more work. An exception leaving the task would end
      // the process.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (delayed_.empty())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, delayed_.begin()->first);
  }
}

}  // namespace eventkit
