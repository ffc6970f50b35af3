// The shared plumbing: line splitting with its cap and terminators, UTF-8 repair, the serial
// queue.
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd_io.h"
#include "common/line_reader.h"
#include "common/serial_queue.h"
#include "common/utf8.h"

namespace {

// The lines a reader with cap `maxLine` makes of `input`, "<too long>" for a dropped one.
// The input goes through a pipe in writes of `piece` bytes.
std::vector<std::string> LinesOf(const std::string& input, size_t maxLine,
                                 qb::LineReader::Terminator terminator = qb::LineReader::kLf,
                                 size_t piece = 65536) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The input may be larger than the pipe holds, so it is written from a second thread while this
  // one reads. Closing the write end is what lets Next() report the end.
  std::thread writer([&] {
    for (size_t i = 0; i < input.size(); i += piece)
      qb::WriteAll(fds[1], std::string_view(input).substr(i, piece));
    ::close(fds[1]);
  });
  qb::LineReader reader(fds[0], maxLine, terminator);
  std::vector<std::string> lines;
  while (auto line = reader.Next()) {
    // A dropped line must not carry part of its text.
    EXPECT_TRUE(!line->tooLong || line->text.empty());
    lines.push_back(line->tooLong ? "<too long>" : line->text);
  }
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(LineReaderTest, SplitsAtLineFeedsAndDropsLinesOverTheCap) {
  using Lines = std::vector<std::string>;
  const std::string big(200000, 'x');  // longer than one read
  struct Case {
    std::string input;
    Lines lines;
  };
  // Run with a cap of 8: "12345678" just fits, while "123456789" has 9 bytes and is dropped
  // without harming "ok" after it. With the plain line feed terminator a CR stays in the text. The
  // last case gives its length because a literal would otherwise stop at the NUL.
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\n\nlast", {"a\r", "", "last"}},
      {"", {}},
      {"12345678\n123456789\nok\n", {"12345678", "<too long>", "ok"}},
      {big + "\nok\n", {"<too long>", "ok"}},
      {"ok\n" + big, {"ok", "<too long>"}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 30));
    EXPECT_EQ(LinesOf(c.input, 8), c.lines);
  }
  // The reader drops its buffer only when it holds more than the cap, so 200000 bytes may wait
  // there for their line feed.
  EXPECT_EQ(LinesOf(big + "\n", big.size()), Lines{big}) << "a line exactly at the cap is whole";
}

TEST(LineReaderTest, CrLfTerminatorsLeaveTheCrOutOfTheLineAndItsCap) {
  using Lines = std::vector<std::string>;
  const auto kCrLf = qb::LineReader::kLfOrCrLf;
  EXPECT_EQ(LinesOf("a\nb\r\n\nc", 64, kCrLf), (Lines{"a", "b", "", "c"}));
  // Only one CR belongs to the terminator, so the first of the two stays in the text.
  EXPECT_EQ(LinesOf("a\r\r\n", 64, kCrLf), (Lines{"a\r"}));
  EXPECT_EQ(LinesOf("only\r", 64, kCrLf), (Lines{"only"}));
  // A CR that is not right before the line feed is ordinary text.
  EXPECT_EQ(LinesOf("x\ry\n", 64, kCrLf), (Lines{"x\ry"}));

  // Past the cap the whole line is dropped, none of its bytes turn into lines of their own,
  // however the bytes arrive (the line feed may come in the same read as the excess).
  const std::string y100(100, 'y');
  // With a cap of 100 the reader may hold 101 bytes, as the last may be a CR. 100 y's and CR LF
  // give length 101, which loses the CR and fits; 101 y's and a line feed also give 101, but
  // nothing is stripped and the line is dropped.
  const std::pair<std::string, Lines> cases[] = {
      {std::string(1000, 'y') + "\nafter\n", {"<too long>", "after"}},
      {y100 + "y\nafter\n", {"<too long>", "after"}},
      {y100 + "\r\n" + y100 + "\n", {y100, y100}},
      {y100 + "y\r\n", {"<too long>"}},
      {"{\"id\":1}" + std::string(200, ' '), {"<too long>"}},  // the last line, no line feed
      {y100 + "y\r", {"<too long>"}},
  };
  // Small pieces let a read end anywhere, even between CR and LF, while 4096 is longer than each
  // case and sends it in one write. The result must not depend on it.
  for (size_t piece : {1u, 64u, 4096u}) {
    for (const auto& [bytes, expected] : cases)
      EXPECT_EQ(LinesOf(bytes, 100, kCrLf, piece), expected) << piece << ": " << bytes.substr(0, 12);
  }
  // A line of 3 MiB needs at least 48 reads of 65536 bytes, so this covers a line that is put
  // together from many of them.
  const std::string big(3u << 20, 'x');
  EXPECT_EQ(LinesOf(big + "\r\nnext\n", 64u << 20, kCrLf), (Lines{big, "next"}));
}

