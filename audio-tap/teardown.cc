/*
 * Destroys the capture device and tap under gCaptureLock and then gStateLock, the order that both
 * ending paths share.
 */
#include "teardown.h"

#include <unistd.h>

#include "capture.h"

void teardownEverything() {
  std::lock_guard<std::recursive_mutex> capture(gCaptureLock);
  std::lock_guard<std::mutex> state(gStateLock);
  destroyDeviceAndTapLocked();
}

void atExitTeardown() { teardownEverything(); }

void teardownAndExit() {
  gCaptureLock.lock();
  gStateLock.lock();
  destroyDeviceAndTapLocked();
  ::_exit(0);
}
