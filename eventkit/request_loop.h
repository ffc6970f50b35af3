// The calendar helper's process: its globals, the request reader and the dispatcher.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "serial_queue.h"
#include "store.h"

namespace eventkit {

// Created once by main before the first request and kept until the process ends.
// Used by tasks on `work` and by the access completion, which runs its store work on
// `work` too, so the store is used by one thread at a time.
extern std::unique_ptr<CalendarStore> store;
// Runs every request except "requestAccess", one at a time in arrival order.
extern std::unique_ptr<SerialQueue> work;

// Parses one input line and queues its request, or answers a malformed line at once.
void handle(const std::string& line);

// Writes the response for `id`: the result, or the error code (logged first).
void respond(const nlohmann::json& id, const nlohmann::json& result);
void respondError(const nlohmann::json& id, const std::string& code);

// Reads standard input until it ends, then waits for `work` to empty.
void readRequests();

}  // namespace eventkit
