// The session in process, on the in-memory audio system: commands, builds and their failures,
// channel positions, and the monitor's re-taps, as tables of cases.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fake_audio_system.h"
#include "session.h"

using nlohmann::json;

namespace audiotap {
namespace {

using Op = FakeAudioSystem::Op;

constexpr double kStart = 800000000000.0;  // a fixed "now"; only differences matter
const std::string kUid = "com.quillbeam.audiotap.device";

// Keeps every event in the order it was emitted, so tests can compare whole messages and count
// them.
class RecordingSink final : public EventSink {
 public:
  void Emit(const json& event) override { events.push_back(event); }
  std::vector<json> events;
};

class SessionTest : public ::testing::Test {
 protected:
  // Created at first use, so that a test can set up the audio system before the session sees it.
  // The clock is a callback that reads `now`, which lets a test move time by changing that field.
  Session& session() {
    if (!session_) session_ = std::make_unique<Session>(system, sink, identity, [this] { return now; });
    return *session_;
  }
  // Sends one command and returns the events it produced.
  std::vector<json> Command(const std::string& line) {
    // Remembered as a count because emitting can reallocate the vector and would invalidate an
    // iterator taken here.
    size_t before = sink.events.size();
    session().HandleLine(line);
    return {sink.events.begin() + static_cast<std::ptrdiff_t>(before), sink.events.end()};
  }
  // For commands that must give exactly one event. With none it returns null, so the caller's
  // comparison fails without reading past the end.
  json Only(const std::string& line) {
    std::vector<json> events = Command(line);
    EXPECT_EQ(events.size(), 1u) << line;
    return events.empty() ? json() : events[0];
  }
  // Moves the clock first, so whatever the poll hears is stamped with the new time. PollAfter(0)
  // polls at the current time.
  std::vector<json> PollAfter(double ms) {
    now += ms;
    size_t before = sink.events.size();
    session().Poll();
    return {sink.events.begin() + static_cast<std::ptrdiff_t>(before), sink.events.end()};
  }
  bool NothingBuilt() const { return system.taps.empty() && system.aggregates.empty(); }

  FakeAudioSystem system;
  RecordingSink sink;
  double now = kStart;
  Identity identity{10, 20, kUid, std::nullopt};

 private:
  // Declared after the system, the sink and the clock value it was given, and therefore destroyed
  // before them.
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, BadLinesGetTheirErrorAndNothingElse) {
  struct Case {
    // A std::string, not a char pointer, because some lines hold a NUL byte.
    std::string line;
    const char* code;
    std::string message;  // empty: the reader's own description
  };
  const std::string startNeeds = "start requires either a non-empty 'bundleId' or 'global':true";
  // The explicit lengths keep the NUL in the line: the ping takes 14 bytes and the NUL makes 15;
  // with the stop command and " garbage" behind it the total is 14 + 1 + 14 + 8 = 37. Without a
  // length the text would end at the NUL and pass as a correct ping.
  const Case cases[] = {
      {"[1]", "bad_json", "stdin line was not a JSON object"},
      {"{\"cmd\":", "bad_json", ""},
      {std::string("{\"cmd\":\"ping\"}\0{\"cmd\":\"stop\"} garbage", 37), "bad_json", "stdin line holds a NUL byte"},
      {std::string("{\"cmd\":\"ping\"}\0", 15), "bad_json", "stdin line holds a NUL byte"},
      {"{}", "bad_request", "missing string field 'cmd'"},
      {"{\"cmd\":\"Ping\"}", "unknown_command", "unrecognized cmd 'Ping'"},
      {"{\"cmd\":\"start\",\"global\":\"0\"}", "bad_request", startNeeds},
      {"{\"cmd\":\"start\",\"bundleId\":\"\"}", "bad_request", startNeeds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    json error = Only(c.line);
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["code"], c.code);
    // The wording of a syntax error comes from the JSON reader, so for that case the code alone is
    // compared.
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message);
    }
  }
  // Takes the limit in place of the line, whose content is not needed for the answer.
  session().HandleOverlongLine(64);
  EXPECT_EQ(sink.events.back(), json({{"type", "error"}, {"code", "bad_json"},
                                      {"message", "stdin line is longer than 64 bytes"}}));
  // After all these errors the session still answers an ordinary command.
  EXPECT_EQ(Only("{\"cmd\":\"ping\"}"), json({{"type", "pong"}}));
}

