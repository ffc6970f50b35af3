#include "common/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace qb {

std::optional<Line> LineReader::Next() {
  for (;;) {
    size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      bool tooLong = skipping_ || lf > maxLine_;
      Line line{tooLong ? std::string() : buffer_.substr(0, lf), tooLong};
      buffer_.erase(0, lf + 1);
      scanned_ = 0;
      skipping_ = false;
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLine_) {  // over the cap: drop what we hold, keep skipping
      buffer_.clear();
      scanned_ = 0;
      skipping_ = true;
    }
    if (ended_) {
      if (buffer_.empty() && !skipping_) return std::nullopt;
      Line line{std::move(buffer_), skipping_};
      if (skipping_) line.text.clear();
      buffer_.clear();
      skipping_ = false;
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
