// The device as a real host opens it: headless Chromium (what an Electron meeting client is)
// on a private PulseAudio and a private PipeWire finds the helper's device by its label, records
// it with getUserMedia (processing off, two channels) and reports each channel's tones.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "common/testing/child_process.h"
#include "pulse/testing/sound_server.h"
#include "pulse/testing/tone_app.h"

namespace {

using qb::ChildProcess;
using audiotap::testing::SoundServer;
using audiotap::testing::ToneApp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr std::chrono::seconds kChangeTime{30};
constexpr std::chrono::seconds kBrowserTime{90};

// The JSON of the page's "QBRESULT" console line in Chromium's log; null while there is none.
json ResultIn(const std::string& logPath) {
  // Each call reads the log from its start, so a line half written last time is seen whole on a
  // later call.
  std::ifstream log(logPath);
  std::string line;
  const std::string marker = "QBRESULT ";
  while (std::getline(log, line)) {
    std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // Without the closing quote and source suffix the line may still be being written, so it is
    // passed over for now.
    std::size_t end = line.rfind("\", source:");
    if (end == std::string::npos || end < at) continue;
    // With exceptions off, broken JSON comes back as a discarded value, which is not null: the
    // caller stops polling and then fails its is_object check.
    return json::parse(line.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
  }
  return nullptr;
}

// "%20" and friends for a query value.
std::string Escaped(const std::string& text) {
  std::string out;
  // Unsigned, since std::isalnum is undefined for negative values other than EOF and a negative
  // char would print as more than two hex digits. The device name becomes
  // QuillBeam%20Audio%20%28host%29.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out;
}

class HostBrowserTest : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    // A skip leaves before home_ and server_ are set; TearDown still runs then, so it has to cope
    // with both being empty.
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    // The pid keeps concurrent test processes apart. Both server kinds in one process share the
    // path, so the old tree is removed first.
    home_ = ::testing::TempDir() + "host-browser-" + std::to_string(::getpid());
    std::filesystem::remove_all(home_);
    for (const char* dir : {"profile", "home", "config", "cache", "run"})
      std::filesystem::create_directories(home_ + "/" + dir);
    std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);
    server_ = std::make_unique<SoundServer>(GetParam());
  }
  void TearDown() override {
    server_.reset();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  std::string home_;
  std::unique_ptr<SoundServer> server_;
};

TEST_P(HostBrowserTest, ChromiumFindsTheDeviceByLabelAndHearsEachChannel) {
  // The two tones differ so that the page can tell by frequency which source reached which
  // channel.
  ToneApp microphone(server_->ClientEnvironment(),
                     {1000, "Microphone", "org.example.Microphone", "", "mic_feed"});
  ToneApp app(server_->ClientEnvironment(), {440, "Player", "org.example.Player", "", ""});
  // The helper as a host starts it: on PipeWire it reaches the core natively.
  HelperProcess::Env helperEnv = server_->ClientEnvironment();
  helperEnv["TZ"] = "UTC";
  helperEnv["QUILLBEAM_AUDIOTAP_CHANNEL"] = "host";
  HelperProcess helper(helperEnv);
  ASSERT_EQ(helper.waitForEvent("hello")["supported"], true) << helper.stderrText();
  // The start below names a bundle id, so wait until the player is listed and has been heard. A
  // null means the time ran out.
  ASSERT_FALSE(helper
                   .listUntil(
                       [&](const json& items) {
                         for (const json& item : items)
                           if (item["pid"] == app.pid() && item["lastOutputMsAgo"] >= 0) return true;
                         return false;
                       },
                       kChangeTime)
                   .is_null());
  helper.send(R"({"cmd":"start","bundleId":"org.example.Player"})");
  json ready = helper.waitForEvent("ready");
  ASSERT_EQ(ready["deviceName"], "QuillBeam Audio (host)") << helper.stderrText();

  const std::string logPath = home_ + "/chromium.log";
  // Chromium reaches the server through PULSE_SERVER, on PipeWire too, and keeps its settings and
  // cache inside home_.
  ChildProcess::Env environment{{"PULSE_SERVER", server_->address()},
                          {"PATH", qb::InheritedPath()},
                          {"HOME", home_ + "/home"},
                          {"XDG_CONFIG_HOME", home_ + "/config"},
                          {"XDG_CACHE_HOME", home_ + "/cache"},
                          {"XDG_RUNTIME_DIR", home_ + "/run"},
                          {"TZ", "UTC"}};
  // The order of the tones sets the second index of the reported levels, so each channel's own
  // tone has the channel's number: 1000 is 0, 440 is 1.
  const std::string url = std::string("file://") + RECORD_DEVICE_PAGE +
                          "?label=" + Escaped(ready["deviceName"].get<std::string>()) +
                          "&tones=1000,440";
  // The fake UI flag answers the microphone permission prompt while the devices stay real; the
  // autoplay flag lets audio run without a click. Logging to stderr puts the console line into
  // logPath, where ResultIn looks for it.
  ChildProcess chromium({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + home_ + "/profile", "--use-fake-ui-for-media-stream",
                         "--autoplay-policy=no-user-gesture-required", "--enable-logging=stderr",
                         "--v=0", url},
                        environment, ChildProcess::Options{.stderrLog = logPath, .dieWithParent = true});

  json result;
  // An early exit of Chromium ends the wait too, so a crash does not cost the full 90 seconds.
  for (auto deadline = Clock::now() + kBrowserTime; Clock::now() < deadline && !chromium.Exited();) {
    result = ResultIn(logPath);
    if (!result.is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  chromium.Stop(SIGTERM, std::chrono::seconds(10));
  // Catches both a timeout, where result is still null, and unparsable JSON. The log is read for
  // the message on failure only.
  ASSERT_TRUE(result.is_object()) << "no result from the page; Chromium's log:\n" << [&] {
    std::ifstream log(logPath);
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }();
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["channelCount"], 2) << result.dump();
  // levels[channel][tone]: 1000 Hz (the microphone) alone on channel 0, 440 Hz (the tap) alone
  // on channel 1, each at least 40 dB above what leaks across.
  const json& levels = result["levels"];
  ASSERT_EQ(levels.size(), 2u) << result.dump();
  for (int channel : {0, 1}) {
    // An amplitude ratio of 100 is 20 * log10(100) = 40 dB: with own at 0.2, the other tone must
    // stay under 0.002. The floor of 0.02 refuses a nearly silent channel, where the ratio alone
    // could still hold.
    double own = levels[channel][channel].get<double>();
    double other = levels[channel][1 - channel].get<double>();
    EXPECT_GT(own, 0.02) << "channel " << channel << ": " << result.dump();
    EXPECT_LT(other, own / 100) << "channel " << channel << ": " << result.dump();
  }

  helper.closeStdin();
  EXPECT_EQ(helper.waitExit(), 0) << helper.stderrText();
}

// The kind's name becomes the suffix of the test's name, so a failure shows which server it
// happened on.
INSTANTIATE_TEST_SUITE_P(BothServers, HostBrowserTest,
                         ::testing::Values(SoundServer::Kind::kPulseAudio,
                                           SoundServer::Kind::kPipeWire),
                         [](const auto& kind) { return SoundServer::KindName(kind.param); });

}  // namespace
