#include "device_uid.h"

#include <algorithm>

#include "log.h"

namespace audiotap {
namespace {
constexpr const char* kChannelVariable = "QUILLBEAM_AUDIOTAP_CHANNEL";
constexpr size_t kMaxChannelLength = 32;

bool isChannelCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

std::string DeriveDeviceUid(const char* channel) {
  const std::string base = "com.quillbeam.audiotap.device";
  if (!channel || !*channel) return base;
  std::string value = channel;
  if (!std::all_of(value.begin(), value.end(), isChannelCharacter)) {
    Log(std::string(kChannelVariable) + "=" + value +
        " contains characters outside [A-Za-z0-9-] — ignoring it");
    return base;
  }
  if (value.size() > kMaxChannelLength) {
    value.resize(kMaxChannelLength);
    Log(std::string(kChannelVariable) + " truncated to " + std::to_string(kMaxChannelLength) +
        " characters: " + value);
  }
  return base + "." + value;
}

}  // namespace audiotap
