// quillbeam-audio-tap driven through its pipes, as the host drives it, on private PulseAudio
// and PipeWire servers with real test applications.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "pulse/testing/sound_server.h"
#include "pulse/testing/tone_app.h"

namespace {

using audiotap::testing::SoundServer;
using audiotap::testing::ToneApp;
using nlohmann::json;

// A server under load may take a few polls to show a change.
constexpr std::chrono::seconds kChangeTime{30};

const json* ItemOfPid(const json& items, pid_t pid) {
  for (const json& item : items)
    if (item["pid"] == pid) return &item;
  return nullptr;
}

// How long ago the item of `pid` last played; -2 when it is not listed.
long long MsAgo(const json& items, pid_t pid) {
  const json* item = ItemOfPid(items, pid);
  return item ? (*item)["lastOutputMsAgo"].get<long long>() : -2;
}

class HelperOnServerTest : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override { server_ = std::make_unique<SoundServer>(GetParam()); }

  // The helper as a host starts it on Linux: no simulator, the server through PULSE_SERVER.
  std::unique_ptr<HelperProcess> StartHelper() {
    auto helper = std::make_unique<HelperProcess>(
        HelperProcess::Env{{"PULSE_SERVER", server_->address()}, {"TZ", "UTC"}});
    json hello = helper->waitForEvent("hello");
    EXPECT_EQ(hello["supported"], true) << hello.dump() << "\n" << helper->stderrText();
    return helper;
  }

  ToneApp Play(audiotap::testing::ToneAppOptions options) {
    return ToneApp(server_->ClientEnvironment(), options);
  }

  std::unique_ptr<SoundServer> server_;
};

TEST_P(HelperOnServerTest, ListFollowsApplicationsAsTheyStartCorkUncorkAndQuit) {
  auto helper = StartHelper();
  ToneApp first = Play({440, "First", "org.example.First", ""});
  ToneApp second = Play({660, "Second", "", "second-player"});

  json items = helper->listUntil(
      [&](const json& i) { return MsAgo(i, first.pid()) >= 0 && MsAgo(i, second.pid()) >= 0; },
      kChangeTime);
  ASSERT_FALSE(items.is_null());
  EXPECT_EQ((*ItemOfPid(items, first.pid()))["bundleId"], "org.example.First");
  EXPECT_EQ((*ItemOfPid(items, second.pid()))["bundleId"], "second-player");
  EXPECT_EQ((*ItemOfPid(items, first.pid()))["producingOutput"], true);
  for (const json& item : items) EXPECT_NE(item["pid"], helper->pid()) << "the helper listed itself";
  const json firstObject = (*ItemOfPid(items, first.pid()))["objectId"];

  // Corked: the last output stops moving, and the one still playing comes first.
  first.Cork();
  items = helper->listUntil(
      [&](const json& i) {
        return MsAgo(i, first.pid()) > 1500 && MsAgo(i, second.pid()) >= 0 &&
               MsAgo(i, second.pid()) < 1500;
      },
      kChangeTime);
  ASSERT_FALSE(items.is_null());
  EXPECT_EQ(items[0]["pid"], second.pid());
  EXPECT_EQ((*ItemOfPid(items, first.pid()))["objectId"], firstObject);

  first.Uncork();
  ASSERT_FALSE(helper->listUntil([&](const json& i) { return MsAgo(i, first.pid()) >= 0 &&
                                                             MsAgo(i, first.pid()) < 1000; },
                                 kChangeTime)
                   .is_null());

  pid_t gone = first.pid();
  first.Quit();
  ASSERT_FALSE(helper->listUntil([&](const json& i) { return !ItemOfPid(i, gone) && ItemOfPid(i, second.pid()); },
                                 kChangeTime)
                   .is_null());

  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
}

TEST_P(HelperOnServerTest, StartFailsHonestlyAndEveryEndingExitsZero) {
  ToneApp app = Play({440, "Player", "org.example.Player", ""});
  struct Ending {
    const char* name;
    void (*end)(HelperProcess&);
  } endings[] = {
      {"end of input", [](HelperProcess& h) { h.closeStdin(); }},
      {"SIGTERM", [](HelperProcess& h) { ::kill(h.pid(), SIGTERM); }},
      {"SIGINT", [](HelperProcess& h) { ::kill(h.pid(), SIGINT); }},
      {"broken pipe", [](HelperProcess& h) { h.closeStdout(); h.send(R"({"cmd":"ping"})"); }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto helper = StartHelper();
    ASSERT_FALSE(helper->listUntil([&](const json& i) { return MsAgo(i, app.pid()) >= 0; },
                                   kChangeTime)
                     .is_null());
    for (const char* start : {R"({"cmd":"start","bundleId":"org.example.Player"})",
                              R"({"cmd":"start","global":true})"}) {
      helper->send(start);
      json event = helper->nextEvent().value_or(json::object());
      EXPECT_EQ(event["type"], "error") << event.dump();
      EXPECT_EQ(event["code"], "tap_create_failed") << event.dump();
      EXPECT_NE(event.value("message", "").find("not built on the sound server"), std::string::npos)
          << event.dump();
    }
    helper->send(R"({"cmd":"stop"})");
    EXPECT_EQ(helper->waitForEvent("stopped")["type"], "stopped");
    helper->send(R"({"cmd":"ping"})");
    EXPECT_EQ(helper->waitForEvent("pong")["type"], "pong");
    ending.end(*helper);
    EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
  }
}

INSTANTIATE_TEST_SUITE_P(BothServers, HelperOnServerTest,
                         ::testing::Values(SoundServer::Kind::kPulseAudio,
                                           SoundServer::Kind::kPipeWire),
                         [](const auto& kind) { return SoundServer::KindName(kind.param); });

// With no server answering, "hello" says unsupported, names the address tried and the error,
// and the helper ends with status 0 without reading a command.
TEST(HelperWithoutServerTest, HelloIsUnsupportedWithTheAddressAndTheError) {
  std::string runtime = ::testing::TempDir() + "helper-no-server";
  std::filesystem::create_directories(runtime);
  struct Case {
    const char* name;
    HelperProcess::Env env;
    std::string address;
  } cases[] = {
      {"PULSE_SERVER", {{"PULSE_SERVER", "unix:" + runtime + "/elsewhere"}}, "unix:" + runtime + "/elsewhere"},
      {"session socket", {{"XDG_RUNTIME_DIR", runtime}}, "unix:" + runtime + "/pulse/native"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    HelperProcess helper(test.env);
    json hello = helper.waitForEvent("hello");
    EXPECT_EQ(hello["supported"], false);
    std::string reason = hello.value("reason", "");
    EXPECT_NE(reason.find(test.address), std::string::npos) << reason;
    EXPECT_NE(reason.find("Connection refused"), std::string::npos) << reason;
    EXPECT_EQ(helper.waitExit(), 0) << helper.stderrText();
    EXPECT_EQ(helper.events().size(), 1u);
  }
  std::filesystem::remove_all(runtime);
}

}  // namespace