// Messages carry the bundle id whole, however long and whatever it holds.
TEST_F(SessionTest, NoProducerMessageHoldsTheWholeBundleId) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // 600 bytes of é
  // The second id is seven bytes with a NUL in the middle. dump() writes it as an escape, so the
  // command line itself has no NUL byte and is not refused as bad JSON.
  for (const std::string& bundle : {accents, std::string("com.a\0b", 7), std::string(1000, 'x')}) {
    json error = Only(json({{"cmd", "start"}, {"bundleId", bundle}}).dump());
    EXPECT_EQ(error["code"], "no_producing_process");
    EXPECT_EQ(error["message"], "no process for bundle " + bundle + " produced output in the last 5000 ms");
  }
}

TEST_F(SessionTest, GlobalCaptureLeavesOutOnlyTheHelperAndReportsTheDevice) {
  // 150 is the helper's own process and 151 the host's, which is playing and must stay audible in
  // a global capture.
  system.AddProcess(150, identity.selfPid, "com.quillbeam.audiotap", false);
  system.AddProcess(151, identity.hostPid, "com.example.host", true);
  json ready = Only(R"({"cmd":"start","global":true})");
  EXPECT_EQ(ready, json({{"type", "ready"}, {"deviceUID", kUid}, {"deviceName", "QuillBeam Audio"},
                         {"sampleRate", 48000.0}, {"channels", 2}, {"micIncluded", true},
                         {"micChannel", 0}, {"tapChannel", 1}}));
  ASSERT_EQ(system.taps.size(), 1u);
  const TapRequest& tap = system.taps.begin()->second;
  EXPECT_TRUE(tap.global);
  // For a global tap the list names the processes left out, so 151 is not in it.
  EXPECT_EQ(tap.processes, std::vector<ObjectId>{150});
  EXPECT_EQ(tap.name, "QuillBeam Audio Tap");
  ASSERT_EQ(system.aggregates.size(), 1u);
  const AggregateRequest& aggregate = system.aggregates.begin()->second.request;
  EXPECT_EQ(aggregate.uid, kUid);
  EXPECT_EQ(aggregate.name, "QuillBeam Audio");
  EXPECT_EQ(aggregate.microphoneUid, "BuiltInMicrophoneDevice");
  // The fake forms a tap's UID from its id, which ties the aggregate to the very tap created
  // above.
  EXPECT_EQ(aggregate.tapUid, "FakeTap-" + std::to_string(system.taps.begin()->first));
  EXPECT_EQ(Only(R"({"cmd":"stop"})"), json({{"type", "stopped"}}));
  EXPECT_TRUE(NothingBuilt());
}

