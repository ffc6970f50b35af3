/*
 * Exercises SerialQueue against the real clock, with immediate and delayed tasks, cancelling and
 * stopping. Tasks write to the test's local variables by reference and without locks, so the test
 * reads them only after drain(), a future or the end of the queue shows that the writing is over.
 */
#include "serial_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace eventkit {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
  SerialQueue queue("test");
  std::vector<int> seen;  // touched only by tasks on the queue
  // A task started during another's run would find running at 2 and count an overlap.
  int running = 0, overlap = 0;
  for (int i = 0; i < 200; ++i)
    queue.async([&, i] {
      if (++running > 1) ++overlap;
      seen.push_back(i);
      --running;
    });
  queue.drain();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(overlap, 0);
}

TEST(SerialQueue, CancelledDelayedTaskNeverRuns) {
  SerialQueue queue("test");
  std::promise<int> fired;
  auto first = queue.asyncAfter(50ms, [&] { fired.set_value(1); });
  // Had the cancelled task run, it would have set the promise first, after about 50 ms, and the
  // result would be 1.
  first->cancel();
  queue.asyncAfter(100ms, [&] { fired.set_value(2); });
  auto result = fired.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 2);
}

TEST(SerialQueue, DelayedTasksRunInDeadlineOrderAfterTheirDelay) {
  SerialQueue queue("test");
  std::vector<int> order;  // touched only by tasks on the queue
  std::promise<void> done;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration lateElapsed{};
  // The latest deadline is posted first, so running in posting order would give 2, 1, 0. The
  // promise is set last, once the task's other writes are done.
  queue.asyncAfter(200ms, [&] {
    order.push_back(2);
    lateElapsed = std::chrono::steady_clock::now() - start;
    done.set_value();
  });
  queue.asyncAfter(20ms, [&] { order.push_back(1); });
  queue.async([&] { order.push_back(0); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(lateElapsed, 200ms);
}

TEST(SerialQueue, StopDropsWaitingTasksAndReleasesDrain) {
  auto queue = std::make_unique<SerialQueue>("test");
  std::promise<void> blockerStarted, release;
  auto releaseFuture = release.get_future().share();
  bool laterRan = false;
  queue->async([&] {
    blockerStarted.set_value();
    releaseFuture.wait();
  });
  queue->async([&] { laterRan = true; });
  // The blocker has to be running when stop() is called, since a task still waiting would be
  // dropped.
  blockerStarted.get_future().wait();
  std::thread stopper([&] { queue->stop(); });
  while (queue->async([] {})) std::this_thread::yield();  // until stop() has begun
  release.set_value();
  stopper.join();
  queue->drain();  // returns at once on a stopped queue
  EXPECT_FALSE(queue->async([&] { laterRan = true; }));
  queue.reset();
  EXPECT_FALSE(laterRan);
}

}  // namespace
}  // namespace eventkit
