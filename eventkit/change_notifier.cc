#include "change_notifier.h"

#include "output.h"

namespace eventkit {

std::unique_ptr<SerialQueue> changeQueue;

namespace {
// The last scheduled event line. Read and written only by tasks on changeQueue.
std::shared_ptr<DelayedTask> pendingChange;
}  // namespace

void storeChanged() {
  changeQueue->async([] {
    if (pendingChange) pendingChange->cancel();
    pendingChange = changeQueue->asyncAfter(kChangeDelay, [] {
      send(nlohmann::json{{"event", "changed"}});
    });
  });
}

}  // namespace eventkit
