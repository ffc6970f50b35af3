// Event lines on standard output.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Writes the event as one compact JSON line and flushes. Never call with gStateLock held: when
// standard output has failed, this tears everything down and ends the process with status 0.
void emit(const nlohmann::json& event);

// Emits {"type":"error","code","message"}, then logs "error <code>: <message>".
void emitError(const std::string& code, const std::string& message);
