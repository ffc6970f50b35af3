#include "helper.h"

#include "common/line_reader.h"
#include "common/utf8.h"
#include "ops/operations.h"
#include "protocol/helper_error.h"
#include "protocol/request_line.h"

namespace eventkit {

namespace {

using json = nlohmann::json;

// Deeper JSON than any request needs is refused before parsing: the value would be
// echoed as "id", and writing it back must not exhaust the stack.
constexpr size_t kMaxNesting = 512;

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void Helper::AccessRequestsInFlight::started() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Helper::AccessRequestsInFlight::finished() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) none_.notify_all();
}

void Helper::AccessRequestsInFlight::waitUntilNone() {
  std::unique_lock lock(mutex_);
  none_.wait(lock, [this] { return count_ == 0; });
}

Helper::Helper(std::unique_ptr<CalendarStore> store, int inputFd, int outputFd, int errorFd,
               std::chrono::milliseconds changeDelay)
    : inputFd_(inputFd),
      output_(outputFd, errorFd),
      changes_(output_, changeDelay),
      store_(std::move(store)) {
  store_->setChangedCallback([this] { changes_.storeChanged(); });
}

Helper::~Helper() {
  // Its tasks use the store; the rest goes in member order, from the store up to the output.
  work_.Stop();
}

void Helper::sendMalformed() {
  output_.send(json{{"id", nullptr}, {"error", {{"code", "bad_request"}}}});
}

void Helper::respond(const json& id, const json& result) {
  output_.send(json{{"id", id}, {"result", result}});
}

void Helper::respondError(const json& id, const std::string& code) {
  output_.logCode(code);
  output_.send(json{{"id", id}, {"error", {{"code", code}}}});
}

// Back to the saved state. A reset that fails itself leaves nothing better to do.
void Helper::resetStore() {
  try {
    store_->reset();
  } catch (const std::exception&) {
  }
}

json Helper::runMethod(const std::string& method, const json& params) {
  CalendarStore& store = *store_;
  if (method == "status") return json{{"status", authorizationName(store)}};
  if (method == "listCalendars") return listCalendars(store);
  if (method == "createEvent") return createEvent(store, params);
  if (method == "updateEvent") return updateEvent(store, params);
  if (method == "deleteEvent") return deleteEvent(store, params);
  throw HelperError("unknown_method");
}

bool Helper::streamListing(const std::string& method, const json& params, const json& id) {
  if (method != "listEvents") return false;
  // Every refusal is thrown here, before the first byte of the line.
  std::vector<ListedEvent> entries = listEventEntries(*store_, params);
  Output::Line line(output_);
  std::string& out = line.buffer();
  out += "{\"id\":";
  out += compact(id);
  out += ",\"result\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    appendEventRecord(out, entries[i]);
    line.flushIfFull();
  }
  out += "]}";
  return true;
}

void Helper::dispatch(const std::string& method, const json& params, const json& id) {
  json result;
  try {
    if (streamListing(method, params, id)) return;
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
// status read run on work_, so they never cut into a request that is using the store.
void Helper::startAccessRequest(const json& id) {
  accessRequests_.started();
  auto completion = [this, id](bool, std::optional<std::string> error) {
    try {
      if (error) output_.logCode("request_access_error");
      work_.Async([this, id] {
        resetStore();
        try {
          respond(id, json{{"status", authorizationName(*store_)}});
        } catch (...) {
          respondError(id, "eventkit_error");
        }
      });
    } catch (...) {
      // Nothing is left to answer with; the reader must not wait for this request forever.
    }
    accessRequests_.finished();
  };
  try {
    store_->requestFullAccess(completion);
  } catch (...) {
    // A request that cannot even start is answered like one the platform failed.
    completion(false, "the access request could not start");
  }
}

// Parses one line and starts or queues its request; `knownId` is set once it has an id.
void Helper::handleRequest(const std::string& line, std::optional<json>& knownId) {
  std::string text = qb::RepairUtf8(line);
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
  work_.Async([this, name = std::move(name), params = std::move(params), id = std::move(id)] {
    dispatch(name, params, id);
  });
}

void Helper::handle(const std::string& line) {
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

void Helper::run() {
  qb::LineReader input(inputFd_, kMaxRequestLine, qb::LineReader::kLfOrCrLf);
  while (auto line = input.Next()) {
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
  accessRequests_.waitUntilNone();
  work_.Sync([] {});  // every request queued before has run
}

}  // namespace eventkit
