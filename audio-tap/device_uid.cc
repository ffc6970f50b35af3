/*
 * Maps a channel name to a device UID and back: DeriveDeviceUid appends it to a fixed base after a
 * dot, and ChannelOfDeviceUid strips that same prefix.
 */
#include "device_uid.h"

#include <algorithm>

#include "log.h"

namespace audiotap {
namespace {
constexpr const char* kChannelVariable = "QUILLBEAM_AUDIOTAP_CHANNEL";
constexpr size_t kMaxChannelLength = 32;
constexpr const char* kBaseUid = "com.quillbeam.audiotap.device";

bool isChannelCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

std::string DeriveDeviceUid(const char* channel) {
  const std::string base = kBaseUid;
  if (!channel || !*channel) return base;
  std::string value = channel;
  // The whole value is checked before the cut, so a bad character past position 32 still rejects
  // it instead of being trimmed away.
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

std::optional<std::string> ChannelOfDeviceUid(const std::string& uid) {
  const std::string prefix = std::string(kBaseUid) + ".";
  // The size test makes the plain UID, and one that ends right after the dot, yield nothing.
  if (uid.size() <= prefix.size() || uid.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return uid.substr(prefix.size());
}

}  // namespace audiotap
