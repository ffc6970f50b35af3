// The process frame through the executable: greeting, commands, bad input, the device UID
// from the channel variable, and every way the helper ends.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "sim_file.h"

using nlohmann::json;

namespace {

using FrameTest = HelperTest;

// Events are compared as whole objects, so an extra field fails the test as much as a missing one.
// A stop with no capture running is still answered with "stopped".
TEST_F(FrameTest, GreetsAnswersPingAndStopsWithNothingRunning) {
  auto helper = launch();
  std::optional<json> hello = helper->nextEvent();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, json({{"type", "hello"}, {"version", 1}, {"supported", true}, {"reason", ""}}));
  helper->send(R"({"cmd":"ping"})");
  EXPECT_EQ(helper->nextEvent(), json({{"type", "pong"}}));
  helper->send(R"({"cmd":"stop"})");
  EXPECT_EQ(helper->nextEvent(), json({{"type", "stopped"}}));
  finish(*helper);
  EXPECT_NE(helper->stderrText().find("[audio-tap] stdin closed — destroying device and tap, then exiting\n"),
            std::string::npos);
}

TEST_F(FrameTest, OlderSystemGetsOneRefusingHelloAndNothingElse) {
  struct Case {
    const char* version;
    const char* shown;
  };
  // 14.1.9 sits just below the minimum, and "13" shows that missing parts are filled with zeros in
  // the message.
  for (const Case& c : {Case{"14.1.9", "14.1.9"}, Case{"13", "13.0.0"}, Case{"10.15.7", "10.15.7"}}) {
    SCOPED_TRACE(c.version);
    sim.edit([&](json& s) { s["systemVersion"] = c.version; });
    auto helper = launch();  // standard input stays open: the helper must not wait for it
    // Refusing an old system is an orderly ending, so the status is 0. Waiting for the exit first
    // also means the event count below covers all that was said.
    EXPECT_EQ(helper->waitExit(), 0);
    std::string reason =
        std::string("Core Audio process taps require macOS 14.2 or later; this system is ") + c.shown;
    ASSERT_EQ(helper->events().size(), 1u);
    EXPECT_EQ(helper->events()[0],
              json({{"type", "hello"}, {"version", 1}, {"supported", false}, {"reason", reason}}));
    EXPECT_NE(helper->stderrText().find(reason + " — exiting 0\n"), std::string::npos);
    // A refused helper must leave the audio system alone, so not even the start-up sweep may
    // appear in the log.
    EXPECT_EQ(helper->stderrText().find("sweep:"), std::string::npos);
  }
  // The minimum itself counts as supported, whether written with two parts or three.
  for (const char* supported : {"14.2", "14.2.0", "15.0.1"}) {
    sim.edit([&](json& s) { s["systemVersion"] = supported; });
    auto helper = startHelper();
    finish(*helper);
  }
}

