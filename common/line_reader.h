// Splits a descriptor's bytes into lines without ever holding more than one capped line, so
// an endless line from a confused or hostile parent cannot exhaust memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qb {

struct Line {
  std::string text;      // without its terminator; empty when tooLong
  bool tooLong = false;  // the line held more than the cap; its bytes were dropped
};

class LineReader {
 public:
  // What ends a line. With kLfOrCrLf a CR right before the line feed (or at the end of the
  // input) belongs to the terminator: it is not in the text and not counted against the cap.
  enum Terminator { kLf, kLfOrCrLf };

  LineReader(int fd, size_t maxLine, Terminator terminator = kLf)
      : fd_(fd), maxLine_(maxLine), crLf_(terminator == kLfOrCrLf) {}

  // The next line; a last line without a line feed counts. Nothing at end of input or on a
  // read error.
  std::optional<Line> Next();

 private:
  // The line of the first `length` bytes of buffer_ (terminator excluded).
  Line Take(size_t length);

  const int fd_;
  const size_t maxLine_;
  const bool crLf_;
  std::string buffer_;
  size_t scanned_ = 0;     // bytes of buffer_ known to hold no line feed
  bool skipping_ = false;  // dropping the rest of an overlong line
  bool ended_ = false;
};

}  // namespace qb
