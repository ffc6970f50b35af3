#include "common/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace qb {

Line LineReader::Take(size_t length) {
  if (crLf_ && length > 0 && buffer_[length - 1] == '\r') --length;
  Line line;
  line.tooLong = skipping_ || length > maxLine_;
  if (!line.tooLong) line.text = buffer_.substr(0, length);
  skipping_ = false;
  return line;
}

std::optional<Line> LineReader::Next() {
  // One byte past the cap may still be the CR of a CR LF.
  const size_t mostHeld = maxLine_ + (crLf_ ? 1 : 0);
  for (;;) {
    size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      Line line = Take(lf);
      buffer_.erase(0, lf + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > mostHeld) {  // over the cap: drop what we hold, keep skipping
      buffer_.clear();
      scanned_ = 0;
      skipping_ = true;
    }
    if (ended_) {
      if (buffer_.empty() && !skipping_) return std::nullopt;
      Line line = Take(buffer_.size());
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace qb