// Every bad line gets exactly its one event, and reading goes on.
TEST_F(FrameTest, BadLinesGetTheirErrorAndReadingGoesOn) {
  struct Case {
    std::string line;
    const char* code;
    std::string message;  // empty: the reader's own description, checked for shape only
  };
  const std::string notObject = "stdin line was not a JSON object";
  const std::string noCmd = "missing string field 'cmd'";
  const std::string startNeeds = "start requires either a non-empty 'bundleId' or 'global':true";
  // Nesting of 100000 levels would exhaust the stack of a careless recursive reader. The bare
  // array must be reported as a non-object and the wrapped one as lacking 'cmd', so both have to
  // be read through to the end.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Lines holding a NUL are built with an explicit length, since a string made from a bare literal
  // would stop at the first NUL. The 37 is 14 for the ping, 1 for the NUL, 14 for the stop and 8
  // for " garbage"; neither command in that line may run. 1e400 is beyond the range of a double.
  // Command names are matched exactly, so case and a trailing blank matter.
  const Case cases[] = {
      {"[1,2]", "bad_json", notObject},
      {"\"text\"", "bad_json", notObject},
      {"   ", "bad_json", ""},
      {"{\"cmd\":", "bad_json", ""},
      {"{\"cmd\":\"ping\",\"n\":1e400}", "bad_json", ""},
      {"\xff\xfe{\"cmd\":\"ping\"}", "bad_json", ""},
      {std::string("{\"cmd\":\"ping\"\0}", 16), "bad_json", ""},
      {std::string("{\"cmd\":\"ping\"}\0{\"cmd\":\"stop\"} garbage", 37), "bad_json", "stdin line holds a NUL byte"},
      {"{\"cmd\":\"" + std::string(3 << 20, 'x'), "bad_json", ""},  // unterminated, 3 MB
      {deep, "bad_json", notObject},
      {"{\"nest\":" + deep + "}", "bad_request", noCmd},
      {"{}", "bad_request", noCmd},
      {"{\"cmd\":7}", "bad_request", noCmd},
      {"{\"cmd\":null}", "bad_request", noCmd},
      {"{\"cmd\":\"PING\"}", "unknown_command", "unrecognized cmd 'PING'"},
      {"{\"cmd\":\"ping \"}", "unknown_command", "unrecognized cmd 'ping '"},
      {"{\"cmd\":\"start\"}", "bad_request", startNeeds},
      {"{\"cmd\":\"start\",\"global\":false}", "bad_request", startNeeds},
      {"{\"cmd\":\"start\",\"bundleId\":\"\"}", "bad_request", startNeeds},
      {"{\"cmd\":\"start\",\"bundleId\":5}", "bad_request", startNeeds},
      {"{\"cmd\":\"start\",\"global\":\"  -000\"}", "bad_request", startNeeds},
      {"{\"cmd\":\"start\",\"global\":\"no\"}", "bad_request", startNeeds},
      {"{\"cmd\":\"start\",\"global\":[true]}", "bad_request", startNeeds},
  };
  // One helper takes all the cases, so anything a bad line left behind in the reader would upset
  // the cases after it. Its hello has already been read by startHelper.
  auto helper = startHelper();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    helper->send(c.line);
    helper->send("\r\r");  // nothing but line endings: no event
    // The ping is a marker: if the bad line or the bare line endings caused a second event, that
    // event would turn up where the pong is expected.
    helper->send(R"({"cmd":"ping"})");
    std::optional<json> error = helper->nextEvent();
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["type"], "error");
    EXPECT_EQ((*error)["code"], c.code);
    std::string message = (*error)["message"];
    if (c.message.empty()) {
      EXPECT_FALSE(message.empty());
      // The 3 MB line comes through here as well, so a description that quoted the whole input
      // would fail.
      EXPECT_LT(message.size(), 1000u) << "the description stays readable";
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(helper->nextEvent(), json({{"type", "pong"}}));
  }
  // A long line that is a good command is a good command.
  helper->send("{\"cmd\":\"ping\",\"pad\":\"" + std::string(4 << 20, 'y') + "\"}");
  // The padding is 4 MB, more than the 3 MB line refused above, which shows that line was refused
  // for its missing end and not for its length.
  EXPECT_EQ(helper->nextEvent(), json({{"type", "pong"}}));
  finish(*helper);
  EXPECT_NE(helper->stderrText().find("[audio-tap] error unknown_command: unrecognized cmd 'PING'\n"),
            std::string::npos);
}

// A line over the cap is answered and skipped without being held whole; the helper reads on.
TEST_F(FrameTest, OverlongLineIsBadJsonAndReadingGoesOn) {
  auto helper = startHelper();
  // A capture is running when the long line arrives, so the test also shows that such a line does
  // not end the helper while it is capturing.
  helper->send(R"({"cmd":"start","global":true})");
  helper->waitForEvent("ready");
  // The padding is 67108864 + 16 bytes and the JSON around it 23, so the line is 39 bytes over the
  // cap. It would otherwise be a good ping, so a pong in place of the error would mean the cap was
  // not applied.
  helper->send("{\"cmd\":\"ping\",\"pad\":\"" + std::string((64u << 20) + 16, 'y') + "\"}");
  helper->send(R"({"cmd":"ping"})");
  EXPECT_EQ(helper->nextEvent(), json({{"type", "error"}, {"code", "bad_json"},
                                       {"message", "stdin line is longer than 67108864 bytes"}}));
  EXPECT_EQ(helper->nextEvent(), json({{"type", "pong"}}));
  finish(*helper);
}

// Bundle ids reach the host and the log whole: long ones, ones that would be cut inside a
// character, ones holding U+0000.
TEST_F(FrameTest, MessagesCarryTheWholeBundleId) {
  // Each accented letter takes two bytes, giving 4 + 600 = 604 bytes. The letters start at an even
  // offset, so a cut at any odd offset beyond that would split one.
  std::string accents = "com.";
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  // The length 7 counts "com.a", the NUL and "b"; without it the string would end at "com.a".
  const std::string withNul("com.a\0b", 7);
  auto helper = startHelper();
  for (const std::string& bundle : {accents, withNul}) {
    // dump() writes the NUL as an escape, so the line itself holds no NUL byte and is not refused
    // as bad JSON.
    helper->send(json({{"cmd", "start"}, {"bundleId", bundle}}).dump());
    std::optional<json> error = helper->nextEvent();
    ASSERT_TRUE(error) << "unanswered";
    EXPECT_EQ((*error)["message"], "no process for bundle " + bundle + " produced output in the last 5000 ms");
  }
  finish(*helper);
  // The needle is a std::string, so the search compares past the NUL instead of stopping there.
  EXPECT_NE(helper->stderrText().find("error no_producing_process: no process for bundle " + withNul + " produced"),
            std::string::npos);
}

