// The calendar helper: one object owns everything the process runs on. Its members are
// declared in the order that lets each one's users go first, so destroying the helper is
// its shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "change_notifier.h"
#include "common/serial_queue.h"
#include "protocol/output.h"
#include "store.h"

namespace eventkit {

class Helper {
 public:
  // Answers requests read from `inputFd` on `outputFd`, logs to `errorFd`, and writes a
  // "changed" line once the store has been quiet for `changeDelay` after a change.
  Helper(std::unique_ptr<CalendarStore> store, int inputFd, int outputFd, int errorFd,
         std::chrono::milliseconds changeDelay = ChangeNotifier::kDefaultDelay);
  // Requests still queued are dropped, so is a "changed" line still waiting.
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Reads the input until it ends; returns once every request read has been answered.
  void run();

 private:
  // Access requests whose answer is not yet queued on work_. At end of input the reader
  // waits for them, so every request that was read is answered before the helper exits.
  class AccessRequestsInFlight {
   public:
    void started();
    void finished();
    void waitUntilNone();

   private:
    std::mutex mutex_;
    std::condition_variable none_;
    long count_ = 0;  // guarded by mutex_
  };

  // Parses one input line and queues its request, or answers a malformed line at once.
  void handle(const std::string& line);
  void handleRequest(const std::string& line, std::optional<nlohmann::json>& knownId);
  void startAccessRequest(const nlohmann::json& id);
  void dispatch(const std::string& method, const nlohmann::json& params,
                const nlohmann::json& id);
  nlohmann::json runMethod(const std::string& method, const nlohmann::json& params);
  // Writes the response to "listEvents" record by record; false when the method is another.
  bool streamListing(const std::string& method, const nlohmann::json& params,
                     const nlohmann::json& id);
  void resetStore();

  void respond(const nlohmann::json& id, const nlohmann::json& result);
  void respondError(const nlohmann::json& id, const std::string& code);
  void sendMalformed();

  const int inputFd_;
  // Used by everything below.
  Output output_;
  // Outlives the store, whose watcher thread calls it.
  ChangeNotifier changes_;
  AccessRequestsInFlight accessRequests_;
  // Runs every request except "requestAccess", one at a time in arrival order; the access
  // completion runs its store work here too, so the store is used by one thread at a time.
  // Stopped first of all (by the destructor): its tasks use the store.
  qb::SerialQueue work_;
  // Goes first of the members: its access worker may still post to work_ (a stopped queue
  // drops the task) and its watcher may still notify changes_.
  std::unique_ptr<CalendarStore> store_;
};

}  // namespace eventkit