// The tap's channels follow every channel the microphone brings, however the aggregate groups
// its buffers.
TEST_F(SessionTest, ChannelPositionsFollowTheDevice) {
  struct Case {
    const char* name;
    std::optional<FakeAudioSystem::Microphone> microphone;
    bool merged;
    std::optional<Op> failing;
    // A worked row: a microphone of two channels takes positions 0 and 1, so the tap is at 2 and
    // the device has 3. With no microphone the tap moves to 0 and micChannel is -1.
    json expected;  // channels, micIncluded, micChannel, tapChannel, sampleRate
  };
  using Mic = FakeAudioSystem::Microphone;
  const Case cases[] = {
      {"one-channel microphone", Mic{}, false, {}, {2, true, 0, 1, 48000.0}},
      {"no default input: tap only", std::nullopt, false, {}, {1, false, -1, 0, 48000.0}},
      {"two-channel microphone in its own buffer", Mic{.buffers = {2}, .sampleRate = 44100}, false, {},
       {3, true, 0, 2, 44100.0}},
      {"microphone in two buffers", Mic{.buffers = {1, 1}}, false, {}, {3, true, 0, 2, 48000.0}},
      {"two-channel microphone merged with the tap", Mic{.buffers = {2}}, true, {}, {3, true, 0, 2, 48000.0}},
      {"one merged buffer", Mic{}, true, {}, {2, true, 0, 1, 48000.0}},
      {"microphone without a UID", Mic{.uid = std::nullopt}, false, {}, {1, false, -1, 0, 48000.0}},
      {"default input unreadable", Mic{}, false, Op::kDefaultInput, {1, false, -1, 0, 48000.0}},
      {"sample rate unreadable", Mic{}, false, Op::kSampleRate, {2, true, 0, 1, 0.0}},
      {"layout unreadable", Mic{}, false, Op::kLayout, {0, true, -1, 0, 48000.0}},
  };
  // The cases share one session without a stop between them: every start replaces the capture of
  // the case before, and one aggregate must be left each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.microphone = c.microphone;
    system.mergeBuffers = c.merged;
    // Faults of the previous case would otherwise still apply to this build.
    system.failures.clear();
    if (c.failing) system.Fail(*c.failing, "'what' (2003329396)");
    json ready = Only(R"({"cmd":"start","global":true})");
    // Five plain values in braces make a JSON array, compared by position with `expected`.
    EXPECT_EQ(json({ready["channels"], ready["micIncluded"], ready["micChannel"], ready["tapChannel"],
                    ready["sampleRate"]}),
              c.expected);
    ASSERT_EQ(system.aggregates.size(), 1u);
    // What the event says about the microphone has to agree with what was asked of the audio
    // system.
    EXPECT_EQ(system.aggregates.begin()->second.request.microphoneUid.has_value(), c.expected[1] == true);
  }
}

