// The output monitor and "list" through the executable, with applications made to start, fall
// silent and quit by editing the simulator.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "sim_file.h"

using nlohmann::json;

namespace {

using MonitorTest = HelperTest;

// The pointer leads into `items`, so it is valid only while the caller keeps that value alive and
// unchanged.
const json* itemOf(const json& items, unsigned objectId) {
  for (const json& item : items)
    if (item["objectId"] == objectId) return &item;
  return nullptr;
}

// A process that is not listed counts as not producing, so tests that wait for silence also check
// that the entry is there.
bool producing(const json& items, unsigned objectId) {
  const json* item = itemOf(items, objectId);
  return item && (*item)["producingOutput"] == true;
}

// Changes the simulator's state alone; the helper notices at its next poll, so callers wait with
// listUntil before relying on it.
void setRunning(SimFile& sim, unsigned objectId, bool running) {
  sim.edit([&](json& s) {
    for (json& p : s["processes"])
      if (p["objectId"] == objectId) p["runningOutput"] = running;
  });
}

void removeProcess(SimFile& sim, unsigned objectId) {
  sim.edit([&](json& s) {
    json kept = json::array();
    for (json& p : s["processes"])
      if (p["objectId"] != objectId) kept.push_back(p);
    s["processes"] = kept;
  });
}

// Gives 0 unless there is exactly one tap on exactly one process, so a leftover second tap fails a
// comparison with the expected object.
unsigned tappedObject(const SimFile& sim) {
  json taps = sim.raw()["taps"];
  return taps.size() == 1 && taps[0]["processes"].size() == 1 ? taps[0]["processes"][0].get<unsigned>() : 0;
}

// Looks at events already read and does not wait. A test that expects none must first read an
// answer that comes after the moment in question.
bool anyEvent(const HelperProcess& helper, const std::string& type) {
  for (const json& e : helper.events())
    if (e["type"] == type) return true;
  return false;
}

TEST_F(MonitorTest, ListShowsProcessesMostRecentFirstAndDropsQuitOnes) {
  // One process that is silent, one that plays but has no bundle id, and one that plays with one.
  sim.edit([](json& s) {
    s["processes"] = json::array({simProcess(100, 1001, "com.example.silent", false),
                      {{"objectId", 101}, {"pid", 1002}, {"runningOutput", true}},
                      simProcess(102, 1003, "com.example.player", true)});
  });
  auto helper = startHelper();
  json items = helper->listUntil([](const json& i) { return i.size() == 3 && producing(i, 101) && producing(i, 102); });
  ASSERT_FALSE(items.is_null());
  // Object 100 has not been heard at all, so it comes last with an age of -1, whatever the order
  // of the other two.
  EXPECT_EQ(items[2], json({{"objectId", 100}, {"pid", 1001}, {"bundleId", "com.example.silent"},
                            {"producingOutput", false}, {"lastOutputMsAgo", -1}}));
  EXPECT_TRUE((*itemOf(items, 101))["bundleId"].is_null());
  EXPECT_GE((*itemOf(items, 102))["lastOutputMsAgo"], 0);

  // Falls silent: still listed, no longer producing once 5000 ms have passed, listed after 101.
  setRunning(sim, 102, false);
  // The window itself takes 5 s of real time: wait on top of it with the usual margin.
  items = helper->listUntil([](const json& i) { return i.size() == 3 && !producing(i, 102); },
                            std::chrono::seconds(5) + HelperProcess::kDeadline);
  ASSERT_FALSE(items.is_null());
  // The age is listed rounded to the millisecond, so 5000.4 ms ago (no longer producing)
  // reads 5000.
  EXPECT_GE((*itemOf(items, 102))["lastOutputMsAgo"], 5000);
  // 101 went on playing and is stamped again by later polls, while the time of 102 stood still.
  EXPECT_EQ(items[0]["objectId"], 101);
  EXPECT_EQ(items[1]["objectId"], 102);

  // Quitting differs from falling silent: the entry goes at the next poll instead of ageing in the
  // list.
  removeProcess(sim, 101);
  EXPECT_FALSE(helper->listUntil([](const json& i) { return i.size() == 2 && !itemOf(i, 101); }).is_null());
  sim.edit([](json& s) { s["processes"] = json::array(); });
  EXPECT_FALSE(helper->listUntil([](const json& i) { return i.empty(); }).is_null()) << "an empty list is real";
  finish(*helper);
}

TEST_F(MonitorTest, BundleIdIsKeptThroughAnUnreadablePoll) {
  sim.edit([](json& s) { s["processes"] = json::array({simProcess(100, 1001, "com.example.player", true)}); });
  auto helper = startHelper();
  ASSERT_FALSE(helper->listUntil([](const json& i) { return i.size() == 1; }).is_null());
  sim.edit([](json& s) {
    s["processes"][0]["bundleId"] = nullptr;
    s["processes"][0]["pid"] = nullptr;  // shows when a poll has seen this state
  });
  // Without the pid as a marker, a list answered before the edit was polled would satisfy the
  // check on the bundle id and prove nothing.
  json items = helper->listUntil([](const json& i) { return i.size() == 1 && i[0]["pid"] == -1; });
  ASSERT_FALSE(items.is_null());
  EXPECT_EQ(items[0]["bundleId"], "com.example.player");
  finish(*helper);
}

TEST_F(MonitorTest, HostIsLearntFromParentPidOnceAndExcluded) {
  // The test starts the helper, so its own pid is the parent pid the helper looks for among the
  // processes.
  const int host = ::getpid();
  sim.edit([&](json& s) {
    s["processes"] = json::array({simProcess(100, host, "com.example.host", true),
                      simProcess(101, 5001, "com.example.host.renderer", true),
                      simProcess(102, 5002, "com.example.other", true)});
  });
  auto helper = startHelper();
  // The helper's pid is known only once it runs, so its own process is added afterwards.
  sim.edit([&](json& s) { s["processes"].push_back(simProcess(103, helper->pid(), "com.quillbeam.audiotap", true)); });
  ASSERT_TRUE(helper->waitForLog("host bundle id resolved from parent pid " + std::to_string(host) +
                                 ": com.example.host\n"));
  json items = helper->listUntil([](const json& i) { return i.size() == 1; });
  ASSERT_FALSE(items.is_null());
  // 100 is left out by its pid and 101 because its bundle id extends the host's; 102 is what
  // remains.
  EXPECT_EQ(items[0]["objectId"], 102);

  // The host's process now reports another bundle id: the learnt one stays.
  sim.edit([&](json& s) {
    s["processes"][0]["bundleId"] = "com.example.changed";
    s["processes"].push_back(simProcess(104, 5004, "com.example.late", true));
  });
  // 104 came in the same edit as the changed id, so once it is listed a poll has seen both.
  ASSERT_FALSE(helper->listUntil([](const json& i) { return itemOf(i, 104) != nullptr; }).is_null());
  // The renderer is playing, so a refusal shows that the exclusion still rests on
  // com.example.host. Had the helper taken over the changed id, this start would find object 101.
  helper->send(R"({"cmd":"start","bundleId":"com.example.host.renderer"})");
  json error = helper->waitForEvent("error");
  EXPECT_EQ(error["code"], "no_producing_process");
  EXPECT_EQ(error["message"], "no process for bundle com.example.host.renderer produced output in the last 5000 ms");
  finish(*helper);
  const std::string& log = helper->stderrText();
  // First and last occurrence are the same, so the line was logged once although later polls saw
  // the host again.
  EXPECT_EQ(log.find("host bundle id resolved"), log.rfind("host bundle id resolved"));
}

TEST_F(MonitorTest, BundleStartTapsTheMostRecentProducer) {
  sim.edit([](json& s) {
    // 112 differs from the others by one capital letter and must not be taken for the same
    // application.
    s["processes"] = json::array({simProcess(110, 2001, "com.example.player", true),
                      simProcess(111, 2002, "com.example.player", true),
                      simProcess(112, 2003, "com.example.Player", true)});
  });
  auto helper = startHelper();
  // Both have to be heard once before 111 is silenced; otherwise 111 could be missing as a
  // candidate and the choice would prove nothing.
  ASSERT_FALSE(helper->listUntil([](const json& i) { return producing(i, 110) && producing(i, 111); }).is_null());
  setRunning(sim, 111, false);  // 110 plays on, so it is heard later than 111
  ASSERT_FALSE(helper->listUntil([](const json& i) {
                 return itemOf(i, 111) && itemOf(i, 110) &&
                        (*itemOf(i, 111))["lastOutputMsAgo"] > (*itemOf(i, 110))["lastOutputMsAgo"];
               }).is_null());
  helper->send(R"({"cmd":"start","bundleId":"com.example.player"})");
  // The simulator's taps are read after "ready", when the build has finished.
  helper->waitForEvent("ready");
  EXPECT_EQ(tappedObject(sim), 110u);
  json tap = sim.raw()["taps"][0];
  EXPECT_EQ(tap["global"], false);
  EXPECT_EQ(tap["name"], "QuillBeam Audio Tap (com.example.player)");
  EXPECT_TRUE(helper->waitForLog("tapping bundle com.example.player via process object 110\n"));
  EXPECT_TRUE(helper->waitForLog("created tap " + tap["id"].dump() + " (com.example.player)\n"));

  // A bundle with no producer leaves the running capture alone.
  helper->send(R"({"cmd":"start","bundleId":"com.example.absent"})");
  // The producer is looked up before anything is taken down, so this error leaves the tap and the
  // aggregate in place.
  EXPECT_EQ(helper->waitForEvent("error")["code"], "no_producing_process");
  EXPECT_EQ(tappedObject(sim), 110u);
  EXPECT_EQ(sim.raw()["aggregates"].size(), 1u);
  finish(*helper);
}

TEST_F(MonitorTest, LostSourceIsReTappedOnAnotherProcessOfTheApplication) {
  sim.edit([](json& s) {
    s["processes"] = json::array({simProcess(110, 2001, "com.example.player", true),
                      simProcess(111, 2002, "com.example.player", true)});
  });
  auto helper = startHelper();
  ASSERT_FALSE(helper->listUntil([](const json& i) { return producing(i, 110) && producing(i, 111); }).is_null());
  helper->send(R"({"cmd":"start","bundleId":"com.example.player"})");
  json first = helper->waitForEvent("ready");
  // Both processes play, so either may have been chosen; the test asks the simulator which one
  // instead of assuming an order.
  unsigned tapped = tappedObject(sim);
  unsigned other = tapped == 110 ? 111 : 110;
  // Kept for comparison: the re-tap builds a new aggregate with another id, yet the device UID the
  // host knows stays the same.
  json oldAggregate = sim.raw()["aggregates"][0];

  removeProcess(sim, tapped);
  EXPECT_EQ(helper->waitForEvent("source_lost"), json({{"type", "source_lost"}, {"bundleId", "com.example.player"}}));
  json second = helper->waitForEvent("ready");
  EXPECT_EQ(second["deviceUID"], first["deviceUID"]);
  EXPECT_EQ(tappedObject(sim), other);
  json state = sim.raw();
  ASSERT_EQ(state["aggregates"].size(), 1u);
  EXPECT_NE(state["aggregates"][0]["id"], oldAggregate["id"]);
  const std::string& log = helper->stderrText();
  // The loss must be logged before the old aggregate is destroyed, which shows that the teardown
  // was caused by it.
  size_t gone = log.find("tapped process object " + std::to_string(tapped) + " for com.example.player disappeared\n");
  ASSERT_NE(gone, std::string::npos);
  EXPECT_LT(gone, log.find("destroy aggregate " + oldAggregate["id"].dump()));

  // The second process goes too, with no producer left: the capture ends without "stopped".
  const std::string aggregateId = state["aggregates"][0]["id"].dump();
  // Both ids are noted now because the objects are gone from the simulator by the time the log is
  // checked.
  const std::string tapId = state["taps"][0]["id"].dump();
  removeProcess(sim, other);
  helper->waitForEvent("source_lost");
  json error = helper->waitForEvent("error");
  EXPECT_EQ(error["code"], "no_producing_process");
  // Matched as one text, so the three lines must follow each other directly: first the failure,
  // then the aggregate, then the tap it was built on.
  EXPECT_TRUE(helper->waitForLog("re-tap for com.example.player failed; capture is now stopped\n"
                                 "[audio-tap] destroy aggregate " + aggregateId + " -> (0)\n"
                                 "[audio-tap] destroy tap " + tapId + " -> (0)\n"))
      << helper->stderrText();
  EXPECT_TRUE(sim.raw()["aggregates"].empty());
  EXPECT_TRUE(sim.raw()["taps"].empty());
  // The ping serves as a fence. Since the next event is its pong, nothing was sent after the
  // error, and a "stopped" would have been among the events read.
  helper->send(R"({"cmd":"ping"})");
  EXPECT_EQ(helper->nextEvent(), json({{"type", "pong"}}));
  EXPECT_FALSE(anyEvent(*helper, "stopped"));
  finish(*helper);
}

// A poll that cannot read the process list keeps the table and leaves a running capture alone.
TEST_F(MonitorTest, UnreadableProcessListKeepsTheCaptureRunning) {
  sim.edit([](json& s) { s["processes"] = json::array({simProcess(110, 2001, "com.example.player", true)}); });
  auto helper = startHelper();
  ASSERT_FALSE(helper->listUntil([](const json& i) { return producing(i, 110); }).is_null());
  helper->send(R"({"cmd":"start","bundleId":"com.example.player"})");
  helper->waitForEvent("ready");

  sim.edit([](json& s) { s["faults"]["processObjectList"] = "what"; });
  // The entry's age grows past three periods only when polls run without touching the table.
  json items = helper->listUntil([](const json& i) { return i.size() == 1 && i[0]["lastOutputMsAgo"] > 1500; });
  ASSERT_FALSE(items.is_null());
  // The list answers were read through the same stream, so an earlier source_lost would already be
  // recorded here.
  EXPECT_FALSE(anyEvent(*helper, "source_lost"));
  EXPECT_EQ(tappedObject(sim), 110u);
  EXPECT_EQ(sim.raw()["aggregates"].size(), 1u);

  // The fault is lifted and the list emptied in one edit, so the first poll that succeeds again
  // finds no processes. Now the loss is real and has to be reported.
  sim.edit([](json& s) {
    s["faults"].erase("processObjectList");
    s["processes"] = json::array();
  });
  helper->waitForEvent("source_lost");
  EXPECT_EQ(helper->waitForEvent("error")["code"], "no_producing_process");
  finish(*helper);
}

TEST_F(MonitorTest, GlobalCaptureIgnoresProcessesComingAndGoing) {
  sim.edit([](json& s) { s["processes"] = json::array({simProcess(110, 2001, "com.example.player", true)}); });
  auto helper = startHelper();
  helper->send(R"({"cmd":"start","global":true})");
  helper->waitForEvent("ready");
  sim.edit([](json& s) { s["processes"] = json::array({simProcess(120, 2002, "com.example.next", true)}); });
  // Once 120 is the sole entry, a poll has seen 110 disappear. With a bundle capture that would be
  // the moment of a source_lost.
  ASSERT_FALSE(helper->listUntil([](const json& i) { return i.size() == 1 && i[0]["objectId"] == 120; }).is_null());
  EXPECT_FALSE(anyEvent(*helper, "source_lost"));
  EXPECT_EQ(sim.raw()["aggregates"].size(), 1u);
  finish(*helper);
}

// The first poll completes before the first command: a start right after "hello" finds the
// application that plays.
TEST_F(MonitorTest, BundleStartRightAfterHelloFindsThePlayingApplication) {
  sim.edit([](json& s) {  // enough processes that the first poll takes a while
    s["processes"] = json::array();
    for (unsigned i = 0; i < 2000; ++i) s["processes"].push_back(simProcess(1000 + i, 10000 + int(i), "com.example.other", false));
    // Added last, behind the 2000 silent ones, so a poll that had read just part of the list would
    // miss it.
    s["processes"].push_back(simProcess(110, 2001, "com.example.player", true));
  });
  // Whether the command could overtake the poll is a matter of timing, so the race is run three
  // times, each with a new helper and its own first poll.
  for (int run = 0; run < 3; ++run) {
    auto helper = startHelper();
    helper->send(R"({"cmd":"start","bundleId":"com.example.player"})");
    // Takes the very next event instead of waiting for "ready", which would skip over an error.
    std::optional<json> answer = helper->nextEvent();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "ready") << answer->dump();
    finish(*helper);
  }
}

