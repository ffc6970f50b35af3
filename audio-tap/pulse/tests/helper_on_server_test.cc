// quillbeam-audio-tap driven through its pipes, as the host drives it, on private PulseAudio
// and PipeWire servers with real test applications.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "pulse/testing/pulse_control.h"
#include "pulse/testing/recorder.h"
#include "pulse/testing/sound_server.h"
#include "pulse/testing/tone_app.h"

namespace {

using audiotap::testing::LiveRecorder;
using audiotap::testing::PulseControl;
using audiotap::testing::Recording;
using audiotap::testing::RecordSettled;
using audiotap::testing::SoundServer;
using audiotap::testing::ToneAmplitude;
using audiotap::testing::ToneApp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A server under load may take a few polls to show a change.
constexpr std::chrono::seconds kChangeTime{30};
constexpr const char* kDeviceUid = "com.quillbeam.audiotap.device";
constexpr const char* kMark = "quillbeam.audiotap.device=com.quillbeam.audiotap.device";

// Each tone of `present` sounds on `channel`, and each of `absent` is at least 40 dB below the
// weakest of them.
void ExpectTones(const Recording& recording, std::uint32_t channel, const std::vector<double>& present,
                 const std::vector<double>& absent) {
  std::vector<float> samples = recording.Channel(channel);
  double weakest = 1e9;
  for (double tone : present) {
    double level = ToneAmplitude(samples, recording.rate, tone);
    EXPECT_GT(level, 0.02) << tone << " Hz missing on channel " << channel;
    weakest = std::min(weakest, level);
  }
  for (double tone : absent) {
    double level = ToneAmplitude(samples, recording.rate, tone);
    EXPECT_LT(level, weakest / 100) << tone << " Hz leaks into channel " << channel << ": " << level
                                    << " against " << weakest;
  }
}

struct ChannelTones {
  std::uint32_t channel;
  std::vector<double> present, absent;
};

// Whether a recording shows what ExpectTones checks.
bool TonesHold(const Recording& recording, const std::vector<ChannelTones>& expected) {
  for (const ChannelTones& tones : expected) {
    std::vector<float> samples = recording.Channel(tones.channel);
    double weakest = 1e9;
    for (double tone : tones.present) weakest = std::min(weakest, ToneAmplitude(samples, recording.rate, tone));
    if (weakest <= 0.02) return false;
    for (double tone : tones.absent)
      if (ToneAmplitude(samples, recording.rate, tone) >= weakest / 100) return false;
  }
  return true;
}

// Records half-second stretches of an open recorder until one shows the tones as `expected`,
// and checks that one (or the last). A busy server drops a piece now and then, and the edges of
// the gap splatter into every tone; a fault never lets any stretch hold.
void ExpectTonesSettle(LiveRecorder& recorder, const std::vector<ChannelTones>& expected) {
  std::vector<std::uint32_t> sounding;
  for (const ChannelTones& tones : expected) sounding.push_back(tones.channel);
  Recording recording;
  for (auto deadline = Clock::now() + kChangeTime; Clock::now() < deadline;) {
    recording = recorder.Settled(sounding, std::chrono::milliseconds(500), deadline);
    if (TonesHold(recording, expected)) break;
  }
  for (const ChannelTones& tones : expected)
    ExpectTones(recording, tones.channel, tones.present, tones.absent);
}

struct ToneLevel {
  std::uint32_t channel;
  double tone;
};

// Records half-second stretches until one shows every tone of `levels` within 0.5 dB of the
// 0.3 it plays at and the tones as `expected` (nothing else leaks in), and checks that one (or
// the last). A server may link a new loopback a moment late, or drop a piece now and then.
void ExpectLevelsSettle(LiveRecorder& recorder, const std::vector<ToneLevel>& levels,
                        const std::vector<ChannelTones>& expected) {
  std::vector<std::uint32_t> sounding;
  for (const ChannelTones& tones : expected) sounding.push_back(tones.channel);
  std::string off;
  Recording recording;
  for (auto deadline = Clock::now() + kChangeTime; Clock::now() < deadline;) {
    recording = recorder.Settled(sounding, std::chrono::milliseconds(500), deadline);
    off.clear();
    for (const ToneLevel& level : levels) {
      double db = 20 * std::log10(
                           ToneAmplitude(recording.Channel(level.channel), recording.rate, level.tone) / 0.3);
      if (std::abs(db) >= 0.5)
        off += " " + std::to_string(level.tone) + " Hz on channel " + std::to_string(level.channel) +
               " at " + std::to_string(db) + " dB;";
    }
    if (off.empty() && TonesHold(recording, expected)) break;
  }
  EXPECT_EQ(off, "") << "the levels never held";
  for (const ChannelTones& tones : expected)
    ExpectTones(recording, tones.channel, tones.present, tones.absent);
}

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

