// The change counter of the tree watcher: a query after a change notification sees it.
#include "vdir/tree_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace eventkit::vdir::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TreeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tree-watcher-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = pattern;
    fs::create_directories(root());
    fs::create_directories(base / "outside");
  }
  void TearDown() override { fs::remove_all(base); }

  fs::path root() const { return base / "root"; }
  // One change that is exactly one event: a file moved in from outside the tree.
  void moveIn(const std::string& name) {
    std::ofstream(base / "outside" / name) << name;
    fs::rename(base / "outside" / name, root() / name);
  }

  fs::path base;
};

TEST_F(TreeWatcherTest, AChangeReadInTheMiddleOfADrainIsCounted) {
  std::mutex mutex;
  std::condition_variable signal;
  int notifications = 0;  // all guarded by mutex
  bool armed = false, inGap = false, go = false;
  int reads = 0;
  // Holds the watcher thread before its second read of one drain: the first read took the
  // event of the change that woke it, and the change made meanwhile is read by the second.
  auto beforeRead = [&] {
    std::unique_lock lock(mutex);
    if (!armed || ++reads != 2) return;
    inGap = true;
    signal.notify_all();
    signal.wait(lock, [&] { return go; });
  };
  TreeWatcher watcher(root().string(), beforeRead);
  watcher.setCallback([&] {
    std::lock_guard lock(mutex);
    ++notifications;
    signal.notify_all();
  });
  auto notified = [&](int before, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex);
    return signal.wait_for(lock, within, [&] { return notifications > before; });
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return notifications;
  };

  // The watch is set up on the watcher's thread: move files in until one is noticed.
  bool watching = false;
  for (int round = 0; round < 10 && !watching; ++round) {
    const int seen = count();
    moveIn("warm-up-" + std::to_string(round));
    watching = notified(seen, 2s);
  }
  ASSERT_TRUE(watching);
  while (watcher.takeChanges()) {
  }

  const int before = count();
  {
    std::lock_guard lock(mutex);
    armed = true;
  }
  moveIn("first");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(signal.wait_for(lock, 20s, [&] { return inGap; }));
  }
  // A reader looks now (and would read the tree afresh), then another program's change
  // finishes before the watcher reads on.
  EXPECT_TRUE(watcher.takeChanges());
  moveIn("second");
  {
    std::lock_guard lock(mutex);
    go = true;
    signal.notify_all();
  }
  ASSERT_TRUE(notified(before, 20s));
  EXPECT_TRUE(watcher.takeChanges()) << "the second change was read but never counted";
  EXPECT_FALSE(watcher.takeChanges());
}

}  // namespace
}  // namespace eventkit::vdir::testing
