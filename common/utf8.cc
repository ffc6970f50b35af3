#include "common/utf8.h"

namespace qb {
namespace {

// The length of the well-formed sequence at text[i], or 0 with `*bad` set to the number of
// bytes of the maximal ill-formed part to replace (RFC 3629, Unicode's table 3-7).
size_t SequenceAt(std::string_view text, size_t i, size_t* bad) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  }
  if (length == 0) {
    *bad = 1;
    return 0;
  }
  size_t valid = 1;
  while (valid < length && i + valid < text.size()) {
    unsigned char b = byte(i + valid);
    if (b < (valid == 1 ? low : 0x80) || b > (valid == 1 ? high : 0xBF)) break;
    ++valid;
  }
  if (valid == length) return length;
  *bad = valid;
  return 0;
}

}  // namespace

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    size_t length = SequenceAt(text, i, &bad);
    if (length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    size_t length = SequenceAt(text, i, &bad);
    if (!length) return false;
    i += length;
  }
  return true;
}

}  // namespace qb
