// Splits a descriptor's bytes into lines without ever holding more than one capped line, so
// an endless line from a confused or hostile parent cannot exhaust memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qb {

struct Line {
  std::string text;      // without its line feed; empty when tooLong
  bool tooLong = false;  // the line held more than the cap; its bytes were dropped
};

class LineReader {
 public:
  LineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine) {}

  // The next line; a last line without a line feed counts. Nothing at end of input or on a
  // read error.
  std::optional<Line> Next();

 private:
  const int fd_;
  const size_t maxLine_;
  std::string buffer_;
  size_t scanned_ = 0;     // bytes of buffer_ known to hold no line feed
  bool skipping_ = false;  // dropping the rest of an overlong line
  bool ended_ = false;
};

}  // namespace qb
