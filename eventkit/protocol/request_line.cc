/*
 * Measures how deeply brackets nest in one pass without recursion, so deep input costs no stack.
 */
#include "protocol/request_line.h"

namespace eventkit {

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
      // A closer at depth zero is skipped, since the unsigned count would wrap.
      --depth;
    }
  }
  return deepest;
}

}  // namespace eventkit