  // The helper as a host starts it on Linux: no simulator, the server through PULSE_SERVER
  // (and PipeWire natively through PIPEWIRE_REMOTE).
  std::unique_ptr<HelperProcess> StartHelper(HelperProcess::Env more = {}) {
    HelperProcess::Env env = server_->ClientEnvironment();
    env["TZ"] = "UTC";
    env.insert(more.begin(), more.end());
    auto helper = std::make_unique<HelperProcess>(env);
    json hello = helper->waitForEvent("hello");
    EXPECT_EQ(hello["supported"], true) << hello.dump() << "\n" << helper->stderrText();
    return helper;
  }

  ToneApp Play(audiotap::testing::ToneAppOptions options) {
    return ToneApp(server_->ClientEnvironment(), options);
  }
  // The virtual microphone hears what plays into "mic_feed".
  ToneApp Microphone() { return Play({1000, "Microphone", "org.example.Microphone", "", "mic_feed"}); }

  bool BothPlaying(HelperProcess& helper, const ToneApp& a, const ToneApp& b) {
    return !helper
                .listUntil([&](const json& i) { return MsAgo(i, a.pid()) >= 0 && MsAgo(i, b.pid()) >= 0; },
                           kChangeTime)
                .is_null();
  }

  // A helper with a capture of `bundleId` (played by `app`) built.
  std::unique_ptr<HelperProcess> StartCapturing(const std::string& bundleId, const ToneApp& app) {
    auto helper = StartHelper();
    EXPECT_FALSE(helper->listUntil([&](const json& i) { return MsAgo(i, app.pid()) >= 0; }, kChangeTime)
                     .is_null());
    helper->send(json{{"cmd", "start"}, {"bundleId", bundleId}}.dump());
    EXPECT_EQ(helper->waitForEvent("ready")["deviceUID"], kDeviceUid) << helper->stderrText();
    EXPECT_TRUE(DeviceOnServer());
    return helper;
  }

  void SetDefaultSource(const std::string& name) {
    PulseControl(server_->address(), Clock::now() + kChangeTime).SetDefaultSource(name);
  }
  void SetDefaultSink(const std::string& name) {
    PulseControl(server_->address(), Clock::now() + kChangeTime).SetDefaultSink(name);
  }

  // A microphone plugged in: the source `name`, remapped from the monitor of the sink
  // "<name>_feed" that a test plays its voice into. Unloading the returned module unplugs it.
  std::uint32_t PlugMicrophone(const std::string& name) {
    PulseControl control(server_->address(), Clock::now() + kChangeTime);
    control.LoadModule("module-null-sink", "sink_name=" + name + "_feed rate=48000");
    return control.LoadModule("module-remap-source", "source_name=" + name + " master=" + name +
                                                         "_feed.monitor source_properties=\"device.description='" +
                                                         name + "'\"");
  }
  void Unplug(std::uint32_t module) {
    PulseControl(server_->address(), Clock::now() + kChangeTime).UnloadModule(module);
  }

  // Records the device a "ready" event names, by its UID, once the channels in `sounding`
  // carry sound.
  // A recorder of the device a "ready" event names that stays open, opened as a browser opens
  // an input (the server may move it).
  std::unique_ptr<LiveRecorder> OpenDevice(const json& ready) {
    return std::make_unique<LiveRecorder>(
        server_->address(), ready["deviceUID"].get<std::string>(),
        static_cast<std::uint32_t>(ready["sampleRate"].get<double>()),
        ready["channels"].get<std::uint32_t>(), /*dontMove=*/false);
  }

  Recording RecordDevice(const json& ready, const std::vector<std::uint32_t>& sounding) {
    return RecordSettled(server_->address(), ready["deviceUID"].get<std::string>(),
                         static_cast<std::uint32_t>(ready["sampleRate"].get<double>()),
                         ready["channels"].get<std::uint32_t>(), sounding, std::chrono::seconds(1),
                         Clock::now() + kChangeTime);
  }

  // Whether any module of the device is on the server (on PipeWire, where the helper makes a
  // node and no module, whether its source is).
  bool DeviceOnServer() {
    PulseControl control(server_->address(), Clock::now() + kChangeTime);
    PulseControl::Inventory now = control.ReadInventory();
    for (const std::string& argument : now.moduleArguments)
      if (argument.find(kMark) != std::string::npos) return true;
    return std::find(now.sources.begin(), now.sources.end(), kDeviceUid) != now.sources.end();
  }

  // Waits until the helper has `streams` streams on the server; returns how many it has then.
  int HelperStreamsSettle(pid_t helper, int streams) {
    PulseControl control(server_->address(), Clock::now() + kChangeTime);
    int now = control.ReadInventory().StreamsOf(helper);
    for (auto deadline = Clock::now() + kChangeTime; now != streams && Clock::now() < deadline;
         now = control.ReadInventory().StreamsOf(helper))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return now;
  }

  // Waits until the server holds no module, sink or source of the device and no stream (nor,
  // once it ended, a connection) of the helper; fails the test with what is left otherwise.
  // "stop", then the end of input: no "error" came on the way, the helper exits cleanly, and
  // nothing of it is left on the server.
  void StopWithNoErrorAndExpectNothingLeft(HelperProcess& helper) {
    helper.send(R"({"cmd":"stop"})");
    EXPECT_EQ(helper.waitForEvent("stopped")["type"], "stopped");
    for (const json& event : helper.events()) EXPECT_NE(event["type"], "error") << event.dump();
    helper.closeStdin();
    EXPECT_EQ(helper.waitExit(), 0) << helper.stderrText();
    ExpectNothingOf(helper.pid());
  }

