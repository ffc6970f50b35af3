// The helper's process frame: start-up, the command reader, the poll timer and every way the
// process ends, around one Session on one serial queue.
#pragma once

namespace audiotap {

// Runs the helper on standard input, output and error; returns its exit status (always 0).
int RunHelper();

}  // namespace audiotap