// A failing build after a working one: the old capture is gone, and the failed build leaves
// nothing of its own.
TEST_F(SessionTest, BuildFailuresReportAndLeaveNothing) {
  struct Case {
    Op op;
    Status status;
    const char* code;
    std::string message;
  };
  // The last two cases fail at the same operation. They differ in the status, whose second
  // argument is set in the last one, and that turns a plain creation failure into a UID conflict.
  const Case cases[] = {
      {Op::kCreateTap, Status::Failed("'what' (2003329396)"), "tap_create_failed",
       "AudioHardwareCreateProcessTap -> 'what' (2003329396)"},
      {Op::kTapUid, Status::Failed("x"), "tap_uid_failed", "could not read kAudioTapPropertyUID from the new tap"},
      {Op::kCreateAggregate, Status::Failed("(-10851)"), "aggregate_create_failed",
       "AudioHardwareCreateAggregateDevice -> (-10851)"},
      {Op::kCreateAggregate, Status::Failed("'nope' (1852797029)", true), "aggregate_uid_conflict",
       "AudioHardwareCreateAggregateDevice -> kAudioHardwareIllegalOperationError 'nope' (1852797029) — a device "
       "with UID " + kUid + " already exists, so the sweep failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A capture has to run first, so that the check below covers the old capture as well as the
    // failed build.
    EXPECT_EQ(Only(R"({"cmd":"start","global":true})")["type"], "ready");
    system.failures[c.op] = c.status;
    json error = Only(R"({"cmd":"start","global":true})");
    EXPECT_EQ(error, json({{"type", "error"}, {"code", c.code}, {"message", c.message}}));
    // When the UID read or the aggregate fails, the new tap already exists, so the failed build
    // has to destroy it itself.
    EXPECT_TRUE(NothingBuilt());
    EXPECT_FALSE(session().capture().running());
    // Lets the working start at the top of the next round succeed.
    system.failures.clear();
  }
}

TEST_F(SessionTest, SweepRemovesLeftoversAndASurvivorIsAConflict) {
  system.aggregates[90].request = {"QuillBeam Audio", kUid, std::nullopt, "old"};
  // Has the swept UID as its beginning and must survive: the sweep compares the whole text.
  system.aggregates[91].request = {"QuillBeam Audio", kUid + ".beta", std::nullopt, "old"};
  session().Sweep();
  EXPECT_FALSE(system.aggregates.contains(90));
  EXPECT_TRUE(system.aggregates.contains(91));
  system.devices[41] = kUid;  // an ordinary device: its destroy fails, so does the creation
  json error = Only(R"({"cmd":"start","global":true})");
  EXPECT_EQ(error["code"], "aggregate_uid_conflict");
  // The tap was created before the conflict showed, and it is taken down again.
  EXPECT_TRUE(system.taps.empty());
}

TEST_F(SessionTest, BundleStartTapsTheLatestProducerAndAFailedOneKeepsTheCapture) {
  system.AddProcess(110, 2001, "com.example.player", true);
  system.AddProcess(111, 2002, "com.example.player", true);
  system.AddProcess(112, 2003, "com.example.Player", true);
  system.AddProcess(113, identity.hostPid, "com.example.host", true);
  // The first poll stamps all four processes with the same time, so none is ahead yet.
  PollAfter(0);
  // Index 1 is object 111, the second one added. After the next poll 110 was last heard 100 ms
  // later than it.
  system.processes[1].producingOutput = false;
  PollAfter(100);  // 110 heard later than 111
  EXPECT_EQ(Only(R"({"cmd":"start","bundleId":"com.example.player"})")["type"], "ready");
  ASSERT_EQ(system.taps.size(), 1u);
  EXPECT_EQ(system.taps.begin()->second.processes, std::vector<ObjectId>{110});
  EXPECT_EQ(system.taps.begin()->second.name, "QuillBeam Audio Tap (com.example.player)");
  EXPECT_FALSE(system.taps.begin()->second.global);

  EXPECT_EQ(Only(R"({"cmd":"start","bundleId":"com.example.absent"})")["code"], "no_producing_process");
  // The lookup comes before the teardown, so a failed start costs the host nothing.
  EXPECT_EQ(session().capture().tappedProcess(), 110u) << "a bundle with no producer leaves the capture alone";
  EXPECT_EQ(system.aggregates.size(), 1u);
}

TEST_F(SessionTest, MonitorReTapsAndStopsWhenNoProducerIsLeft) {
  system.AddProcess(110, 2001, "com.example.player", true);
  system.AddProcess(111, 2002, "com.example.player", true);
  PollAfter(0);
  Only(R"({"cmd":"start","bundleId":"com.example.player"})");
  // Both were heard in the same poll, so the test asks which was chosen instead of relying on how
  // the tie is broken.
  ObjectId tapped = session().capture().tappedProcess();
  ObjectId other = tapped == 110 ? 111 : 110;

  system.RemoveProcess(tapped);
  // One poll does the whole change: it notices the loss, reports it and builds the new capture, in
  // that order.
  std::vector<json> events = PollAfter(500);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json({{"type", "source_lost"}, {"bundleId", "com.example.player"}}));
  EXPECT_EQ(events[1]["type"], "ready");
  EXPECT_EQ(session().capture().tappedProcess(), other);
  EXPECT_EQ(system.aggregates.size(), 1u);

  // Now the table has no process of this application left to turn to.
  system.RemoveProcess(other);
  events = PollAfter(500);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "source_lost");
  EXPECT_EQ(events[1]["code"], "no_producing_process");
  EXPECT_TRUE(NothingBuilt()) << "no \"stopped\": the capture just ends";
  // With the capture ended there is no source to lose, so later polls stay quiet.
  EXPECT_TRUE(PollAfter(500).empty());
}

