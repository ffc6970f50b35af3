// Captures through the executable: what "ready" reports, what the simulator holds, every build
// failure with what it leaves behind, and the sweep of leftover devices.
#include <unistd.h>

#include <string>

#include "coreaudio/sim/state_file.h"
#include "sim_file.h"

using nlohmann::json;

namespace {

// The UID of a helper started without QUILLBEAM_AUDIOTAP_CHANNEL; a channel follows it after a
// dot, so "beta" gives this text plus ".beta".
const std::string kBase = "com.quillbeam.audiotap.device";

using CaptureTest = HelperTest;

TEST_F(CaptureTest, GlobalCaptureWithMicrophoneLeavesOutOnlyTheHelper) {
  auto helper = startHelper();
  // The helper starts first because its pid goes into the process list, and the list must be in
  // place before "start" for the helper to find itself as object 150.
  sim.edit([&](json& s) {
    s["processes"] = json::array({simProcess(150, helper->pid(), "com.quillbeam.audiotap", false),
                      simProcess(151, ::getpid(), "com.example.host", true)});
  });
  helper->send(R"({"cmd":"start","global":true})");
  json ready = helper->waitForEvent("ready");
  EXPECT_EQ(ready, json({{"type", "ready"}, {"deviceUID", kBase}, {"deviceName", "QuillBeam Audio"},
                         {"sampleRate", 48000.0}, {"channels", 2}, {"micIncluded", true},
                         {"micChannel", 0}, {"tapChannel", 1}}));
  json state = sim.raw();
  ASSERT_EQ(state["taps"].size(), 1u);
  json tap = state["taps"][0];
  EXPECT_EQ(tap["global"], true);
  // For a global tap the list names what is left out: 150 is the helper, while 151, this test
  // process in the role of the host, stays in.
  EXPECT_EQ(tap["processes"], json({150})) << "the host's own sound is part of a global capture";
  EXPECT_EQ(tap["name"], "QuillBeam Audio Tap");
  EXPECT_EQ(tap["private"], false);
  EXPECT_EQ(tap["muteBehavior"], 0);
  ASSERT_EQ(state["aggregates"].size(), 1u);
  json aggregate = state["aggregates"][0];
  EXPECT_EQ(aggregate["uid"], kBase);
  EXPECT_EQ(aggregate["name"], "QuillBeam Audio");
  EXPECT_EQ(aggregate["private"], false);
  EXPECT_EQ(aggregate["master"], "BuiltInMicrophoneDevice");
  EXPECT_EQ(aggregate["subdevices"], json({{{"uid", "BuiltInMicrophoneDevice"}, {"drift", true}}}));
  EXPECT_EQ(aggregate["taps"], json({{{"uid", tap["uid"]}, {"drift", true}}}));
  finish(*helper);
  const std::string& log = helper->stderrText();
  EXPECT_NE(log.find("created tap " + tap["id"].dump() + " (global)\n"), std::string::npos);
  EXPECT_NE(log.find("default input device: Built-in Microphone (uid BuiltInMicrophoneDevice)\n"), std::string::npos);
  EXPECT_NE(log.find("aggregate " + aggregate["id"].dump() + " ready: uid " + kBase +
                     ", 48000 Hz, 2 ch (mic ch 0, tap ch 1, micIncluded 1)\n"),
            std::string::npos)
      << log;
}

// When the layout can be read, the tap adds one channel after the microphone's, so tapChannel
// equals the microphone's channel count and channels is one more: with 2 microphone channels the
// tap is at index 2 of 3. Without a microphone the tap is at 0 and micChannel is -1.
TEST_F(CaptureTest, ChannelLayoutFollowsTheDevice) {
  struct Case {
    const char* name;
    std::function<void(json&)> system;
    json expected;  // channels, micIncluded, micChannel, tapChannel, sampleRate
  };
  // Failed reads do not fail the build. An unreadable rate is reported as 0.0; an unreadable
  // stream configuration gives 0 channels and micChannel -1, yet micIncluded stays true because
  // the microphone is still in the aggregate. A device that yields no UID counts as no microphone.
  const Case cases[] = {
      {"no default input: tap only", [](json& s) { s["defaultInputDevice"] = 0; },
       {1, false, -1, 0, 48000.0}},
      {"two-channel microphone in its own buffer",
       [](json& s) {
         s["devices"][0]["inputBuffers"] = {2};
         s["devices"][0]["nominalSampleRate"] = 44100;
       },
       {3, true, 0, 2, 44100.0}},
      {"one merged buffer", [](json& s) { s["aggregateLayout"] = "single"; }, {2, true, 0, 1, 48000.0}},
      // The tap follows every microphone channel, however the buffers are grouped.
      {"microphone in two buffers", [](json& s) { s["devices"][0]["inputBuffers"] = {1, 1}; },
       {3, true, 0, 2, 48000.0}},
      {"two-channel microphone merged with the tap",
       [](json& s) {
         s["devices"][0]["inputBuffers"] = {2};
         s["aggregateLayout"] = "single";
       },
       {3, true, 0, 2, 48000.0}},
      {"microphone without a UID", [](json& s) { s["devices"][0].erase("uid"); }, {1, false, -1, 0, 48000.0}},
      {"default input unreadable", [](json& s) { s["faults"]["defaultInputDevice"] = "what"; },
       {1, false, -1, 0, 48000.0}},
      {"sample rate unreadable", [](json& s) { s["faults"]["sampleRate"] = -1; }, {2, true, 0, 1, 0.0}},
      {"stream configuration unreadable", [](json& s) { s["faults"]["streamConfiguration"] = "!siz"; },
       {0, true, -1, 0, 48000.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset drops the previous case's faults, aggregateLayout and device edits, which would
    // otherwise carry over: the first case's missing input would leave the later ones without a
    // microphone.
    sim.edit([](json& s) { s = sim::defaultState(); });
    sim.edit(c.system);
    auto helper = startHelper();
    helper->send(R"({"cmd":"start","global":true})");
    json ready = helper->waitForEvent("ready");
    EXPECT_EQ(json({ready["channels"], ready["micIncluded"], ready["micChannel"], ready["tapChannel"],
                    ready["sampleRate"]}),
              c.expected);
    json aggregate = sim.raw()["aggregates"][0];
    // expected[1] is micIncluded. A tap-only aggregate has no "master" key at all, and its
    // sub-device list is empty.
    EXPECT_EQ(aggregate.contains("master"), c.expected[1] == true);
    EXPECT_EQ(aggregate["subdevices"].size(), c.expected[1] == true ? 1u : 0u);
    finish(*helper);
    if (c.expected[1] == false) {
      EXPECT_NE(helper->stderrText().find("no default input device — building a TAP-ONLY aggregate"), std::string::npos);
    }
  }
}

// A failing build after a working one: the old capture is gone, and the failed build leaves
// nothing of its own.
TEST_F(CaptureTest, BuildFailuresReportAndLeaveNothing) {
  // `fault` is the key set under "faults" and `status` what the faulted call gives back, as a
  // number or as four characters. Those characters are the bytes of the number: 'what' is
  // 0x77686174, or 2003329396, while -50 has no such form and shows as a number only.
  struct Case {
    const char* fault;
    json status;
    const char* code;
    std::string message;
  };
  // The cases fail at successive steps: no tap yet, a tap whose UID cannot be read, then a tap
  // without its device. From the second step on there is a tap to destroy again. Of the two
  // createAggregate statuses, only 'nope' is reported as a UID conflict.
  const Case cases[] = {
      {"createTap", "what", "tap_create_failed", "AudioHardwareCreateProcessTap -> 'what' (2003329396)"},
      {"createTap", -50, "tap_create_failed", "AudioHardwareCreateProcessTap -> (-50)"},
      {"tapUid", "who?", "tap_uid_failed", "could not read kAudioTapPropertyUID from the new tap"},
      {"createAggregate", -10851, "aggregate_create_failed", "AudioHardwareCreateAggregateDevice -> (-10851)"},
      {"createAggregate", "nope", "aggregate_uid_conflict",
       "AudioHardwareCreateAggregateDevice -> kAudioHardwareIllegalOperationError 'nope' (1852797029) — a device "
       "with UID " + kBase + " already exists, so the sweep failed"},
  };
  // One helper runs through all the cases, so each new "ready" also shows that the failure before
  // it did not block later captures.
  auto helper = startHelper();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    helper->send(R"({"cmd":"start","global":true})");
    helper->waitForEvent("ready");
    sim.edit([&](json& s) { s["faults"][c.fault] = c.status; });
    helper->send(R"({"cmd":"start","global":true})");
    json error = helper->waitForEvent("error");
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["message"], c.message);
    json state = sim.raw();
    EXPECT_TRUE(state["taps"].empty()) << state["taps"];
    EXPECT_TRUE(state["aggregates"].empty()) << state["aggregates"];
    // Left in place, the fault would also fail the next case's first start, which has to reach
    // "ready".
    sim.edit([&](json& s) { s["faults"].erase(c.fault); });
    // The log travels on stderr, apart from the events, so this line may arrive later than the
    // error just read.
    EXPECT_TRUE(helper->waitForLog("error " + std::string(c.code) + ": " + c.message + "\n"));
  }
  finish(*helper);
}

// The UID stays the same across starts while the object id changes. The first device has to go
// before the second is created, since a UID still in use makes the creation fail with 'nope'.
TEST_F(CaptureTest, SecondStartReplacesTheFirstWithTheSameUID) {
  auto helper = startHelper({{"QUILLBEAM_AUDIOTAP_CHANNEL", "beta"}});
  helper->send(R"({"cmd":"start","global":true})");
  EXPECT_EQ(helper->waitForEvent("ready")["deviceUID"], kBase + ".beta");
  json first = sim.raw()["aggregates"][0];
  helper->send(R"({"cmd":"start","global":true})");
  EXPECT_EQ(helper->waitForEvent("ready")["deviceUID"], kBase + ".beta");
  json state = sim.raw();
  ASSERT_EQ(state["aggregates"].size(), 1u);
  EXPECT_NE(state["aggregates"][0]["id"], first["id"]);
  EXPECT_EQ(state["taps"].size(), 1u);
  EXPECT_NE(helper->stderrText().find("destroy aggregate " + first["id"].dump() + " -> (0)\n"), std::string::npos);
  helper->send(R"({"cmd":"stop"})");
  helper->waitForEvent("stopped");
  EXPECT_TRUE(sim.raw()["aggregates"].empty());
  EXPECT_TRUE(sim.raw()["taps"].empty());
  finish(*helper);
}

// Only 90 and 94 hold the UID exactly. The others differ by letter case, a channel suffix or one
// extra letter and must survive; two exact holders show that the sweep goes on after its first
// match.
TEST_F(CaptureTest, SweepDestroysOnlyTheExactUID) {
  auto leftover = [](unsigned id, const std::string& uid) {
    return json{{"id", id}, {"uid", uid}, {"name", "QuillBeam Audio"}, {"private", false},
                {"subdevices", json::array()}, {"taps", json::array()}, {"ownerPid", 1}};
  };
  sim.edit([&](json& s) {
    s["aggregates"] = json::array({leftover(90, kBase), leftover(91, "COM.QUILLBEAM.AUDIOTAP.DEVICE"),
                       leftover(92, kBase + ".beta"), leftover(93, kBase + "x"), leftover(94, kBase)});
  });
  auto helper = startHelper();
  const std::string& log = helper->stderrText();
  EXPECT_NE(log.find("sweep: destroyed leftover device id 90 matching uid " + kBase + " exactly -> (0)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("sweep: destroyed leftover device id 94 matching uid " + kBase + " exactly -> (0)\n"),
            std::string::npos);
  json kept = json::array();
  json state = sim.raw();
  for (const json& a : state["aggregates"]) kept.push_back(a["id"]);
  EXPECT_EQ(kept, json({91, 92, 93}));
  finish(*helper);
  auto again = startHelper();
  finish(*again);
  EXPECT_NE(again->stderrText().find("sweep: no leftover device with uid " + kBase + " found\n"), std::string::npos);
}

TEST_F(CaptureTest, DeviceThatSurvivesTheSweepIsAConflict) {
  // An ordinary device holding the UID: the sweep's destroy fails, so does the creation.
  sim.edit([](json& s) {
    s["devices"].push_back({{"id", 41}, {"uid", kBase}, {"name", "squatter"}, {"inputBuffers", json::array()}});
  });
  auto helper = startHelper();
  helper->send(R"({"cmd":"start","global":true})");
  json error = helper->waitForEvent("error");
  EXPECT_EQ(error["code"], "aggregate_uid_conflict");
  // The tap is created before the device is refused, so an empty list here means it was destroyed
  // again.
  EXPECT_TRUE(sim.raw()["taps"].empty());
  EXPECT_NE(helper->stderrText().find("sweep: destroyed leftover device id 41 matching uid " + kBase +
                                      " exactly -> '!obj' (560947818)\n"),
            std::string::npos)
      << helper->stderrText();
  finish(*helper);
}

TEST_F(CaptureTest, FailedDestroyIsLoggedAndTheNextRunSweepsIt) {
  auto helper = startHelper();
  helper->send(R"({"cmd":"start","global":true})");
  helper->waitForEvent("ready");
  json aggregate = sim.raw()["aggregates"][0];
  // The fault comes after "ready", so the build succeeds and the destroy fails. "stop" is still
  // answered with "stopped", and the failure shows in the log.
  sim.edit([](json& s) { s["faults"]["destroyAggregate"] = "what"; });
  helper->send(R"({"cmd":"stop"})");
  helper->waitForEvent("stopped");
  helper->send(R"({"cmd":"stop"})");
  helper->waitForEvent("stopped");  // the id was forgotten: nothing is destroyed twice
  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0);
  EXPECT_NE(helper->stderrText().find("destroy aggregate " + aggregate["id"].dump() + " -> 'what' (2003329396)\n"),
            std::string::npos);
  EXPECT_TRUE(sim.raw()["taps"].empty()) << "the tap still goes";
  // Cleared before the next run, whose startup sweep needs the same destroy to work.
  sim.edit([](json& s) { s["faults"].erase("destroyAggregate"); });
  auto next = startHelper();
  EXPECT_TRUE(sim.raw()["aggregates"].empty());
  finish(*next);
}

// The helper cannot find its own process object, so the list of what to leave out is empty: the
// global capture is still built and does not exclude the helper itself.
TEST_F(CaptureTest, OwnProcessLookupFailureLeavesNothingOut) {
  sim.edit([](json& s) { s["faults"]["translatePid"] = -1; });
  auto helper = startHelper();
  helper->send(R"({"cmd":"start","global":true})");
  helper->waitForEvent("ready");
  EXPECT_EQ(sim.raw()["taps"][0]["processes"], json::array());
  finish(*helper);
  EXPECT_NE(helper->stderrText().find("translate pid " + std::to_string(helper->pid()) +
                                      " -> process object failed: (-1)\n"),
            std::string::npos);
}

}  // namespace
