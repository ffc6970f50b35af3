// Turns bursts of store-change notifications into one "changed" event line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "common/serial_queue.h"
#include "common/thread_annotations.h"
#include "protocol/output.h"

namespace eventkit {

class ChangeNotifier {
 public:
  // How long the store must stay quiet before the event line is written, unless told.
  static constexpr std::chrono::milliseconds kDefaultDelay{2000};

  ChangeNotifier(Output& output, std::chrono::milliseconds delay);
  // Stops; an event line still waiting for its delay is dropped.
  ~ChangeNotifier() = default;

  // The store's changed callback: runs on the store's thread and returns at once.
  void storeChanged() QB_EXCLUDES(queueMutex_);

 private:
  Output& output_;
  const std::chrono::milliseconds delay_;
  // Counts the changes seen; an event line scheduled for an earlier count is not written,
  // since a later change moved the line on. Read and written only by tasks on queue_.
  unsigned long changeCount_ = 0;
  std::mutex queueMutex_;
  // Declared last: stopped, and its tasks done with the members above, before they go.
  // Made by the first change: a helper whose store never changes runs no thread for it.
  std::unique_ptr<qb::SerialQueue> queue_ QB_GUARDED_BY(queueMutex_);
};

}  // namespace eventkit