TEST_F(SessionTest, FailedListReadKeepsTableAndCaptureAnEmptyOneIsReal) {
  system.AddProcess(110, 2001, "com.example.player", true);
  PollAfter(0);
  Only(R"({"cmd":"start","bundleId":"com.example.player"})");
  // The process disappears as well, but behind a failing read. The session must not conclude
  // anything from a list it could not get.
  system.Fail(Op::kListProcesses, "'what' (2003329396)");
  system.processes.clear();
  EXPECT_TRUE(PollAfter(500).empty());
  EXPECT_TRUE(session().table().Contains(110));
  EXPECT_TRUE(session().capture().running());
  system.Heal(Op::kListProcesses);
  // Once the read works, the same empty list counts as real and the loss is reported.
  EXPECT_EQ(PollAfter(500)[0]["type"], "source_lost");
  EXPECT_TRUE(session().table().entries().empty());
}

// The sound server went away under a running capture: what is left is taken down, the host
// hears why, and a later start builds again. A capture that works is left alone.
TEST_F(SessionTest, ALostCaptureIsTakenDownReportedAndCanBeStartedAgain) {
  Only(R"({"cmd":"start","global":true})");
  // The control case: a poll with a healthy capture reports nothing.
  EXPECT_TRUE(PollAfter(500).empty());
  system.Fail(Op::kCheckCapture, "the sound server restarted");
  std::vector<json> events = PollAfter(500);
  // A single event, the error itself, with no "stopped" beside it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["code"], "capture_lost");
  EXPECT_EQ(events[0]["message"], "the capture stopped working: the sound server restarted");
  EXPECT_FALSE(session().capture().running());
  EXPECT_TRUE(NothingBuilt());
  EXPECT_TRUE(PollAfter(500).empty()) << "reported once";
  system.Heal(Op::kCheckCapture);
  EXPECT_EQ(Only(R"({"cmd":"start","global":true})")["type"], "ready");
}

