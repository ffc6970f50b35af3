// SIGTERM and SIGINT end the helper after teardown; SIGPIPE is ignored so that a closed output
// pipe shows up as a failed write.
#pragma once

// Call before any other thread starts: the two signals stay blocked in every thread and are
// taken by sigwait on a detached thread of their own.
void installSignalHandling();
