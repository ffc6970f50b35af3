// quillbeam-eventkit: the user's calendars for the host, as newline-delimited JSON on
// standard input and output.
#include <unistd.h>

#include <csignal>

#include "heap_setup.h"
#include "helper.h"

int main() {
  eventkit::setUpHeap();
  // A parent that closes our output must not kill us in the middle of a store write;
  // failed writes are ignored and we end when input ends.
  std::signal(SIGPIPE, SIG_IGN);

  eventkit::Helper helper(eventkit::openDefaultStore(), STDIN_FILENO, STDOUT_FILENO,
                          STDERR_FILENO);
  helper.run();
  return 0;
}
