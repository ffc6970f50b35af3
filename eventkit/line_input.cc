/*
 * Splits what a file descriptor delivers into lines of bounded length; two separate passes over
 * text make it well-formed UTF-8 and measure how deep JSON brackets nest. A line over the limit
 * comes back marked too long and without its text, and reading goes on with the line after it. The
 * buffer, scan position and skipping flag carry over between calls.
 */
#include "line_input.h"

#include <unistd.h>

#include <cerrno>

namespace eventkit {

// Leaves the buffer as it is, so the caller must erase the bytes taken.
InputLine LineInput::take(size_t length) {
  if (length > 0 && buffer_[length - 1] == '\r') --length;
  InputLine line;
  if (skipping_ || length > maxLine_) line.tooLong = true;
  else line.text = buffer_.substr(0, length);
  skipping_ = false;
  return line;
}

std::optional<InputLine> LineInput::next() {
  while (true) {
    size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      InputLine line = take(lf);
      buffer_.erase(0, lf + 1);
      scanned_ = 0;
      return line;
    }
    // One byte more than the limit may be the CR of a CR LF.
    if (buffer_.size() > maxLine_ + 1) skipping_ = true;
    if (skipping_) buffer_.clear();
    // What is buffered holds no LF, so the next search starts at the newly read bytes.
    scanned_ = buffer_.size();
    if (ended_) {
      // A last line without LF is still returned, even if its bytes were dropped; take() resets
      // skipping_, so the following call ends.
      if (buffer_.empty() && !skipping_) return std::nullopt;
      InputLine line = take(buffer_.size());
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

std::string repairUtf8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Lead byte: length and the allowed range of the second byte (RFC 3629 table).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t valid = 0;  // bytes of a well-formed prefix, lead byte included
    if (len != 0) {
      valid = 1;
      while (valid < len && i + valid < n) {
        unsigned char b = byte(i + valid);
        unsigned char min = valid == 1 ? lo : 0x80, max = valid == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
        ++valid;
      }
    }
    if (len != 0 && valid == len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // A maximal ill-formed subpart becomes one replacement character.
      out.append(kReplacement);
      // E2 82 41 gives valid = 2: one replacement, then 41 is read afresh. A byte that cannot lead
      // gives 0 and must still advance by one, or the loop would never end.
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

// Brackets inside strings do not count, so [{"a":"]"}] gives 2. Bracket kinds are not matched, and
// a surplus closer is ignored.
size_t jsonNestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace eventkit