// Applications change their names while the helper polls: every "list" is answered, with
// whole names.
TEST_F(MonitorTest, ListIsAnsweredWhileBundleIdsChange) {
  // Seven bytes. The long id cut to seven would be "com.", one whole two-byte é and the first byte
  // of the next, which is invalid UTF-8 and makes the JSON library throw when it writes the reply.
  std::string shortId = "com.a\xC3\xA9";  // odd length: a cut to it lands inside a character of the long one
  // 4 + 500 * 2 = 1004 bytes, against 7 for the short one, so the size changes greatly between a
  // length query and the read that follows.
  std::string longId = "com.";
  for (int i = 0; i < 500; ++i) longId += "\xC3\xA9";
  auto setAll = [&](const std::string& id) {
    sim.edit([&](json& s) {
      s["processes"] = json::array();
      for (unsigned i = 0; i < 20; ++i) s["processes"].push_back(simProcess(100 + i, 3000 + int(i), id, true));
    });
  };
  setAll(shortId);
  auto helper = startHelper();
  // Written by this thread and read by the editor, hence atomic.
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int i = 0; !done; ++i) setAll(i % 2 ? shortId : longId);
  });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several polls over the run
    helper->send(R"({"cmd":"list"})");
    std::optional<json> sources = helper->nextEvent();
    // Leaves the loop instead of the test: returning here would destroy a thread that has not been
    // joined, and that ends the whole program.
    if (!sources) break;
    for (const json& item : (*sources)["items"])
      EXPECT_TRUE(item["bundleId"] == shortId || item["bundleId"] == longId) << item.dump();
  }
  // The editor uses locals of this test by reference and must have ended before they go.
  done = true;
  editor.join();
  // One event from the helper's start and twenty answers.
  EXPECT_EQ(helper->events().size(), 21u) << "every list answered";
  finish(*helper);
}

