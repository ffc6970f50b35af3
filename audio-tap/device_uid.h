// The UID of the aggregate device this helper builds, from QUILLBEAM_AUDIOTAP_CHANNEL.
#pragma once

#include <optional>
#include <string>

namespace audiotap {

// "com.quillbeam.audiotap.device", or that with ".<channel>" when the channel value is a
// non-empty run of [A-Za-z0-9-] (cut to 32 characters). Logs a rejected or cut value.
// `channel` is the variable's raw value, null when unset.
std::string DeriveDeviceUid(const char* channel);

// The channel a UID from DeriveDeviceUid carries; nothing for the plain UID.
std::optional<std::string> ChannelOfDeviceUid(const std::string& uid);

}  // namespace audiotap
