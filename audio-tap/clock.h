// Wall-clock time in milliseconds since 2001-01-01 00:00:00 UTC, the clock of "lastOutputMs".
#pragma once

#include <chrono>

namespace audiotap {

inline double NowMs() {
  constexpr double kUnixMsAt2001 = 978307200000.0;
  auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(sinceUnix).count() - kUnixMsAt2001;
}

}  // namespace audiotap
