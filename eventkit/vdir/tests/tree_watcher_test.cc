// The change counter of the tree watcher: a query after a change notification sees it.
#include "vdir/tree_watcher.h"

#include "helper_process.h"

#include <gtest/gtest.h>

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
    fs::create_directories(root());
    fs::create_directories(base / "outside");
  }

  fs::path root() const { return base / "root"; }
  // One change that is exactly one event: a file moved in from outside the tree.
  void moveIn(const std::string& name) {
    std::ofstream(base / "outside" / name) << name;
    fs::rename(base / "outside" / name, root() / name);
  }

  eventkit::testing::TempDir temp;
  const fs::path base{temp.path()};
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

TEST_F(TreeWatcherTest, ADirectoryInACalendarIsWatchedFromTheStart) {
  // A calendar with a directory in it beside its items, and one with items only: the watcher
  // learns which calendars hold directories without listing them all.
  const fs::path nested = root() / "account" / "with-folder" / "folder";
  const fs::path plain = root() / "account" / "plain";
  fs::create_directories(nested);
  fs::create_directories(plain);
  for (const auto& calendar : {nested.parent_path(), plain})
    for (int i = 0; i < 20; ++i) std::ofstream(calendar / ("item-" + std::to_string(i) + ".ics")) << i;

  std::mutex mutex;
  std::condition_variable signal;
  int notifications = 0;  // guarded by mutex
  TreeWatcher watcher(root().string());
  watcher.setCallback([&] {
    std::lock_guard lock(mutex);
    ++notifications;
    signal.notify_all();
  });
  watcher.waitForStartUp();
  auto changeNoticed = [&](const fs::path& dir, const std::string& name) {
    int before;
    {
      std::lock_guard lock(mutex);
      before = notifications;
    }
    std::ofstream(base / "outside" / name) << name;
    fs::rename(base / "outside" / name, dir / name);
    std::unique_lock lock(mutex);
    return signal.wait_for(lock, 20s, [&] { return notifications > before; });
  };
  EXPECT_TRUE(changeNoticed(nested, "in-folder")) << "the folder in a calendar is not watched";
  EXPECT_TRUE(changeNoticed(plain, "in-plain.ics"));
}

}  // namespace
}  // namespace eventkit::vdir::testing
