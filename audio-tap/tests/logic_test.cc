// The helper's choices that depend on the clock: which process to tap, what "list" shows and
// in which order, and how statuses read.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture.h"
#include "clock.h"
#include "globals.h"
#include "sources.h"
#include "status_text.h"

using nlohmann::json;

namespace {

constexpr double kNow = 800000000000.0;  // a fixed "now"; only differences matter

TEST(StatusTextTest, FourPrintableBytesShowAsCode) {
  EXPECT_EQ(statusText(coreaudio::kAudioHardwareIllegalOperationError), "'nope' (1852797029)");
  EXPECT_EQ(statusText(0), "(0)");
  EXPECT_EQ(statusText(-50), "(-50)");
  EXPECT_EQ(statusText(0x2020207e), "'   ~' (538976382)");
  EXPECT_EQ(statusText(0x2020207f), "(538976383)");
  EXPECT_EQ(statusText(0x1f202020), "(522199072)");
}

TEST(ProducingWindowTest, LastOutputCountsForFiveSeconds) {
  EXPECT_TRUE(producedWithinWindow(kNow, kNow));
  EXPECT_TRUE(producedWithinWindow(kNow - 5000, kNow));
  EXPECT_FALSE(producedWithinWindow(kNow - 5000.5, kNow));
  EXPECT_FALSE(producedWithinWindow(0, kNow));
}

class ProcessTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSelfPid = 10;
    gHostPid = 20;
    gHostBundleId = "com.host";
    gProcs.clear();
  }
  void add(coreaudio::AudioObjectID object, int pid, std::optional<std::string> bundle, double agoMs) {
    gProcs[object] = ProcessEntry{pid, std::move(bundle), agoMs < 0 ? 0.0 : now_ - agoMs};
  }
  double now_ = kNow;
};

TEST_F(ProcessTableTest, ChoosesTheLatestProducerOfExactlyThatBundle) {
  add(100, 1, "com.app", 3000);
  add(101, 2, "com.app", 200);
  add(102, 3, "com.app", 0.5 + 5000);  // just outside the window
  add(103, 4, "com.App", 10);          // other case, other bundle
  add(104, 10, "com.app", 1);          // the helper itself
  add(105, 20, "com.app", 1);          // the host's pid
  std::lock_guard<std::mutex> lock(gStateLock);
  EXPECT_EQ(chooseProducerLocked("com.app", 0, kNow), 101u);
  EXPECT_EQ(chooseProducerLocked("com.app", 101, kNow), 100u);
  gProcs.erase(100);
  EXPECT_EQ(chooseProducerLocked("com.app", 101, kNow), 0u) << "none within 5000 ms but the avoided one";
  add(106, 5, "com.app", 5000);
  EXPECT_EQ(chooseProducerLocked("com.app", 101, kNow), 106u) << "exactly 5000 ms old still counts";
  add(107, 6, "com.app", -1);
  gProcs.erase(106);
  EXPECT_EQ(chooseProducerLocked("com.app", 101, kNow), 0u) << "one never heard is never chosen";
}

TEST_F(ProcessTableTest, HostBundleAndItsExtensionsAreNeverChosen) {
  add(100, 30, "com.host", 10);
  add(101, 31, "com.host.renderer", 10);
  add(102, 32, "com.hostile", 10);
  std::lock_guard<std::mutex> lock(gStateLock);
  EXPECT_EQ(chooseProducerLocked("com.host", 0, kNow), 0u);
  EXPECT_EQ(chooseProducerLocked("com.host.renderer", 0, kNow), 0u);
  EXPECT_EQ(chooseProducerLocked("com.hostile", 0, kNow), 0u) << "a plain prefix of the text excludes it too";
  gHostBundleId.reset();
  EXPECT_EQ(chooseProducerLocked("com.host.renderer", 0, kNow), 101u) << "before the host is known";
}

TEST_F(ProcessTableTest, SourceItemRoundsAndMarksProducing) {
  json fresh = sourceItem(7, ProcessEntry{42, "com.app", kNow - 5000}, kNow);
  EXPECT_EQ(fresh, json({{"objectId", 7}, {"pid", 42}, {"bundleId", "com.app"}, {"producingOutput", true},
                         {"lastOutputMsAgo", 5000}}));
  json old = sourceItem(8, ProcessEntry{-1, std::nullopt, kNow - 6000}, kNow);
  EXPECT_EQ(old["producingOutput"], false);
  EXPECT_EQ(old["lastOutputMsAgo"], 6000);
  EXPECT_TRUE(old["bundleId"].is_null());
  EXPECT_EQ(old["pid"], -1);
  EXPECT_EQ(sourceItem(9, ProcessEntry{1, "x", kNow - 1234.5}, kNow)["lastOutputMsAgo"], 1235);
  EXPECT_EQ(sourceItem(9, ProcessEntry{1, "x", kNow - 1234.4}, kNow)["lastOutputMsAgo"], 1234);
  json never = sourceItem(9, ProcessEntry{1, "x", 0.0}, kNow);
  EXPECT_EQ(never["lastOutputMsAgo"], -1);
  EXPECT_EQ(never["producingOutput"], false);
}

TEST_F(ProcessTableTest, ListIsMostRecentFirstNeverHeardLastAndExcludesSelfAndHost) {
  now_ = nowMs();  // the listing reads the real clock
  add(100, 1, "a", -1);
  add(101, 2, "b", 4000);
  add(102, 3, std::nullopt, 0);
  add(103, 4, "c", -1);
  add(104, 5, "d", 9000);
  add(105, 10, "self", 1);
  add(106, 20, "other", 1);
  add(107, 6, "com.host.gpu", 1);
  json items = buildSourceItems();
  std::vector<unsigned> order;
  for (const json& item : items) order.push_back(item["objectId"]);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::vector<unsigned>(order.begin(), order.begin() + 3), (std::vector<unsigned>{102, 101, 104}));
  EXPECT_EQ(items[3]["lastOutputMsAgo"], -1);
  EXPECT_EQ(items[4]["lastOutputMsAgo"], -1);
  gProcs.clear();
  EXPECT_EQ(buildSourceItems(), json::array());
}

}  // namespace