TEST_F(MonitorTest, NothingIsLeftWhenTheHelperEndsDuringReTaps) {
  // Stops, starts and re-taps racing each other, then a signal: nothing survives.
  sim.edit([](json& s) {
    s["processes"] = json::array({simProcess(110, 2001, "com.example.player", true),
                      simProcess(111, 2002, "com.example.player", true)});
  });
  auto helper = startHelper();
  ASSERT_FALSE(helper->listUntil([](const json& i) { return producing(i, 110) && producing(i, 111); }).is_null());
  helper->send(R"({"cmd":"start","bundleId":"com.example.player"})");
  helper->waitForEvent("ready");
  for (int round = 0; round < 6; ++round) {
    // May be 0 when the read falls between two captures or finds a tap with no process listed;
    // removeProcess then changes nothing.
    unsigned tapped = tappedObject(sim);
    removeProcess(sim, tapped);
    // A new player replaces the removed one, for example 120 for 110, so that the application
    // keeps having a process to re-tap.
    sim.edit([&](json& s) { s["processes"].push_back(simProcess(tapped + 10, 2010 + round, "com.example.player", true)); });
    // Four commands in a row without waiting, so that they meet the monitor's own re-tap of the
    // process just removed.
    helper->send(R"({"cmd":"stop"})");
    helper->send(R"({"cmd":"start","bundleId":"com.example.player"})");
    helper->send(R"({"cmd":"start","global":true})");
    helper->send(R"({"cmd":"start","bundleId":"com.example.player"})");
    // Only the stop is awaited. The starts behind it may still be running when the next round, or
    // the signal after the last one, arrives.
    helper->waitForEvent("stopped");
  }
  ::kill(helper->pid(), SIGTERM);
  // Status 0 means the helper handled the signal and left in order; death by the signal itself
  // would read as -1.
  EXPECT_EQ(helper->waitExit(), 0);
  expectNothingLeftBy(helper->pid());
  json state = sim.raw();
  EXPECT_TRUE(state["aggregates"].empty()) << state["aggregates"] << helper->stderrText();
}

}  // namespace
