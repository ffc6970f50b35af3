// The shared plumbing: line splitting with its cap, UTF-8 repair, the serial queue.
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd_io.h"
#include "common/line_reader.h"
#include "common/serial_queue.h"
#include "common/utf8.h"

namespace {

// The lines a reader with cap `maxLine` makes of `input`, "<too long>" for a dropped one.
std::vector<std::string> LinesOf(const std::string& input, size_t maxLine) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    qb::WriteAll(fds[1], input);
    ::close(fds[1]);
  });
  qb::LineReader reader(fds[0], maxLine);
  std::vector<std::string> lines;
  while (auto line = reader.Next()) lines.push_back(line->tooLong ? "<too long>" : line->text);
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
  EXPECT_EQ(LinesOf(big + "\n", big.size()), Lines{big}) << "a line exactly at the cap is whole";
}

TEST(Utf8Test, RepairsIllFormedSequencesAndKeepsGoodText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // a three-byte sequence cut after two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qb::RepairUtf8(c.in), c.out);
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
  queue.AsyncFirst([&] { order.push_back(0); });
  std::promise<void> last;
  queue.AsyncAt(qb::SerialQueue::Clock::now(), [&] {
    order.push_back(3);
    last.set_value();
  });
  release.set_value();
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialQueueTest, StoppedQueueRefusesAndReleasesWaiters) {
  qb::SerialQueue queue;
  std::atomic<bool> ran{false};
  queue.AsyncAt(qb::SerialQueue::Clock::now() + std::chrono::hours(1), [&] { ran = true; });
  queue.Stop();
  EXPECT_FALSE(queue.Async([&] { ran = true; }));
  EXPECT_FALSE(queue.Sync([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
