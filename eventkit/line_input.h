// Splitting standard input into request lines and making each line safe to parse.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace eventkit {

// One line of input without its terminator.
struct InputLine {
  std::string text;
  // Longer than the limit: `text` is empty, every byte of the line was dropped.
  bool tooLong = false;
};

// Reads lines from a file descriptor. The terminator (LF or CR LF) is removed; a last
// line without one is still returned. A line longer than `maxLine` bytes is dropped whole
// as it arrives and reported as too long, so one endless line can neither exhaust memory
// nor have a piece of it taken for a line.
class LineInput {
 public:
  explicit LineInput(int fd, size_t maxLine = 64u << 20) : fd_(fd), maxLine_(maxLine) {}
  // The next line, or nullopt at end of input (or on a read error).
  std::optional<InputLine> next();

 private:
  // The line of `length` bytes (terminator excluded) at the start of buffer_.
  InputLine take(size_t length);

  int fd_;
  size_t maxLine_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool ended_ = false;
  bool skipping_ = false;  // dropping the rest of an overlong line
};

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text (strings are skipped).
size_t jsonNestingDepth(std::string_view text);

}  // namespace eventkit
