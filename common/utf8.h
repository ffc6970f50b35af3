// Text from outside (a sound server, a file, a pipe) is not always valid UTF-8; JSON output
// must be.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed part).
std::string RepairUtf8(std::string_view text);

bool IsValidUtf8(std::string_view text);

}  // namespace qb
