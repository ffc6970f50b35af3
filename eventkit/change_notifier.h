// Turns bursts of store-change notifications into one "changed" event line.
#pragma once

#include <chrono>
#include <memory>

#include "serial_queue.h"

namespace eventkit {

// How long the store must stay quiet before the event line is written.
constexpr std::chrono::milliseconds kChangeDelay{2000};

// Merges notifications; created by main before the store's callback is set.
extern std::unique_ptr<SerialQueue> changeQueue;

// The store's changed callback: runs on the store's thread and returns at once.
void storeChanged();

}  // namespace eventkit
