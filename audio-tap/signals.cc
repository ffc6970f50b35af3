#include "signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace audiotap {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
}

void WatchTerminationSignals(std::function<void(int signal)> onSignal) {
  sigset_t set = TerminationSignals();
  // Detached: it lives for the whole process, which it may end itself.
  std::thread([set, onSignal = std::move(onSignal)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) onSignal(signal);
    }
  }).detach();
}

}  // namespace audiotap
