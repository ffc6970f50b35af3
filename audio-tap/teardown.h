// Removing everything the helper built, from any ending path.
#pragma once

#include "globals.h"

// Takes gCaptureLock and gStateLock and destroys the device, then the tap.
void teardownEverything();

// The same, registered as the process exit hook.
void atExitTeardown();
