// What a request line may be before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace eventkit {

// The longest request line read (terminator excluded); a longer one is dropped whole as it
// arrives and answered "bad_request".
constexpr size_t kMaxRequestLine = 64u << 20;

// The deepest nesting of arrays and objects in a JSON text (strings are skipped).
size_t jsonNestingDepth(std::string_view text);

}  // namespace eventkit
