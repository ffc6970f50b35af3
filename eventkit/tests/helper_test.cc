// The helper object in process, over an in-memory store: "changed" lines with a short delay,
// a listing streamed in pieces, and a shutdown that drops what still waits.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "fake_store.h"
#include "helper.h"
#include "ops_internal.h"
#include "protocol/iso_date.h"

namespace eventkit::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An in-memory store that hands its changed callback to the test, which then plays the
// store's watcher thread.
class WatchedStore : public FakeStore {
 public:
  void setChangedCallback(std::function<void()> onChanged) override { changed = onChanged; }
  std::function<void()> changed;
};

// One pipe; both ends closed with it.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

class HelperInProcess : public ::testing::Test {
 protected:
  // Starts a helper over `store` reading requests on a thread of its own.
  void start(std::unique_ptr<WatchedStore> owned, std::chrono::milliseconds changeDelay) {
    std::signal(SIGPIPE, SIG_IGN);
    store = owned.get();
    errors = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    helper = std::make_unique<Helper>(std::move(owned), input.fds[0], output.fds[1], errors,
                                      changeDelay);
    reader = std::thread([this] { helper->run(); });
  }
  void TearDown() override {
    input.closeWrite();
    // A response the test did not read must not keep the helper writing into a full pipe:
    // with no reader left its writes fail (SIGPIPE is ignored, as the helper's main does).
    output.closeRead();
    if (reader.joinable()) reader.join();
    helper.reset();
    if (errors >= 0) ::close(errors);
  }
  void send(const json& request) {
    const std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(input.fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next output line, or none at the deadline or at end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds deadline = 10s) {
    const auto until = Clock::now() + deadline;
    while (true) {
      if (auto lf = pending.find('\n'); lf != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{output.fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(output.fds[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending.append(chunk, static_cast<size_t>(n));
    }
  }

  Pipe input, output;
  int errors = -1;
  WatchedStore* store = nullptr;  // owned by the helper
  std::unique_ptr<Helper> helper;
  std::thread reader;
  std::string pending;  // output read but not yet returned as lines
};

const std::string kChangedLine = R"({"event":"changed"})";

TEST_F(HelperInProcess, ABurstOfChangesGivesOneLineOnceTheStoreIsQuiet) {
  // Long beside the spacing of the burst, so that a busy machine stalling the test thread
  // for a while still keeps the burst inside one delay.
  constexpr auto delay = 600ms;
  start(std::make_unique<WatchedStore>(), delay);
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) {
    store->changed();
    last = Clock::now();
    std::this_thread::sleep_for(delay / 3);  // the spacing of the burst, not a wait
  }
  EXPECT_EQ(readLine(), kChangedLine);
  EXPECT_GE(Clock::now() - last, delay);
  EXPECT_EQ(readLine(4 * delay), std::nullopt);

  // A later change is a burst of its own.
  store->changed();
  EXPECT_EQ(readLine(), kChangedLine);
}

TEST_F(HelperInProcess, EndingDropsALineStillWaitingAndDoesNotWaitForIt) {
  start(std::make_unique<WatchedStore>(), 1h);
  store->changed();
  send(json{{"id", 1}, {"method", "status"}});
  EXPECT_EQ(readLine(), R"({"id":1,"result":{"status":"fullAccess"}})");
  input.closeWrite();
  reader.join();
  const auto ending = Clock::now();
  helper.reset();
  EXPECT_LT(Clock::now() - ending, 30s);
  output.closeWrite();
  EXPECT_EQ(readLine(), std::nullopt);  // nothing but end of output
}

// A listing larger than the pieces it is written in arrives as one line, the bytes of the
// JSON library's serialisation of the same response; a "changed" line never cuts into it.
TEST_F(HelperInProcess, ALongListingIsOneLineWrittenInPieces) {
  auto owned = std::make_unique<WatchedStore>();
  owned->addCalendar("home/work");
  const Instant now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  json expected = json::array();
  for (int i = 0; i < 3000; ++i) {
    Event e;
    e.calendarIdentifier = "home/work";
    e.title = "Event " + std::to_string(i) + " \"quoted\" \u00e9";
    e.notes = std::string(300, 'n') + "\n" + std::to_string(i);
    e.startDate = now + std::chrono::minutes{i};
    e.endDate = now + std::chrono::minutes{i + 30};
    expected.push_back(eventRecord(owned->addEvent(e)));
  }
  start(std::move(owned), 1ms);
  json params = {{"startISO", isoString(now - std::chrono::hours{1})},
                 {"endISO", isoString(now + std::chrono::days{30})},
                 {"calendarIds", {"home/work"}}};
  send(json{{"id", "big"}, {"method", "listEvents"}, {"params", params}});
  for (int i = 0; i < 20; ++i) store->changed();

  // The changes may come out as more than one "changed" line: a slow machine can let the
  // short delay run out between two of them.
  std::optional<std::string> line = readLine();
  while (line == kChangedLine) line = readLine();
  ASSERT_TRUE(line);
  EXPECT_GT(line->size(), 1000000u);
  EXPECT_EQ(*line, json({{"id", "big"}, {"result", expected}})
                       .dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace
}  // namespace eventkit::testing
