// The output monitor: refreshes gProcs twice a second and follows a bundle capture's process.
#pragma once

// One poll. Runs only on the poll queue, so polls never overlap.
void pollProcesses();
