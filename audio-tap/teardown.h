// Removing everything the helper built, from any ending path.
#pragma once

#include "globals.h"

// Takes gCaptureLock and gStateLock and destroys the device, then the tap.
void teardownEverything();

// The same, registered as the process exit hook.
void atExitTeardown();

// Tears down, then ends the process at once with status 0 and without exit hooks. The locks
// are still held when the process ends, so no build can start between teardown and exit.
[[noreturn]] void teardownAndExit();
