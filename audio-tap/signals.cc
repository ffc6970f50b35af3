#include "signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "log.h"
#include "teardown.h"

namespace {

void waitForTerminationSignal(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    logErr("signal %d — destroying device and tap, then exiting", signal);
    teardownAndExit();
  }
}

}  // namespace

void installSignalHandling() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
  // Detached: it lives for the whole process and never needs joining.
  std::thread(waitForTerminationSignal, set).detach();
}
