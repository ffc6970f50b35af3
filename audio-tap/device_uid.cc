#include "device_uid.h"

#include <algorithm>

#include "log.h"

namespace {
constexpr const char* kChannelVariable = "QUILLBEAM_AUDIOTAP_CHANNEL";
constexpr size_t kMaxChannelLength = 32;

bool isChannelCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

std::string deriveDeviceUID(const char* channel) {
  const std::string base = "com.quillbeam.audiotap.device";
  if (!channel || !*channel) return base;
  std::string value = channel;
  if (!std::all_of(value.begin(), value.end(), isChannelCharacter)) {
    logErr("%s=%s contains characters outside [A-Za-z0-9-] — ignoring it", kChannelVariable,
           value.c_str());
    return base;
  }
  if (value.size() > kMaxChannelLength) {
    value.resize(kMaxChannelLength);
    logErr("%s truncated to %lu characters: %s", kChannelVariable,
           static_cast<unsigned long>(kMaxChannelLength), value.c_str());
  }
  return base + "." + value;
}
