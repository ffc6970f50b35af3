/*
 * Each change raises a counter on a serial queue and schedules a delayed check there, which writes
 * the event only if the counter still matches.
 */
#include "change_notifier.h"

namespace eventkit {

ChangeNotifier::ChangeNotifier(Output& output, std::chrono::milliseconds delay)
    : output_(output), delay_(delay) {}

void ChangeNotifier::storeChanged() {
  qb::SerialQueue* queue;
  {
    std::lock_guard lock(queueMutex_);
    if (!queue_) queue_ = std::make_unique<qb::SerialQueue>();
    queue = queue_.get();
  }
  queue->Async([this, queue] {
    const unsigned long change = ++changeCount_;
    queue->AsyncAt(qb::SerialQueue::Clock::now() + delay_, [this, change] {
      // With a 2000 ms delay and changes at 0 and 1500, the check at 2000 finds 2, not 1; the one
      // at 3500 writes.
      if (change == changeCount_) output_.send(nlohmann::json{{"event", "changed"}});
    });
  });
}

}  // namespace eventkit