// The user unplugs and switches microphones during a capture: the device stays with its
// layout, its microphone channel follows the default (silent while there is none), and every
// change is one "ready" with the new state. Unreadable defaults and failed changes leave it be.
TEST_F(SessionTest, MicrophoneChannelFollowsTheDefaultMicrophone) {
  // The first setting lets the steps switch the microphone in place; the second lets the re-tap at
  // the end keep the device.
  system.microphoneChangeable = true;
  system.tapsRetargetable = true;
  ASSERT_EQ(Only(R"({"cmd":"start","global":true})")["micIncluded"], true);
  const ObjectId device = system.aggregates.begin()->first;
  // Looks the device up by its first id, so it throws if the session has replaced the aggregate.
  auto feed = [&] { return system.aggregates.at(device).microphoneFeed; };
  FakeAudioSystem::Microphone headset;
  headset.uid = "usb-headset";
  headset.name = "USB Headset";

  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> feed;  // what feeds the channel afterwards
    int readies;                      // "ready" events the poll gives
    bool micIncluded;
  };
  // The steps build on one another: each begins with the default, the faults and the feed that the
  // step before left.
  const Step steps[] = {
      {"nothing changed", [] {}, "BuiltInMicrophoneDevice", 0, true},
      {"unplugged, none left", [&] { system.microphone.reset(); }, std::nullopt, 1, false},
      {"still none", [] {}, std::nullopt, 0, false},
      {"a headset comes", [&] { system.microphone = headset; }, "usb-headset", 1, true},
      {"default unreadable", [&] { system.Fail(Op::kDefaultInput, "'!obj'"); }, "usb-headset", 0, true},
      {"readable again", [&] { system.Heal(Op::kDefaultInput); }, "usb-headset", 0, true},
      {"change fails", [&] {
         // The default returns to the built-in microphone while changing is refused, so the
         // headset stays. The next step merely lifts the refusal, which shows that a later poll
         // tries again.
         system.microphone = FakeAudioSystem::Microphone{};
         system.Fail(Op::kChangeMicrophone, "the server refused");
       }, "usb-headset", 0, true},
      {"change works", [&] { system.Heal(Op::kChangeMicrophone); }, "BuiltInMicrophoneDevice", 1, true},
      {"the device itself as default", [&] {
         // The default input is now the capture device. Following it would feed the device into
         // itself, so the last real microphone stays.
         system.microphone->uid = kUid;
       }, "BuiltInMicrophoneDevice", 0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<json> events = PollAfter(500);
    ASSERT_EQ(static_cast<int>(events.size()), step.readies);
    EXPECT_EQ(feed(), step.feed);
    EXPECT_EQ(system.aggregates.size(), 1u);
    EXPECT_TRUE(system.aggregates.contains(device)) << "the device stays";
    if (events.empty()) continue;
    EXPECT_EQ(events[0]["type"], "ready");
    EXPECT_EQ(events[0]["deviceUID"], kUid);
    EXPECT_EQ(events[0]["micIncluded"], step.micIncluded);
    // Position -1 tells the host that no microphone feeds the device, while the channel itself
    // remains and the count below stays 2.
    EXPECT_EQ(events[0]["micChannel"], step.micIncluded ? 0 : -1);
    EXPECT_EQ(events[0]["tapChannel"], 1) << "the tap keeps its channel";
    EXPECT_EQ(events[0]["channels"], 2);
  }
  // A re-tap keeps the device and reports its microphone as it is now, not as it was built.
  system.microphone.reset();
  // The microphone leaves before the re-tap, so the device was built with one but no longer has
  // it.
  PollAfter(500);
  system.AddProcess(110, 2001, "com.example.player", true);
  // Puts the player in the table as a producer; without this poll the start would answer
  // no_producing_process.
  PollAfter(0);
  json ready = Only(R"({"cmd":"start","bundleId":"com.example.player"})");
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_EQ(ready["micIncluded"], false);
  EXPECT_EQ(ready["tapChannel"], 1);
  EXPECT_TRUE(system.aggregates.contains(device));
}

// A device built with no microphone has no channel for one, and one that cannot change its
// microphone keeps the one it was built with: neither reads the default at every poll.
TEST_F(SessionTest, MicrophoneIsNotFollowedWhereTheDeviceCannot) {
  // False is a device built with a microphone it cannot change; true is one that could change but
  // was built with none.
  for (bool changeable : {false, true}) {
    SCOPED_TRACE(changeable);
    FakeAudioSystem fresh;
    RecordingSink events;
    fresh.microphoneChangeable = changeable;
    if (changeable) fresh.microphone.reset();
    // Each pass has its own system, sink and session, so nothing of the fixture's state or of the
    // other pass plays in.
    Session session(fresh, events, identity, [this] { return now; });
    session.HandleLine(R"({"cmd":"start","global":true})");
    ASSERT_EQ(events.events.size(), 1u);
    fresh.microphone = FakeAudioSystem::Microphone{};
    fresh.microphone->uid = "another";
    session.Poll();
    // Still the one "ready" from the start, although the default microphone is now another.
    EXPECT_EQ(events.events.size(), 1u);
    EXPECT_EQ(fresh.aggregates.begin()->second.microphoneFeed,
              changeable ? std::nullopt : std::optional<std::string>("BuiltInMicrophoneDevice"));
  }
}

TEST_F(SessionTest, GlobalCaptureIgnoresProcessesComingAndGoing) {
  system.AddProcess(110, 2001, "com.example.player", true);
  PollAfter(0);
  Only(R"({"cmd":"start","global":true})");
  system.processes.clear();
  // The session has no source process to watch in a global capture, so the empty list gives no
  // source_lost.
  EXPECT_TRUE(PollAfter(500).empty());
  EXPECT_TRUE(session().capture().running());
}

