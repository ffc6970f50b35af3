#include "request_loop.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "helper_error.h"
#include "line_input.h"
#include "operations.h"
#include "output.h"

namespace eventkit {

std::unique_ptr<CalendarStore> store;
std::unique_ptr<SerialQueue> work;

namespace {

using json = nlohmann::json;

// Deeper JSON than any request needs is refused before parsing: the value would be
// echoed as "id", and writing it back must not exhaust the stack.
constexpr size_t kMaxNesting = 512;

void sendMalformed() { send(json{{"id", nullptr}, {"error", {{"code", "bad_request"}}}}); }

// Access requests whose answer is not yet queued on `work`. At end of input the reader
// waits for them, so every request that was read is answered before the helper exits.
class AccessRequestsInFlight {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) none_.notify_all();
  }
  void waitUntilNone() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  long count_ = 0;  // guarded by mutex_
};

AccessRequestsInFlight accessRequests;

// Back to the saved state. A reset that fails itself leaves nothing better to do.
void resetStore() {
  try {
    store->reset();
  } catch (const std::exception&) {
  }
}

json runMethod(const std::string& method, const json& params) {
  if (method == "status") return json{{"status", authorizationName(*store)}};
  if (method == "listCalendars") return listCalendars(*store);
  if (method == "listEvents") return listEvents(*store, params);
  if (method == "createEvent") return createEvent(*store, params);
  if (method == "updateEvent") return updateEvent(*store, params);
  if (method == "deleteEvent") return deleteEvent(*store, params);
  throw HelperError("unknown_method");
}

void dispatch(const std::string& method, const json& params, const json& id) {
  json result;
  try {
    result = runMethod(method, params);
  } catch (const HelperError& error) {
    respondError(id, error.code);
    return;
  } catch (...) {
    // A refusal of the store (or anything unforeseen): start the next request from the
    // saved state. The store's own text reaches neither the parent nor the log.
    resetStore();
    respondError(id, "eventkit_error");
    return;
  }
  respond(id, result);
}

// Asks for access; the answer comes from the store's thread, but the reset and the
// status read run on `work`, so they never cut into a request that is using the store.
void startAccessRequest(const json& id) {
  accessRequests.started();
  auto completion = [id](bool, std::optional<std::string> error) {
    try {
      if (error) logCode("request_access_error");
      work->async([id] {
        resetStore();
        try {
          respond(id, json{{"status", authorizationName(*store)}});
        } catch (...) {
          respondError(id, "eventkit_error");
        }
      });
    } catch (...) {
      // Nothing is left to answer with; the reader must not wait for this request forever.
    }
    accessRequests.finished();
  };
  try {
    store->requestFullAccess(completion);
  } catch (...) {
    // A request that cannot even start is answered like one the platform failed.
    completion(false, "the access request could not start");
  }
}

// Parses one line and starts or queues its request; `knownId` is set once it has an id.
void handleRequest(const std::string& line, std::optional<json>& knownId) {
  std::string text = repairUtf8(line);
  // A raw NUL is never valid JSON, but the parser would take it for the end of the text
  // and accept whatever came before it.
  if (text.find('\0') != std::string::npos) return sendMalformed();
  if (jsonNestingDepth(text) > kMaxNesting) return sendMalformed();
  json request = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object() || request.empty()) return sendMalformed();
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return sendMalformed();

  auto found = request.find("id");
  json id = found == request.end() ? json(nullptr) : std::move(*found);
  knownId = id;
  auto given = request.find("params");
  json params = given != request.end() && given->is_object() ? std::move(*given) : json::object();
  std::string name = method->get<std::string>();

  if (name == "requestAccess") return startAccessRequest(id);
  work->async([name = std::move(name), params = std::move(params), id = std::move(id)] {
    dispatch(name, params, id);
  });
}

}  // namespace

void respond(const json& id, const json& result) { send(json{{"id", id}, {"result", result}}); }

void respondError(const json& id, const std::string& code) {
  logCode(code);
  send(json{{"id", id}, {"error", {{"code", code}}}});
}

void handle(const std::string& line) {
  std::optional<json> id;  // known once the line is a request
  try {
    handleRequest(line, id);
  } catch (...) {
    // Nothing unforeseen ends the helper: the line still gets its one answer.
    try {
      if (id) respondError(*id, "eventkit_error");
      else sendMalformed();
    } catch (...) {
    }
  }
}

void readRequests() {
  LineInput input(STDIN_FILENO);
  while (auto line = input.next()) {
    if (line->tooLong) {
      // Whatever it held, a piece of it is not the request that was sent.
      try {
        sendMalformed();
      } catch (...) {
      }
      continue;
    }
    if (line->text.empty()) continue;
    handle(line->text);
  }
  accessRequests.waitUntilNone();
  work->drain();
}

}  // namespace eventkit
