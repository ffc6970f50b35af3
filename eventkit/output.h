// Standard output and standard error of the calendar helper.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace eventkit {

// Guards standard output: every line is written whole under it.
extern std::mutex outputLock;

// Writes the object as one compact JSON line. Strings that are not valid UTF-8 (from a
// calendar file, say) are written with U+FFFD in place of the bad bytes.
void send(const nlohmann::json& object);

// Writes "[eventkit-helper] <code>" to standard error in one write.
void logCode(const std::string& code);

}  // namespace eventkit
