// How a Core Audio status appears in messages and log lines.
#pragma once

#include <string>

#include "coreaudio/core_audio.h"

namespace coreaudio {

// "'nope' (1852797029)" when all four bytes are printable ASCII, else "(-50)".
std::string statusText(OSStatus status);

}  // namespace coreaudio