TEST_F(SessionTest, HostBundleIsLearntOnceFromTheParentPid) {
  system.AddProcess(100, identity.hostPid, "com.example.host", true);
  system.AddProcess(101, 5001, "com.example.host.renderer", true);
  system.AddProcess(102, 5002, "com.example.other", true);
  PollAfter(0);
  EXPECT_EQ(session().table().exclusions().hostBundleId, "com.example.host");
  // The host's process, added first, takes another name; the id learnt at the first poll has to
  // stay.
  system.processes[0].bundleId = "com.example.changed";
  PollAfter(500);
  EXPECT_EQ(session().table().exclusions().hostBundleId, "com.example.host");
  json items = Only(R"({"cmd":"list"})")["items"];
  // 100 is excluded by its pid and 101 because its bundle id extends the learnt one, which leaves
  // 102.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["objectId"], 102);
}

// Nothing thrown inside a command or a poll leaves the session; it answers the next command.
TEST_F(SessionTest, ExceptionsStayInsideTheCommandOrPoll) {
  system.AddProcess(110, 2001, "com.example.player", true);
  PollAfter(0);
  Only(R"({"cmd":"start","global":true})");
  // The process list throws during the poll and the tap creation during the start, so both entry
  // points are tried.
  system.throwing = {Op::kListProcesses, Op::kCreateTap};
  EXPECT_NO_THROW(PollAfter(500));
  EXPECT_NO_THROW(session().HandleLine(R"({"cmd":"start","global":true})"));
  system.throwing.clear();
  EXPECT_EQ(Only(R"({"cmd":"ping"})"), json({{"type", "pong"}}));
  // Whatever the interrupted poll and start left recorded must still be enough to clean up.
  session().Teardown();
  EXPECT_TRUE(NothingBuilt());
}

// A command cut short by an exception is still answered, with an error: the host waits for
// one. Among them a start whose clean-up of the running capture throws.
TEST_F(SessionTest, ACommandCutShortByAnExceptionIsAnsweredWithAnError) {
  struct Case {
    Op op;             // throws
    bool running;      // a capture runs when the command comes
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {Op::kCreateTap, false, R"({"cmd":"start","global":true})", "'start' failed: std::bad_alloc"},
      {Op::kDestroyAggregate, true, R"({"cmd":"start","global":true})", "'start' failed: std::bad_alloc"},
      {Op::kDestroyTap, true, R"({"cmd":"start","bundleId":"com.example.player"})", "'start' failed: std::bad_alloc"},
      {Op::kDestroyAggregate, true, R"({"cmd":"stop"})", "'stop' failed: std::bad_alloc"},
  };
  system.AddProcess(110, 2001, "com.example.player", true);
  // Makes 110 a known producer. Without it the bundle start below would be refused before it
  // reached the tap's destruction.
  PollAfter(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.running) {
      // Built before the throwing is switched on, so that the failure strikes the teardown of a
      // working capture.
      EXPECT_EQ(Only(R"({"cmd":"start","global":true})")["type"], "ready");
    }
    system.throwing = {c.op};
    // Exactly one event: the error names the command that was cut short and carries the
    // exception's own text.
    EXPECT_EQ(Only(c.line), json({{"type", "error"}, {"code", "command_failed"}, {"message", c.message}}));
    // The stop that follows needs the destroy calls to work again.
    system.throwing.clear();
    // What the cut-short command left is still recorded: a stop takes it down.
    EXPECT_EQ(Only(R"({"cmd":"stop"})"), json({{"type", "stopped"}}));
    // Had the session forgotten an object when the exception passed through, it would still be in
    // the fake here.
    EXPECT_TRUE(NothingBuilt());
  }
}

}  // namespace
}  // namespace audiotap
