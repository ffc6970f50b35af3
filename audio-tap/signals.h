// SIGTERM and SIGINT end the helper after teardown; SIGPIPE is ignored so that a closed output
// pipe shows up as a failed write.
#pragma once

#include <functional>

namespace audiotap {

// Call before any other thread starts: the two signals stay blocked in every thread started
// later, so none of them is ended by one. SIGPIPE is ignored from here on.
void BlockTerminationSignals();

// Takes the two signals by sigwait on a detached thread of its own, which calls `onSignal` with
// each one. A signal that came since BlockTerminationSignals is taken now.
void WatchTerminationSignals(std::function<void(int signal)> onSignal);

}  // namespace audiotap
