#include "heap_setup.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace eventkit {
namespace {

// Grown this much at a time, and never handed back: the whole region is advised once.
constexpr size_t HEAP_STEP = 64u << 20;
constexpr size_t HUGE_PAGE = 2u << 20;

}  // namespace

void setUpHeap() {
  // One arena for every thread: the helper's threads mostly take turns, and separate arenas
  // would each start with pages of their own.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, static_cast<int>(HEAP_STEP));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(HEAP_STEP));
  // Large blocks (listing buffers, cached rows) come from the same region instead of fresh
  // mappings of their own.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(HEAP_STEP / 2));
  // Makes the heap grow by more than a step now, then asks for huge pages across it. Pages
  // are still only taken as they are touched.
  void* block = std::malloc(HEAP_STEP / 4);
  if (!block) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);  // the heap may shrink back to one step here
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // Only the program break's heap is advised. Under a replaced allocator (the sanitizers'),
  // the block lies elsewhere and nothing is.
  if (begin >= end || end - begin > 2 * HEAP_STEP) return;
  const std::uintptr_t alignedBegin = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (end > alignedBegin + HUGE_PAGE)
    ::madvise(reinterpret_cast<void*>(alignedBegin), (end - alignedBegin) & ~(HUGE_PAGE - 1),
              MADV_HUGEPAGE);
}

}  // namespace eventkit
