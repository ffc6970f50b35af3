// The choices that depend on the clock: which process to tap, what "list" shows and in which
// order, and how Core Audio statuses read.
#include <gtest/gtest.h>

#include <algorithm>

#include "coreaudio/status_text.h"
#include "process_table.h"

using nlohmann::json;

namespace audiotap {
namespace {

constexpr double kNow = 800000000000.0;  // a fixed "now"; only differences matter

// The code form needs all four bytes between 0x20 and 0x7e. -50 is ff ff ff ce in bytes, so it
// shows as a number alone.
TEST(StatusTextTest, FourPrintableBytesShowAsCode) {
  using coreaudio::statusText;
  EXPECT_EQ(statusText(coreaudio::kAudioHardwareIllegalOperationError), "'nope' (1852797029)");
  EXPECT_EQ(statusText(0), "(0)");
  EXPECT_EQ(statusText(-50), "(-50)");
  // Both edges of the printable range: 0x7e is '~' and still counts, 0x7f is DEL and does not, and
  // 0x1f lies just below the space.
  EXPECT_EQ(statusText(0x2020207e), "'   ~' (538976382)");
  EXPECT_EQ(statusText(0x2020207f), "(538976383)");
  EXPECT_EQ(statusText(0x1f202020), "(522199072)");
}

// The window includes its far edge: an age of 5000 ms counts, 5000.5 does not. A time of 0 means
// never heard.
TEST(ProducingWindowTest, LastOutputCountsForFiveSeconds) {
  EXPECT_TRUE(ProducedWithinWindow(kNow, kNow));
  EXPECT_TRUE(ProducedWithinWindow(kNow - 5000, kNow));
  EXPECT_FALSE(ProducedWithinWindow(kNow - 5000.5, kNow));
  EXPECT_FALSE(ProducedWithinWindow(0, kNow));
}

// A table whose entries were heard `agoMs` before kNow (negative: never).
class ProcessTableTest : public ::testing::Test {
 protected:
  // The process itself is recorded as silent; when it was heard goes to heard_, which table()
  // replays as polls.
  void add(ObjectId object, int pid, std::optional<std::string> bundle, double agoMs) {
    processes_.push_back({object, pid, bundle, false});
    if (agoMs >= 0) heard_.emplace_back(object, kNow - agoMs);
  }
  // Builds the table as polls would have: one poll at each time a process was heard.
  ProcessTable table(std::optional<std::string> hostBundle = "com.host") {
    ProcessTable t(Exclusions{10, 20, std::move(hostBundle)});
    t.Merge(processes_, 1.0);  // every process known, none heard
    // Merges must run from oldest to newest, as real polls do, since each one stamps its producer
    // with the time passed in.
    std::sort(heard_.begin(), heard_.end(), [](auto& a, auto& b) { return a.second < b.second; });
    for (const auto& [object, when] : heard_) {
      std::vector<ProcessInfo> seen = processes_;
      // One producer per replayed poll, so the other entries keep the time they got earlier.
      for (ProcessInfo& p : seen) p.producingOutput = p.object == object;
      t.Merge(seen, when);
    }
    return t;
  }
  std::vector<ProcessInfo> processes_;
  std::vector<std::pair<ObjectId, double>> heard_;
};

TEST_F(ProcessTableTest, ChoosesTheLatestProducerOfExactlyThatBundle) {
  add(100, 1, "com.app", 3000);
  add(101, 2, "com.app", 200);
  add(102, 3, "com.app", 0.5 + 5000);  // just outside the window
  add(103, 4, "com.App", 10);          // other case, other bundle
  add(104, 10, "com.app", 1);          // the helper itself
  add(105, 20, "com.app", 1);          // the host's pid
  ProcessTable t = table();
  // 104 and 105 were heard later, 1 ms ago, but their pids are the excluded 10 and 20, so 101 at
  // 200 ms wins over 100 at 3000 ms.
  EXPECT_EQ(t.ChooseProducer("com.app", 0, kNow), 101u);
  // The second argument is a process object to pass over, as a re-tap needs; the next latest is
  // 100.
  EXPECT_EQ(t.ChooseProducer("com.app", 101, kNow), 100u);
  // By then 100 is 5000.5 ms old and 102 is 7001 ms old. 101, at 2200.5 ms, would still qualify
  // but is the one avoided, and 0 means no choice.
  EXPECT_EQ(t.ChooseProducer("com.app", 101, kNow + 2000.5), 0u) << "none within 5000 ms but the avoided one";
}

TEST_F(ProcessTableTest, ExactlyFiveSecondsOldStillCountsNeverHeardNever) {
  add(106, 5, "com.app", 5000);
  add(107, 6, "com.app", -1);
  ProcessTable t = table();
  EXPECT_EQ(t.ChooseProducer("com.app", 0, kNow), 106u);
  EXPECT_EQ(t.ChooseProducer("com.app", 0, kNow + 0.5), 0u);
}

TEST_F(ProcessTableTest, HostBundleAndItsExtensionsAreNeverChosen) {
  add(100, 30, "com.host", 10);
  add(101, 31, "com.host.renderer", 10);
  add(102, 32, "com.hostile", 10);
  ProcessTable t = table();
  EXPECT_EQ(t.ChooseProducer("com.host", 0, kNow), 0u);
  EXPECT_EQ(t.ChooseProducer("com.host.renderer", 0, kNow), 0u);
  EXPECT_EQ(t.ChooseProducer("com.hostile", 0, kNow), 0u) << "a plain prefix of the text excludes it too";
  // Without a host bundle id only the pids exclude, and 31 is neither of them.
  EXPECT_EQ(table(std::nullopt).ChooseProducer("com.host.renderer", 0, kNow), 101u) << "before the host is known";
}

TEST(SourceItemTest, RoundsAndMarksProducing) {
  json fresh = SourceItem(7, ProcessEntry{42, "com.app", kNow - 5000}, kNow);
  EXPECT_EQ(fresh, json({{"objectId", 7}, {"pid", 42}, {"bundleId", "com.app"}, {"producingOutput", true},
                         {"lastOutputMsAgo", 5000}}));
  json old = SourceItem(8, ProcessEntry{-1, std::nullopt, kNow - 6000}, kNow);
  EXPECT_EQ(old["producingOutput"], false);
  EXPECT_EQ(old["lastOutputMsAgo"], 6000);
  EXPECT_TRUE(old["bundleId"].is_null());
  EXPECT_EQ(old["pid"], -1);
  // Half a millisecond rounds up, so 1234.5 gives 1235 and 1234.4 gives 1234.
  EXPECT_EQ(SourceItem(9, ProcessEntry{1, "x", kNow - 1234.5}, kNow)["lastOutputMsAgo"], 1235);
  EXPECT_EQ(SourceItem(9, ProcessEntry{1, "x", kNow - 1234.4}, kNow)["lastOutputMsAgo"], 1234);
  // A stored time of 0 is listed as -1 rather than as a huge age.
  json never = SourceItem(9, ProcessEntry{1, "x", 0.0}, kNow);
  EXPECT_EQ(never["lastOutputMsAgo"], -1);
  EXPECT_EQ(never["producingOutput"], false);
}

TEST_F(ProcessTableTest, ListIsMostRecentFirstNeverHeardLastAndExcludesSelfAndHost) {
  add(100, 1, "a", -1);
  add(101, 2, "b", 4000);
  add(102, 3, std::nullopt, 0);
  add(103, 4, "c", -1);
  // Outside the five-second window but still listed: the window decides producingOutput, not
  // membership.
  add(104, 5, "d", 9000);
  add(105, 10, "self", 1);
  add(106, 20, "other", 1);
  add(107, 6, "com.host.gpu", 1);
  json items = table().SourceItems(kNow);
  std::vector<unsigned> order;
  for (const json& item : items) order.push_back(item["objectId"]);
  ASSERT_EQ(order.size(), 5u);
  // The order of the two never heard, 100 and 103, is left open; the checks below ask only that
  // they come last.
  EXPECT_EQ(std::vector<unsigned>(order.begin(), order.begin() + 3), (std::vector<unsigned>{102, 101, 104}));
  EXPECT_EQ(items[3]["lastOutputMsAgo"], -1);
  EXPECT_EQ(items[4]["lastOutputMsAgo"], -1);
  // An empty table gives an empty array, not null, so the reply keeps its shape.
  EXPECT_EQ(ProcessTable(Exclusions{}).SourceItems(kNow), json::array());
}

TEST(ProcessTableMergeTest, KeepsBundleIdThroughAnUnreadableReadAndDropsTheGone) {
  ProcessTable t(Exclusions{10, 20, std::nullopt});
  // Object 101 has the host's pid 20, and this merge takes the host bundle id from it.
  t.Merge({{100, 1001, "com.example.player", true}, {101, 20, "com.example.host", false}}, kNow);
  EXPECT_EQ(t.exclusions().hostBundleId, "com.example.host");
  // 101 is missing from this poll and is dropped, while the learnt host id does not depend on its
  // entry. 100 is present but unreadable: its pid becomes -1 and its bundle id stays.
  t.Merge({{100, std::nullopt, std::nullopt, false}}, kNow + 500);
  ASSERT_TRUE(t.Contains(100));
  EXPECT_FALSE(t.Contains(101));
  const ProcessEntry& entry = t.entries().at(100);
  EXPECT_EQ(entry.pid, -1);
  EXPECT_EQ(entry.bundleId, "com.example.player");
  EXPECT_EQ(entry.lastOutputMs, kNow) << "heard at the first merge only";
}

}  // namespace
}  // namespace audiotap
