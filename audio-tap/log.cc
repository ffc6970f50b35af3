/*
 * Assembles each diagnostic line completely before writing it, and formats numbers in two passes:
 * one measures, one fills.
 */
#include "log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "common/fd_io.h"

namespace audiotap {

void Log(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 14);
  line.append("[audio-tap] ").append(text).push_back('\n');
  qb::WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure to
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the second pass needs its own copy, taken beforehand.
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte is the string's own terminator slot.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace audiotap
