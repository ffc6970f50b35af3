/*
 * Reads a status as four big-endian bytes and quotes them beside the number when all are printable
 * ASCII.
 */
#include "coreaudio/status_text.h"

#include <cstdio>

namespace coreaudio {

std::string statusText(OSStatus status) {
  auto bits = static_cast<std::uint32_t>(status);
  char c[4];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    // Highest byte first, so 0x6e6f7065 reads 'nope'; -50 starts with byte 0xff, which fails the
    // printable test.
    c[i] = static_cast<char>((bits >> (24 - 8 * i)) & 0xff);
    printable = printable && c[i] >= 0x20 && c[i] <= 0x7e;
  }
  char text[32];
  if (printable)
    std::snprintf(text, sizeof text, "'%c%c%c%c' (%d)", c[0], c[1], c[2], c[3], status);
  else
    std::snprintf(text, sizeof text, "(%d)", status);
  return text;
}

}  // namespace coreaudio
