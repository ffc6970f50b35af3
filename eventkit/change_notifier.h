// Turns bursts of store-change notifications into one "changed" event line.
#pragma once

#include <chrono>
#include <memory>

#include "output.h"
#include "serial_queue.h"

namespace eventkit {

class ChangeNotifier {
 public:
  // How long the store must stay quiet before the event line is written, unless told.
  static constexpr std::chrono::milliseconds kDefaultDelay{2000};

  ChangeNotifier(Output& output, std::chrono::milliseconds delay);
  // Stops; an event line still waiting for its delay is dropped.
  ~ChangeNotifier() = default;

  // The store's changed callback: runs on the store's thread and returns at once.
  void storeChanged();

 private:
  Output& output_;
  const std::chrono::milliseconds delay_;
  // The last scheduled event line. Read and written only by tasks on queue_.
  std::shared_ptr<DelayedTask> pending_;
  // Declared last: stopped, and its tasks done with the members above, before they go.
  SerialQueue queue_{"quillbeam.eventkit.changed"};
};

}  // namespace eventkit