  void ExpectNothingOf(pid_t helper, bool helperStillRuns = false) {
    PulseControl control(server_->address(), Clock::now() + kChangeTime);
    auto deadline = Clock::now() + kChangeTime;
    std::string left;
    do {
      PulseControl::Inventory now = control.ReadInventory();
      left = now.PartsOfDevice(kDeviceUid);
      if (int streams = now.StreamsOf(helper)) left += " " + std::to_string(streams) + " streams";
      if (!helperStillRuns && now.HasClientOf(helper)) left += " its connection";
      if (left.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    ADD_FAILURE() << "left on the server:" << left;
  }

  std::unique_ptr<SoundServer> server_;
};

TEST_P(HelperOnServerTest, ListFollowsApplicationsAsTheyStartCorkUncorkAndQuit) {
  auto helper = StartHelper();
  ToneApp first = Play({440, "First", "org.example.First", "", ""});
  ToneApp second = Play({660, "Second", "", "second-player", ""});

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

TEST_P(HelperOnServerTest, BundleAndGlobalCapturesPutMicrophoneAndTapOnTheirOwnChannels) {
  ToneApp microphone = Microphone();
  ToneApp first = Play({440, "First", "org.example.First", "", ""});
  ToneApp second = Play({660, "Second", "org.example.Second", "", ""});
  auto helper = StartHelper();
  ASSERT_TRUE(BothPlaying(*helper, first, second));

  helper->send(R"({"cmd":"start","bundleId":"org.example.First"})");
  json ready = helper->waitForEvent("ready");
  EXPECT_EQ(ready["deviceUID"], kDeviceUid);
  EXPECT_EQ(ready["deviceName"], "QuillBeam Audio");
  EXPECT_EQ(ready["sampleRate"], 48000.0);
  EXPECT_EQ(ready["channels"], 2);
  EXPECT_EQ(ready["micIncluded"], true);
  EXPECT_EQ(ready["micChannel"], 0);
  EXPECT_EQ(ready["tapChannel"], 1);
  Recording bundle = RecordDevice(ready, {0, 1});
  ExpectTones(bundle, 0, {1000}, {440, 660});
  ExpectTones(bundle, 1, {440}, {660, 1000});
  // Only the application passes through the helper: one monitor stream and one output. (On
  // PipeWire the server links the application to the device, and nothing passes through.)
  const int relayed = GetParam() == SoundServer::Kind::kPulseAudio ? 2 : 0;
  EXPECT_EQ(HelperStreamsSettle(helper->pid(), relayed), relayed);

  helper->send(R"({"cmd":"start","global":true})");
  ready = helper->waitForEvent("ready");
  EXPECT_EQ(ready["deviceUID"], kDeviceUid);
  EXPECT_EQ(ready["tapChannel"], 1);
  Recording global = RecordDevice(ready, {0, 1});
  ExpectTones(global, 0, {1000}, {440, 660});
  ExpectTones(global, 1, {440, 660}, {1000});
  // The server routes the microphone and the whole system's sound; none of it passes through
  // the helper.
  EXPECT_EQ(HelperStreamsSettle(helper->pid(), 0), 0);

  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
  ExpectNothingOf(helper->pid());
}

TEST_P(HelperOnServerTest, WithoutAMicrophoneTheDeviceHoldsTheTapAlone) {
  ToneApp microphone = Microphone();
  ToneApp app = Play({440, "Player", "org.example.Player", "", ""});
  // A sink's monitor as the default source is no microphone.
  SetDefaultSource("speaker.monitor");
  auto helper = StartHelper();
  ASSERT_FALSE(helper->listUntil([&](const json& i) { return MsAgo(i, app.pid()) >= 0; },
                                 kChangeTime)
                   .is_null());
  helper->send(R"({"cmd":"start","bundleId":"org.example.Player"})");
  json ready = helper->waitForEvent("ready");
  EXPECT_EQ(ready["micIncluded"], false);
  EXPECT_EQ(ready["channels"], 1);
  EXPECT_EQ(ready["micChannel"], -1);
  EXPECT_EQ(ready["tapChannel"], 0);
  ExpectTones(RecordDevice(ready, {0}), 0, {440}, {1000});
  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
}

TEST_P(HelperOnServerTest, ReTapFollowsTheApplicationToItsOtherProcessThenStops) {
  ToneApp microphone = Microphone();
  ToneApp first = Play({440, "Player one", "org.example.Multi", "", ""});
  auto helper = StartHelper();
  ASSERT_FALSE(helper->listUntil([&](const json& i) { return MsAgo(i, first.pid()) >= 0; },
                                 kChangeTime)
                   .is_null());
  helper->send(R"({"cmd":"start","bundleId":"org.example.Multi"})");
  json ready = helper->waitForEvent("ready");
  // A host keeps its recorder open across the helper's events.
  std::unique_ptr<LiveRecorder> host = OpenDevice(ready);
  ExpectTonesSettle(*host, {{1, {440}, {880, 1000}}});

  ToneApp second = Play({880, "Player two", "org.example.Multi", "", ""});
  ASSERT_FALSE(helper->listUntil([&](const json& i) { return MsAgo(i, second.pid()) >= 0; },
                                 kChangeTime)
                   .is_null());
  first.Quit();
  EXPECT_EQ(helper->waitForEvent("source_lost")["bundleId"], "org.example.Multi");
  json again = helper->waitForEvent("ready");
  EXPECT_EQ(again["deviceUID"], ready["deviceUID"]);
  EXPECT_EQ(again["channels"], ready["channels"]);
  // The device stayed: the recorder opened before the re-tap hears the new process.
  ExpectTonesSettle(*host, {{1, {880}, {440, 1000}}, {0, {1000}, {880}}});

  // No other process of the application: the capture stops and nothing of it is left; the
  // recorder is ended with the device, not moved to another input.
  second.Quit();
  EXPECT_EQ(helper->waitForEvent("source_lost")["bundleId"], "org.example.Multi");
  EXPECT_EQ(helper->waitForEvent("error")["code"], "no_producing_process");
  EXPECT_TRUE(host->Ended(Clock::now() + kChangeTime)) << "the recorder outlived the device";
  host.reset();
  ExpectNothingOf(helper->pid(), /*helperStillRuns=*/true);
  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
}

// The host's view of the device: labelled with the helper's channel, the microphone mixed to
// one channel and the tap the mean of the application's channels, every stream of it at its
// own level (whole, not chopped), with the recorder ended by "stop".
TEST_P(HelperOnServerTest, TheDeviceCarriesMicrophoneAndApplicationAtTheirOwnLevels) {
  // A stereo microphone: the device still has two channels.
  {
    PulseControl control(server_->address(), Clock::now() + kChangeTime);
    control.LoadModule("module-null-sink",
                       "sink_name=stereo_mic_feed channels=2 rate=48000 "
                       "sink_properties=\"device.description='Stereo microphone feed'\"");
    control.LoadModule("module-remap-source",
                       "source_name=stereo_mic master=stereo_mic_feed.monitor channels=2 "
                       "source_properties=\"device.description='Stereo microphone'\"");
  }
  ToneApp microphone = Play({1000, "Microphone", "org.example.Microphone", "", "stereo_mic_feed", 2});
  SetDefaultSource("stereo_mic");
  ToneApp browser = Play({440, "Browser", "org.example.Browser", "", "", 2, 660});
  auto helper = StartHelper({{"QUILLBEAM_AUDIOTAP_CHANNEL", "beta"}});
  ASSERT_FALSE(helper->listUntil([&](const json& i) { return MsAgo(i, browser.pid()) >= 0; },
                                 kChangeTime)
                   .is_null());
  helper->send(R"({"cmd":"start","bundleId":"org.example.Browser"})");
  json ready = helper->waitForEvent("ready");
  EXPECT_EQ(ready["deviceUID"], std::string(kDeviceUid) + ".beta");
  EXPECT_EQ(ready["deviceName"], "QuillBeam Audio (beta)");
  EXPECT_EQ(ready["channels"], 2);
  EXPECT_EQ(ready["micChannel"], 0);
  EXPECT_EQ(ready["tapChannel"], 1);
  EXPECT_EQ(PulseControl(server_->address(), Clock::now() + kChangeTime)
                .ReadInventory()
                .descriptions[ready["deviceUID"].get<std::string>()],
            "QuillBeam Audio (beta)");

  std::unique_ptr<LiveRecorder> host = OpenDevice(ready);
  // Every tone plays at 0.3 on every channel: on the device each is within 0.5 dB of that, and
  // nothing else leaks in. A loaded server may drop a piece of any stream, so stretches are
  // recorded until one shows the levels (on PipeWire, natively routed, as on PulseAudio).
  ExpectLevelsSettle(*host, {{0, 1000}, {1, 440}, {1, 660}},
                     {{0, {1000}, {440, 660}}, {1, {440, 660}, {1000}}});

  helper->send(R"({"cmd":"stop"})");
  EXPECT_EQ(helper->waitForEvent("stopped")["type"], "stopped");
  EXPECT_TRUE(host->Ended(Clock::now() + kChangeTime)) << "the recorder outlived the device";
  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
}

// A microphone of many channels, or of channels without a position (a pro-audio interface),
// is mixed down into channel 0; the global tap beside it carries the applications at their own
// level (the mean of a stereo application's channels).
TEST_P(HelperOnServerTest, AnyMicrophoneIsMixedDownBesideTheGlobalTapAtItsLevel) {
  const std::string eight = "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right";
  struct Mic {
    std::string name;
    std::uint32_t channels;
    std::string map;  // the source's own; the server's default when empty
  } mics[] = {
      {"seven_mic", 7, ""},
      {"eight_aux_mic", 8, "aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7"},
  };
  ToneApp app = Play({440, "Player", "org.example.Player", "", "", 2});
  auto helper = StartHelper();
  for (const Mic& mic : mics) {
    SCOPED_TRACE(mic.name);
    const std::string feed = mic.name + "_feed";
    const std::string channels = " channels=" + std::to_string(mic.channels);
    {
      PulseControl control(server_->address(), Clock::now() + kChangeTime);
      control.LoadModule("module-null-sink", "sink_name=" + feed + " rate=48000" + channels +
                                                 (mic.map.empty() ? "" : " channel_map=" + eight));
      control.LoadModule("module-remap-source",
                         "source_name=" + mic.name + " master=" + feed + ".monitor" + channels +
                             (mic.map.empty() ? "" : " channel_map=" + mic.map + " master_channel_map=" + eight));
    }
    ToneApp voice = Play({1000, "Microphone", "org.example.Microphone", "", feed});
    SetDefaultSource(mic.name);
    helper->send(R"({"cmd":"start","global":true})");
    json ready = helper->waitForEvent("ready");
    EXPECT_EQ(ready["micIncluded"], true) << helper->stderrText();
    EXPECT_EQ(ready["channels"], 2);
    std::unique_ptr<LiveRecorder> host = OpenDevice(ready);
    ExpectLevelsSettle(*host, {{1, 440}}, {{0, {1000}, {440}}, {1, {440}, {1000}}});
    helper->send(R"({"cmd":"stop"})");
    EXPECT_EQ(helper->waitForEvent("stopped")["type"], "stopped");
  }
  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
  ExpectNothingOf(helper->pid());
}

// Without a microphone the device is the one source that is not a monitor, which the server
// would make the default input: every application that records would record the device.
TEST_P(HelperOnServerTest, TheDeviceNeverBecomesTheDefaultInput) {
  if (GetParam() == SoundServer::Kind::kPipeWire)
    GTEST_SKIP() << "WirePlumber chooses a new default on its own time, after the device is built";
  server_ = std::make_unique<SoundServer>(GetParam(), /*withMicrophone=*/false);
  ToneApp app = Play({440, "Player", "org.example.Player", "", ""});
  const std::string before = PulseControl(server_->address(), Clock::now() + kChangeTime).ReadDefaults().source;
  auto helper = StartCapturing("org.example.Player", app);
  EXPECT_EQ(PulseControl(server_->address(), Clock::now() + kChangeTime).ReadDefaults().source, before);
  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
}

TEST_P(HelperOnServerTest, EveryEndingLeavesNothingAndTheSweepTakesWhatAKillLeft) {
  ToneApp app = Play({440, "Player", "org.example.Player", "", ""});
  struct Ending {
    const char* name;
    void (*end)(HelperProcess&);
  } endings[] = {
      {"stop, then end of input", [](HelperProcess& h) { h.send(R"({"cmd":"stop"})"); }},
      {"end of input", [](HelperProcess& h) { h.closeStdin(); }},
      {"SIGTERM", [](HelperProcess& h) { ::kill(h.pid(), SIGTERM); }},
      {"SIGINT", [](HelperProcess& h) { ::kill(h.pid(), SIGINT); }},
      {"broken pipe", [](HelperProcess& h) { h.closeStdout(); h.send(R"({"cmd":"ping"})"); }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto helper = StartCapturing("org.example.Player", app);
    ending.end(*helper);
    if (std::string(ending.name).rfind("stop", 0) == 0) {
      EXPECT_EQ(helper->waitForEvent("stopped")["type"], "stopped");
      ExpectNothingOf(helper->pid(), /*helperStillRuns=*/true);
      helper->closeStdin();
    }
    EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
    ExpectNothingOf(helper->pid());
  }

  // SIGKILL leaves the device behind on PulseAudio, as a platform aggregate stays; the next
  // helper's sweep takes it before "hello". PipeWire removes what the helper made with its
  // connection.
  auto killed = StartCapturing("org.example.Player", app);
  ::kill(killed->pid(), SIGKILL);
  killed->waitExit();
  if (GetParam() == SoundServer::Kind::kPipeWire) {
    ExpectNothingOf(killed->pid());
    return;
  }
  EXPECT_TRUE(DeviceOnServer()) << "nothing outlived the killed helper";
  auto next = StartHelper();
  EXPECT_FALSE(DeviceOnServer()) << next->stderrText();
  EXPECT_NE(next->stderrText().find("sweep: unloaded the modules of a device an earlier run left"), std::string::npos)
      << next->stderrText();
  ASSERT_FALSE(next->listUntil([&](const json& i) { return MsAgo(i, app.pid()) >= 0; }, kChangeTime)
                   .is_null());
  next->send(R"({"cmd":"start","bundleId":"org.example.Player"})");
  EXPECT_EQ(next->waitForEvent("ready")["deviceUID"], kDeviceUid);
  next->closeStdin();
  EXPECT_EQ(next->waitExit(), 0) << next->stderrText();
  ExpectNothingOf(next->pid());
}

// The server goes away under a capture and comes back: the helper neither hangs nor ends,
// reports the loss, reads the server again once it is back, and builds a working device.
TEST_P(HelperOnServerTest, ServerGoesAwayAndComesBackDuringACapture) {
  auto helper = [&] {
    ToneApp app = Play({440, "Player", "org.example.Player", "", ""});
    return StartCapturing("org.example.Player", app);
  }();
  server_->Stop();
  json lost = helper->waitForEvent("error");
  EXPECT_EQ(lost["code"], "capture_lost") << lost.dump();
  helper->send(R"({"cmd":"ping"})");
  EXPECT_EQ(helper->waitForEvent("pong")["type"], "pong");

  server_->Start();
  ToneApp microphone = Microphone();
  ToneApp again = Play({660, "Player", "org.example.Player", "", ""});
  ASSERT_FALSE(helper->listUntil([&](const json& i) { return MsAgo(i, again.pid()) >= 0; },
                                 kChangeTime)
                   .is_null());
  helper->send(R"({"cmd":"start","bundleId":"org.example.Player"})");
  json ready = helper->waitForEvent("ready");
  ExpectTones(RecordDevice(ready, {0, 1}), 1, {660}, {1000});
  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
  ExpectNothingOf(helper->pid());
}

// Sandboxed applications all claim the same pid inside their sandboxes (Flatpak's 2): two of
// them are two processes, each listed under that pid, and a tap of one carries only its sound.
TEST_P(HelperOnServerTest, SandboxedApplicationsClaimingOnePidStayApart) {
  constexpr int kSandboxPid = 2;
  ToneApp microphone = Microphone();
  ToneApp first = Play({440, "First", "org.example.First", "", "", 1, 0, kSandboxPid});
  ToneApp second = Play({660, "Second", "org.example.Second", "", "", 1, 0, kSandboxPid});
  auto helper = StartHelper();
  auto bundleOf = [](const json& items, const std::string& bundle) -> const json* {
    for (const json& item : items)
      if (item["bundleId"] == bundle) return &item;
    return nullptr;
  };
  json items = helper->listUntil(
      [&](const json& i) { return bundleOf(i, "org.example.First") && bundleOf(i, "org.example.Second"); },
      kChangeTime);
  ASSERT_FALSE(items.is_null()) << helper->stderrText();
  const json& firstItem = *bundleOf(items, "org.example.First");
  const json& secondItem = *bundleOf(items, "org.example.Second");
  EXPECT_EQ(firstItem["pid"], kSandboxPid);
  EXPECT_EQ(secondItem["pid"], kSandboxPid);
  EXPECT_NE(firstItem["objectId"], secondItem["objectId"]);

  helper->send(R"({"cmd":"start","bundleId":"org.example.First"})");
  json ready = helper->waitForEvent("ready");
  // In half-second stretches: a piece a busy server drops splatters into every tone, while a
  // tap that took both applications never holds.
  auto recorder = OpenDevice(ready);
  ExpectTonesSettle(*recorder, {{1, {440}, {660, 1000}}});
  recorder.reset();
  helper->closeStdin();
  EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
  ExpectNothingOf(helper->pid());
}

// The server drops the helper's connection under a capture, or what speaks the protocol
// restarts (on PipeWire, pipewire-pulse alone): a server keeps the modules of a client it
// dropped, so the device outlives the connection, and the ending that follows (or the poll
// that finds the capture lost first) removes it on a new one.
TEST_P(HelperOnServerTest, ADroppedConnectionLeavesNothingAfterTheEnding) {
  ToneApp app = Play({440, "Player", "org.example.Player", "", ""});
  struct Case {
    const char* name;
    bool restart;  // else the server drops the helper's client
    bool sigterm;  // else "stop", then end of input
  } cases[] = {
      {"kill-client, then stop", false, false},
      {"kill-client, then SIGTERM", false, true},
      {"protocol server restarts, then stop", true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto helper = StartCapturing("org.example.Player", app);
    if (test.restart) {
      server_->RestartProtocolServer();
    } else {
      PulseControl control(server_->address(), Clock::now() + kChangeTime);
      PulseControl::Inventory now = control.ReadInventory();
      int killed = 0;
      for (const auto& [client, pid] : now.clientPids)
        if (pid == std::to_string(helper->pid())) control.KillClient(client), ++killed;
      ASSERT_GT(killed, 0) << "the helper has no client on the server";
    }
    if (test.sigterm) {
      ::kill(helper->pid(), SIGTERM);
    } else {
      helper->send(R"({"cmd":"stop"})");
      EXPECT_EQ(helper->waitForEvent("stopped")["type"], "stopped");
      ExpectNothingOf(helper->pid(), /*helperStillRuns=*/true);
      helper->closeStdin();
    }
    EXPECT_EQ(helper->waitExit(), 0) << helper->stderrText();
    ExpectNothingOf(helper->pid());
  }
}

// A hung server (every process stopped) does not hold the helper's exit: SIGTERM ends it in a
// bounded time, and the next start sweeps what it could not remove.
TEST_P(HelperOnServerTest, SigtermEndsTheHelperPromptlyWhileTheServerHangs) {
  ToneApp app = Play({440, "Player", "org.example.Player", "", ""});
  auto helper = StartCapturing("org.example.Player", app);
  server_->Freeze();
  const auto sent = Clock::now();
  ::kill(helper->pid(), SIGTERM);
  const int status = helper->waitExit();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  server_->Thaw();
  std::printf("[ measured ] %s: SIGTERM to exit with the server stopped: %lld ms\n",
              SoundServer::KindName(GetParam()).c_str(), static_cast<long long>(took.count()));
  RecordProperty("sigterm_exit_ms", static_cast<int>(took.count()));
  EXPECT_EQ(status, 0) << helper->stderrText();
  // Generous against a loaded machine, and well short of a full round's deadline (5 s).
  EXPECT_LT(took, std::chrono::milliseconds(4000)) << helper->stderrText();

  auto next = StartHelper();
  EXPECT_FALSE(DeviceOnServer()) << next->stderrText();
  next->closeStdin();
  EXPECT_EQ(next->waitExit(), 0) << next->stderrText();
  ExpectNothingOf(helper->pid());
  ExpectNothingOf(next->pid());
}

// Connections the server has not accepted yet, made without a word of its protocol: while the
// server is stopped they fill its accept queue, and a connection after them is refused.
class AcceptQueueFiller {
 public:
  explicit AcceptQueueFiller(const std::string& address) {
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = address.substr(address.find(':') + 1);
    path.copy(to.sun_path, sizeof to.sun_path - 1);
    for (int i = 0; i < 4096; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        fds_.push_back(fd);
        continue;
      }
      full_ = errno == EAGAIN;
      ::close(fd);
      break;
    }
  }
  ~AcceptQueueFiller() {
    for (int fd : fds_) ::close(fd);
  }
  AcceptQueueFiller(const AcceptQueueFiller&) = delete;
  AcceptQueueFiller& operator=(const AcceptQueueFiller&) = delete;

  bool full() const { return full_; }  // a further connection was refused
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  bool full_ = false;
};

// A server whose accept queue is full refuses a connection though it is up (many programs
// starting in the same instant, as a session begins): the helper starting then tries again a
// little later, rather than telling its host that there is no sound server. The helper speaks
// the PulseAudio protocol here on both servers (PipeWire's own socket is not named), whose
// servers keep short queues: PulseAudio's takes 6 waiting connections, pipewire-pulse's 33.
TEST_P(HelperOnServerTest, ARefusedConnectionIsTriedAgain) {
  server_->Freeze();
  AcceptQueueFiller queue(server_->address());
  if (!queue.full()) {
    server_->Thaw();
    GTEST_FAIL() << "the server's accept queue took " << queue.size() << " connections and no end";
  }
  std::printf("[ measured ] %s: accept queue filled by %zu connections\n",
              SoundServer::KindName(GetParam()).c_str(), queue.size());
  HelperProcess::Env env = server_->ClientEnvironment();
  env.erase("PIPEWIRE_REMOTE");
  env["TZ"] = "UTC";
  HelperProcess helper(env);
  const bool refused = helper.waitForLog("the sound server refused the connection; trying again");
  server_->Thaw();
  ASSERT_TRUE(refused) << helper.stderrText();
  json hello = helper.waitForEvent("hello");
  EXPECT_EQ(hello["supported"], true) << hello.dump() << "\n" << helper.stderrText();
  helper.send(R"({"cmd":"list"})");
  helper.waitForEvent("sources");
  helper.closeStdin();
  EXPECT_EQ(helper.waitExit(), 0) << helper.stderrText();
}

// A global capture records the desktop's default output: switched to another output, the tap
// follows it; that output unplugged, the tap follows the one the server falls back to. The
// recording goes on through both with no event, and nothing of it is left after it.
TEST_P(HelperOnServerTest, AGlobalTapFollowsTheDefaultOutputAsItIsSwitchedAndUnplugged) {
  const std::uint32_t headset = PulseControl(server_->address(), Clock::now() + kChangeTime)
                                    .LoadModule("module-null-sink", "sink_name=headset rate=48000");
  ToneApp microphone = Microphone();
  ToneApp speakerPlayer = Play({440, "Speaker player", "org.example.Speaker", "", "speaker"});
  std::optional<ToneApp> headsetPlayer;
  headsetPlayer.emplace(server_->ClientEnvironment(),
                        audiotap::testing::ToneAppOptions{660, "Headset player", "org.example.Headset", "", "headset"});
  auto helper = StartHelper();
  helper->send(R"({"cmd":"start","global":true})");
  json ready = helper->waitForEvent("ready");
  std::unique_ptr<LiveRecorder> host = OpenDevice(ready);
  ExpectTonesSettle(*host, {{0, {1000}, {440, 660}}, {1, {440}, {660, 1000}}});

  // The server may move the speaker's player along with the default (PulseAudio does): what
  // tells the tap followed is the headset's own player, heard with the microphone kept apart.
  SetDefaultSink("headset");
  ExpectTonesSettle(*host, {{0, {1000}, {440, 660}}, {1, {660}, {1000}}});

  // Its player goes first: the server would move it to the speaker, where the tap would hear
  // it. The speaker's player, wherever it was moved, plays on the speaker again.
  headsetPlayer->Quit();
  Unplug(headset);
  ExpectTonesSettle(*host, {{0, {1000}, {440, 660}}, {1, {440}, {660, 1000}}});
  if (GetParam() == SoundServer::Kind::kPulseAudio) {  // the libpulse backend logs each move
    EXPECT_NE(helper->stderrText().find("follows the default output"), std::string::npos)
        << helper->stderrText();
  }

  StopWithNoErrorAndExpectNothingLeft(*helper);
}

// The microphone channel follows the desktop's default microphone: unplugged, the one the
// server falls back to takes its place; with none left the channel is silent and the tap goes
// on; one plugged in and chosen feeds it. Each change is a "ready" with the device's new state.
TEST_P(HelperOnServerTest, TheMicrophoneChannelFollowsTheDefaultMicrophoneAsMicrophonesComeAndGo) {
  server_ = std::make_unique<SoundServer>(GetParam(), /*withMicrophone=*/false);
  const std::uint32_t headsetMic = PlugMicrophone("headset_mic");
  const std::uint32_t webcamMic = PlugMicrophone("webcam_mic");
  ToneApp headsetVoice = Play({1000, "Headset voice", "org.example.HeadsetVoice", "", "headset_mic_feed"});
  ToneApp webcamVoice = Play({1500, "Webcam voice", "org.example.WebcamVoice", "", "webcam_mic_feed"});
  ToneApp app = Play({440, "Player", "org.example.Player", "", "speaker"});
  SetDefaultSource("headset_mic");
  auto helper = StartHelper();
  helper->send(R"({"cmd":"start","global":true})");
  json ready = helper->waitForEvent("ready");
  ASSERT_EQ(ready["micIncluded"], true) << helper->stderrText();
  std::unique_ptr<LiveRecorder> host = OpenDevice(ready);
  ExpectTonesSettle(*host, {{0, {1000}, {1500, 440}}, {1, {440}, {1000, 1500}}});

  auto expectReady = [&](bool micIncluded) {
    json changed = helper->waitForEvent("ready");
    EXPECT_EQ(changed["deviceUID"], ready["deviceUID"]);
    EXPECT_EQ(changed["channels"], 2);
    EXPECT_EQ(changed["tapChannel"], 1);
    EXPECT_EQ(changed["micIncluded"], micIncluded) << changed.dump() << "\n" << helper->stderrText();
    EXPECT_EQ(changed["micChannel"], micIncluded ? 0 : -1) << changed.dump();
  };
  Unplug(headsetMic);
  expectReady(true);
  ExpectTonesSettle(*host, {{0, {1500}, {1000, 440}}, {1, {440}, {1000, 1500}}});

  Unplug(webcamMic);
  expectReady(false);
  ExpectTonesSettle(*host, {{1, {440}, {1000, 1500}}});
  Recording silent = host->Settled({1}, std::chrono::milliseconds(500), Clock::now() + kChangeTime);
  for (double tone : {1000.0, 1500.0, 440.0})
    EXPECT_LT(ToneAmplitude(silent.Channel(0), silent.rate, tone), 0.002) << tone << " Hz on channel 0";

  PlugMicrophone("laptop_mic");
  ToneApp laptopVoice = Play({1250, "Laptop voice", "org.example.LaptopVoice", "", "laptop_mic_feed"});
  SetDefaultSource("laptop_mic");
  expectReady(true);
  ExpectTonesSettle(*host, {{0, {1250}, {1000, 1500, 440}}, {1, {440}, {1250}}});

  StopWithNoErrorAndExpectNothingLeft(*helper);
}

INSTANTIATE_TEST_SUITE_P(BothServers, HelperOnServerTest,
                         ::testing::Values(SoundServer::Kind::kPulseAudio,
                                           SoundServer::Kind::kPipeWire),
                         [](const auto& kind) { return SoundServer::KindName(kind.param); });

// With no server answering, "hello" says unsupported, names the address tried and the error,
// and the helper ends with status 0 without reading a command. It does so at once: a refusal
// from a socket with no server behind it is not tried again.
TEST(HelperWithoutServerTest, HelloIsUnsupportedWithTheAddressAndTheError) {
  std::string runtime = ::testing::TempDir() + "helper-no-server";
  std::filesystem::create_directories(runtime);
  // The socket file a server that crashed leaves behind.
  const std::string stale = runtime + "/stale";
  std::filesystem::remove(stale);  // a run that was killed leaves its own behind
  {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    stale.copy(at.sun_path, sizeof at.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << stale;
    ::close(fd);
  }
  struct Case {
    const char* name;
    HelperProcess::Env env;
    std::string address;
  } cases[] = {
      {"PULSE_SERVER", {{"PULSE_SERVER", "unix:" + runtime + "/elsewhere"}}, "unix:" + runtime + "/elsewhere"},
      {"session socket", {{"XDG_RUNTIME_DIR", runtime}}, "unix:" + runtime + "/pulse/native"},
      {"a socket with no server behind it", {{"PULSE_SERVER", "unix:" + stale}}, "unix:" + stale},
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
    EXPECT_EQ(helper.stderrText().find("trying again"), std::string::npos) << helper.stderrText();
  }
  std::filesystem::remove_all(runtime);
}

}  // namespace