TEST_F(FrameTest, GlobalCountsAsSetByItsBooleanReading) {
  auto helper = startHelper();
  // The values are pasted in as raw JSON, so the quoted ones arrive as strings. The bundle has no
  // process, so "ready" can only come from a global capture. "  +007" counts as set because a
  // digit other than zero follows the blanks, sign and zeros, while "  -000" is refused in the
  // bad-line cases. Each start after the first comes while the previous capture is still up, and
  // "ready" must be the next event even then.
  for (const char* global : {"true", "1", "-2.5", "\"yes\"", "\"T\"", "\"  +007\"", "\"1\""}) {
    SCOPED_TRACE(global);
    helper->send(std::string(R"({"cmd":"start","bundleId":"com.example.none","global":)") + global + "}");
    EXPECT_EQ((*helper->nextEvent())["type"], "ready");
  }
  finish(*helper);
}

TEST_F(FrameTest, LastLineWithoutLineFeedIsHandled) {
  auto helper = startHelper();
  // sendRaw adds no line feed, so only the end of input completes this line. The helper has to
  // answer it before it exits.
  helper->sendRaw(R"({"cmd":"ping"})");
  helper->closeStdin();
  EXPECT_EQ(helper->nextEvent(), json({{"type", "pong"}}));
  EXPECT_EQ(helper->waitExit(), 0);
}

TEST_F(FrameTest, ChannelVariableGivesTheDeviceUID) {
  const std::string base = "com.quillbeam.audiotap.device";
  const std::string v32 = "abcdefghijklmnopqrstuvwxyz-01234";  // 32 characters
  // Eight more characters make 40, so the cut at 32 gives back exactly v32.
  const std::string v40 = v32 + "56789ABC";
  struct Case {
    std::optional<std::string> value;
    std::string uid;
    std::string shown;          // the value in the "device UID" line
    std::string extraLine;      // a further log line, or empty for none
  };
  const std::string outside = " contains characters outside [A-Za-z0-9-] — ignoring it";
  // Unset and empty both give the base UID and differ only in how the log shows them. The last
  // case has its bad character at position 41, beyond the cut at 32, and is still ignored as a
  // whole: the characters are checked before the value is shortened.
  const Case cases[] = {
      {std::nullopt, base, "(unset)", ""},
      {"", base, "", ""},
      {"beta", base + ".beta", "beta", ""},
      {v32, base + "." + v32, v32, ""},
      {v40, base + "." + v32, v40, "QUILLBEAM_AUDIOTAP_CHANNEL truncated to 32 characters: " + v32},
      {"a_b", base, "a_b", "QUILLBEAM_AUDIOTAP_CHANNEL=a_b" + outside},
      {"a.b", base, "a.b", "QUILLBEAM_AUDIOTAP_CHANNEL=a.b" + outside},
      {v40 + "_", base, v40 + "_", "QUILLBEAM_AUDIOTAP_CHANNEL=" + v40 + "_" + outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    HelperProcess::Env env;
    // The unset case leaves the key out, since an empty value is a case of its own.
    if (c.value) env["QUILLBEAM_AUDIOTAP_CHANNEL"] = *c.value;
    auto helper = startHelper(env);
    helper->send(R"({"cmd":"start","global":true})");
    EXPECT_EQ(helper->waitForEvent("ready")["deviceUID"], c.uid);
    finish(*helper);
    const std::string& log = helper->stderrText();
    EXPECT_NE(log.find("[audio-tap] device UID: " + c.uid + " (channel QUILLBEAM_AUDIOTAP_CHANNEL=" +
                       c.shown + ")\n"),
              std::string::npos)
        << log;
    if (!c.extraLine.empty()) {
      EXPECT_NE(log.find("[audio-tap] " + c.extraLine + "\n"), std::string::npos) << log;
    }
    // Compares both ways, so a truncation notice is required where one is listed and forbidden
    // elsewhere, including for the long value that is ignored.
    EXPECT_EQ(log.find("truncated") != std::string::npos, c.extraLine.find("truncated") != std::string::npos);
  }
}

TEST_F(FrameTest, StartUpNamesPidsAndHostBundle) {
  auto helper = startHelper({{"QUILLBEAM_HOST_BUNDLE_ID", "com.example.host"}});
  finish(*helper);
  // The test process starts the helper directly, so its own pid is the parent pid to expect.
  EXPECT_NE(helper->stderrText().find("starting: pid " + std::to_string(helper->pid()) + ", parent pid " +
                                      std::to_string(::getpid()) + ", host bundle com.example.host\n"),
            std::string::npos);
  auto unnamed = startHelper();
  finish(*unnamed);
  EXPECT_NE(unnamed->stderrText().find(", host bundle (resolved from parent at first poll)\n"), std::string::npos);
}

TEST_F(FrameTest, EndOfInputDestroysDeviceThenTap) {
  auto helper = startHelper();
  helper->send(R"({"cmd":"start","global":true})");
  helper->waitForEvent("ready");
  // Without a device present here, the empty lists at the end would prove nothing.
  ASSERT_EQ(sim.raw()["aggregates"].size(), 1u);
  finish(*helper);
  const std::string& log = helper->stderrText();
  size_t closed = log.find("stdin closed");
  // Searching from the closing message on keeps earlier log lines from counting as the teardown.
  size_t device = log.find("destroy aggregate", closed);
  size_t tap = log.find("destroy tap", closed);
  EXPECT_NE(closed, std::string::npos);
  // A missing device line gives npos, which is never less than anything, so this check fails for
  // it. A missing tap line would let it pass, hence the separate check that follows.
  EXPECT_LT(device, tap);
  EXPECT_NE(tap, std::string::npos);
  EXPECT_TRUE(sim.raw()["aggregates"].empty());
  EXPECT_TRUE(sim.raw()["taps"].empty());
}

TEST_F(FrameTest, TerminationSignalTearsDownAndExitsZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto helper = startHelper();
    helper->send(R"({"cmd":"start","global":true})");
    helper->waitForEvent("ready");
    ::kill(helper->pid(), signal);
    // The log and the simulator's state are final only once the helper has exited, so the checks
    // come after this wait.
    EXPECT_EQ(helper->waitExit(), 0);
    expectNothingLeftBy(helper->pid());
    const std::string& log = helper->stderrText();
    size_t said = log.find("signal " + std::to_string(signal) + " — destroying device and tap, then exiting\n");
    ASSERT_NE(said, std::string::npos) << log;
    EXPECT_LT(log.find("destroy aggregate", said), log.find("destroy tap", said));
    // Shows that the signal itself ended the helper and not a later end of input.
    EXPECT_EQ(log.find("stdin closed"), std::string::npos);
  }
}

