#include "command_loop.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "events.h"
#include "sources.h"

using nlohmann::json;

namespace {

// The reader's description of a parse error, kept readable: cut to a sane length and made
// valid UTF-8 (it quotes the offending input, which may be any bytes).
std::string readableParseError(const std::string& what) {
  constexpr size_t kMaxLength = 300;
  std::string cut = what.substr(0, kMaxLength);
  return json::parse(json(cut).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// The boolean reading of a command field: true, a non-zero number, or a text that starts
// (after white space, a sign and zeros) with Y, y, T, t or 1-9.
bool isSet(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

void handleStart(const json& command) {
  auto global = command.find("global");
  auto bundle = command.find("bundleId");
  std::lock_guard<std::recursive_mutex> capture(gCaptureLock);
  if (global != command.end() && isSet(*global)) {
    startGlobal();
  } else if (bundle != command.end() && bundle->is_string() && !bundle->get_ref<const std::string&>().empty()) {
    startForBundle(bundle->get<std::string>(), 0);
  } else {
    emitError("bad_request", "start requires either a non-empty 'bundleId' or 'global':true");
  }
}

void handleStop() {
  {
    std::lock_guard<std::recursive_mutex> capture(gCaptureLock);
    std::lock_guard<std::mutex> state(gStateLock);
    destroyDeviceAndTapLocked();
  }
  emit({{"type", "stopped"}});
}

}  // namespace

void handleLine(const std::string& line) {
  json command;
  try {
    command = json::parse(line);
  } catch (const json::exception& e) {  // parse errors, and numbers too large for a double
    emitError("bad_json", readableParseError(e.what()));
    return;
  }
  if (!command.is_object()) {
    emitError("bad_json", "stdin line was not a JSON object");
    return;
  }
  auto cmd = command.find("cmd");
  if (cmd == command.end() || !cmd->is_string()) {
    emitError("bad_request", "missing string field 'cmd'");
    return;
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  if (name == "ping") {
    emit({{"type", "pong"}});
  } else if (name == "list") {
    emit({{"type", "sources"}, {"items", buildSourceItems()}});
  } else if (name == "stop") {
    handleStop();
  } else if (name == "start") {
    handleStart(command);
  } else {
    emitError("unknown_command", "unrecognized cmd '" + name + "'");
  }
}

void runCommandLoop() {
  char* buffer = nullptr;
  size_t capacity = 0;
  for (;;) {
    ssize_t length = ::getline(&buffer, &capacity, stdin);
    if (length < 0) break;  // end of input or a read error
    std::string line(buffer, static_cast<size_t>(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) handleLine(line);
  }
  std::free(buffer);
}
