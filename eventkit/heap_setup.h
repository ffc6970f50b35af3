// How the helper's heap is set up before anything is allocated.
#pragma once

namespace eventkit {

// A fresh helper's first listing allocates several megabytes at once. On virtual machines
// the first touch of each 4 KiB page is a trap costing around ten microseconds, more than
// the work done on the page, so the heap is set up to be one region that never shrinks and
// is backed by huge pages where the system offers them: a few traps instead of thousands.
// Only the allocator's own settings change; nothing here can fail in a way that matters.
void setUpHeap();

}  // namespace eventkit