// A parent that stops reading cannot hold up the ending: with standard output full, a
// signal still tears down and ends the helper.
TEST_F(FrameTest, TerminationSignalEndsTheHelperWhateverStdoutDoes) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto helper = startHelper();
    // The pipe is shrunk before anything is written to it: 256 pongs of 16 bytes are exactly 4096,
    // leaving no room for the "ready" event that follows.
    ASSERT_TRUE(helper->shrinkStdoutPipe(4096));
    std::string pings;
    for (int i = 0; i < 256; ++i) pings += "{\"cmd\":\"ping\"}\n";  // 256 pongs of 16 bytes fill the pipe
    helper->sendRaw(pings);
    helper->send(R"({"cmd":"start","global":true})");  // its "ready" finds no room
    // Progress has to be followed through the log here, because reading standard output would make
    // room in the pipe and undo the blockage being tested.
    ASSERT_TRUE(helper->waitForLogOnly(" ready: uid ")) << "the build completes though nobody reads";
    ::kill(helper->pid(), signal);
    EXPECT_EQ(helper->waitExitIgnoringOutput(), 0) << helper->stderrText();
    expectNothingLeftBy(helper->pid());
    EXPECT_TRUE(sim.raw()["aggregates"].empty());
  }
}

TEST_F(FrameTest, ClosedOutputPipeTearsDownAndExitsZero) {
  auto helper = startHelper();
  helper->send(R"({"cmd":"start","global":true})");
  helper->waitForEvent("ready");
  helper->closeStdout();
  // The helper learns of the closed pipe only when it writes, so the ping makes it try. Status 0
  // also means the failed write did not kill it through SIGPIPE, whose default action would have
  // skipped the teardown.
  helper->send(R"({"cmd":"ping"})");
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
  expectNothingLeftBy(helper->pid());
  EXPECT_NE(helper->stderrText().find("stdout write failed — parent is gone; tearing down\n"), std::string::npos);
  EXPECT_NE(helper->stderrText().find("destroy aggregate"), std::string::npos);
}

}  // namespace
