// SIGTERM and SIGINT end the helper after teardown; SIGPIPE is ignored so that a closed output
// pipe shows up as a failed write.
#pragma once

#include <functional>

namespace audiotap {

// Call before any other thread starts: the two signals stay blocked in every thread and are
// taken by sigwait on a detached thread of their own, which calls `onSignal` with each one.
void InstallSignalHandling(std::function<void(int signal)> onSignal);

}  // namespace audiotap
