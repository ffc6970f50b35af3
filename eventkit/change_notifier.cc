#include "change_notifier.h"

namespace eventkit {

ChangeNotifier::ChangeNotifier(Output& output, std::chrono::milliseconds delay)
    : output_(output), delay_(delay) {}

void ChangeNotifier::storeChanged() {
  queue_.Async([this] {
    const unsigned long change = ++changeCount_;
    queue_.AsyncAt(qb::SerialQueue::Clock::now() + delay_, [this, change] {
      if (change == changeCount_) output_.send(nlohmann::json{{"event", "changed"}});
    });
  });
}

}  // namespace eventkit