TEST(Utf8Test, RepairsIllFormedSequencesAndKeepsGoodText) {
  struct Case {
    std::string in, out;
  };
  // A sequence that is cut short gives one replacement for all its bytes, as E2 82 does, whereas a
  // surrogate, an overlong form or a value out of range gives one for each byte: ED A0 80 becomes
  // three.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // a three-byte sequence cut after two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
      {"\xE2\x82\xAC \xF0\x9F\x8E\xB5", "\xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                            // cut in the middle
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                         // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                         // stray continuations
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qb::RepairUtf8(c.in), c.out);
    // Ties the two functions together: text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(qb::IsValidUtf8(c.in), c.in == c.out);
  }
}

TEST(SerialQueueTest, RunsTasksOneAtATimeInOrderWithUrgentOnesFirst) {
  qb::SerialQueue queue;
  std::vector<int> order;  // touched only by the queue's tasks
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue.Async([released] { released.wait(); });  // holds the queue while we queue more
  queue.Async([&] { order.push_back(1); });
  queue.Async([&] { order.push_back(2); });
  // Goes in front of 1 and 2. Should the worker not have taken the blocking task yet, this one
  // runs before that too, and the order stays the same.
  queue.AsyncFirst([&] { order.push_back(0); });
  std::promise<void> last;
  // Already due, but it joins the back of the ready tasks when the worker next looks, hence after
  // 2.
  queue.AsyncAt(qb::SerialQueue::Clock::now(), [&] {
    order.push_back(3);
    last.set_value();
  });
  release.set_value();
  // Task 3 sets the promise after its push, so order is complete and can be read here without a
  // lock.
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialQueueTest, NeverRunsTwoTasksAtOnce) {
  qb::SerialQueue queue;
  std::vector<int> seen;  // touched only by the queue's tasks
  int running = 0, overlap = 0;
  for (int i = 0; i < 200; ++i)
    queue.Async([&, i] {
      // Two tasks running together would bring the count to 2. Plain ints suffice because the
      // tasks run on one thread.
      if (++running > 1) ++overlap;
      seen.push_back(i);
      --running;
    });
  // Queued behind the 200 tasks, so its return means they have all run and their results are
  // visible here.
  ASSERT_TRUE(queue.Sync([] {}));
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(overlap, 0);
}

TEST(SerialQueueTest, TimedTasksRunInDeadlineOrderOnceTheirTimeHasCome) {
  using namespace std::chrono_literals;
  qb::SerialQueue queue;
  std::vector<int> order;  // touched only by the queue's tasks
  std::promise<void> done;
  const auto start = qb::SerialQueue::Clock::now();
  qb::SerialQueue::Clock::duration lateElapsed{};
  // The later deadline is queued first, so the expected order can only come from sorting by time.
  // A worker already sleeping until 200 ms has to be woken for the 20 ms task.
  queue.AsyncAt(start + 200ms, [&] {
    order.push_back(2);
    lateElapsed = qb::SerialQueue::Clock::now() - start;
    done.set_value();
  });
  queue.AsyncAt(start + 20ms, [&] { order.push_back(1); });
  queue.Async([&] { order.push_back(0); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Only a lower bound, since a busy machine may run the task late but it must not run early.
  EXPECT_GE(lateElapsed, 200ms);
}

TEST(SerialQueueTest, StopLetsTheRunningTaskFinishAndDropsTheRest) {
  auto queue = std::make_unique<qb::SerialQueue>();
  std::promise<void> blockerStarted, release;
  std::shared_future<void> released = release.get_future().share();
  bool laterRan = false;
  queue->Async([&] {
    blockerStarted.set_value();
    released.wait();
  });
  queue->Async([&] { laterRan = true; });
  // Makes sure the first task is running before Stop(), which would otherwise drop it unrun.
  blockerStarted.get_future().wait();
  // Stop() joins the worker, which is held until release, so it has to be called from another
  // thread.
  std::thread stopper([&] { queue->Stop(); });
  while (queue->Async([] {})) std::this_thread::yield();  // until Stop() has begun
  // Released only once the queue refuses tasks; any earlier, the worker could go on to the next
  // task and set laterRan.
  release.set_value();
  stopper.join();
  EXPECT_FALSE(queue->Sync([] {})) << "a stopped queue releases a waiter at once";
  queue.reset();
  EXPECT_FALSE(laterRan);
}

TEST(SerialQueueTest, StoppedQueueRefusesAndReleasesWaiters) {
  qb::SerialQueue queue;
  std::atomic<bool> ran{false};
  // Leaves the worker sleeping towards a time an hour away, so Stop() returns promptly only if it
  // wakes it.
  queue.AsyncAt(qb::SerialQueue::Clock::now() + std::chrono::hours(1), [&] { ran = true; });
  queue.Stop();
  EXPECT_FALSE(queue.Async([&] { ran = true; }));
  EXPECT_FALSE(queue.Sync([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
