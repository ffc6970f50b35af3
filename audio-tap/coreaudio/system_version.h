// The version of the running operating system, as the audio backend reports it.
#pragma once

namespace coreaudio {

struct SystemVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

// Process taps exist from 14.2.0 on.
inline bool supportsProcessTaps(const SystemVersion& v) {
  if (v.major != 14) return v.major > 14;
  if (v.minor != 2) return v.minor > 2;
  return v.patch >= 0;
}

SystemVersion runningSystemVersion();

}  // namespace coreaudio
