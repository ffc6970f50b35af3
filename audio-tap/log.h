// Diagnostics on standard error, one "[audio-tap] <text>" line per call.
#pragma once

#include <string>
#include <string_view>

namespace audiotap {

// Writes the line in one write, so lines from different threads never mix. Text values are
// passed whole (a bundle id may hold any character, U+0000 included).
void Log(std::string_view text);

// printf for the numbers of a log line or message; text values are joined with + instead, so
// that none is cut at a NUL or at a buffer's end.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace audiotap
