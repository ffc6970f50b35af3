#include "change_notifier.h"

namespace eventkit {

ChangeNotifier::ChangeNotifier(Output& output, std::chrono::milliseconds delay)
    : output_(output), delay_(delay) {}

void ChangeNotifier::storeChanged() {
  queue_.async([this] {
    if (pending_) pending_->cancel();
    pending_ = queue_.asyncAfter(delay_, [this] {
      output_.send(nlohmann::json{{"event", "changed"}});
    });
  });
}

}  // namespace eventkit
