// The sound-server audio system in process, against private PulseAudio and PipeWire servers
// and real test applications.
#include "pulse/sound_server_system.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <functional>
#include <optional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "pulse/testing/pulse_control.h"
#include "pulse/testing/recorder.h"
#include "pulse/testing/sound_server.h"
#include "pulse/testing/tone_app.h"

namespace audiotap::pulse {
namespace {

using testing::SoundServer;
using testing::ToneApp;
using Clock = std::chrono::steady_clock;

// Under load a server may take seconds to show a change; nothing here waits longer than needed.
constexpr std::chrono::seconds kChangeTime{30};

const ProcessInfo* FindPid(const std::vector<ProcessInfo>& processes, pid_t pid) {
  for (const ProcessInfo& process : processes)
    if (process.pid == pid) return &process;
  return nullptr;
}

std::string Describe(const ProcessList& list) {
  std::string text = list.status.ok ? "" : "failed: " + list.status.detail;
  for (const ProcessInfo& p : list.processes)
    text += " [" + std::to_string(p.object) + " pid " + std::to_string(p.pid.value_or(-1)) + " " +
            p.bundleId.value_or("-") + (p.producingOutput ? " playing]" : " silent]");
  return text;
}

class SoundServerSystemTest : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<SoundServer>(GetParam());
    system_ = std::make_unique<SoundServerSystem>(SoundServerSystem::Options{server_->address()});
  }

  // Reads the processes until `accept` holds for them; fails the test at the deadline.
  std::vector<ProcessInfo> ListUntil(
      const std::function<bool(const std::vector<ProcessInfo>&)>& accept) {
    auto deadline = Clock::now() + kChangeTime;
    ProcessList list;
    while (Clock::now() < deadline) {
      list = system_->ListProcesses();
      if (list.status.ok && accept(list.processes)) return list.processes;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "processes never matched; last read:" << Describe(list);
    return list.processes;
  }

  ToneApp Play(testing::ToneAppOptions options) {
    return ToneApp(server_->ClientEnvironment(), options);
  }

  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<SoundServerSystem> system_;
};

TEST_P(SoundServerSystemTest, FollowsApplicationsAsTheyStartCorkUncorkAndQuit) {
  ASSERT_TRUE(system_->CheckSupport().supported);
  ToneApp named = Play({440, "Named player", "org.example.Named", "named-player", ""});
  ToneApp plain = Play({660, "Plain player", "", "plain-player", ""});

  auto both = ListUntil([&](const auto& processes) {
    const ProcessInfo* a = FindPid(processes, named.pid());
    const ProcessInfo* b = FindPid(processes, plain.pid());
    return a && b && a->producingOutput && b->producingOutput;
  });
  const ProcessInfo namedSeen = *FindPid(both, named.pid());
  const ProcessInfo plainSeen = *FindPid(both, plain.pid());
  EXPECT_EQ(namedSeen.bundleId, "org.example.Named");
  EXPECT_EQ(plainSeen.bundleId, "plain-player");
  EXPECT_NE(namedSeen.object, plainSeen.object);
  TapResult lookup = system_->ProcessForPid(named.pid());
  EXPECT_TRUE(lookup.status.ok);
  EXPECT_EQ(lookup.tap, namedSeen.object);

  named.Cork();
  ListUntil([&](const auto& processes) {
    const ProcessInfo* a = FindPid(processes, named.pid());
    const ProcessInfo* b = FindPid(processes, plain.pid());
    return a && b && !a->producingOutput && b->producingOutput && a->object == namedSeen.object;
  });
  named.Uncork();
  ListUntil([&](const auto& processes) {
    const ProcessInfo* a = FindPid(processes, named.pid());
    return a && a->producingOutput && a->object == namedSeen.object;
  });

  pid_t gone = named.pid();
  named.Quit();
  ListUntil([&](const auto& processes) {
    const ProcessInfo* b = FindPid(processes, plain.pid());
    return !FindPid(processes, gone) && b && b->object == plainSeen.object;
  });
  lookup = system_->ProcessForPid(gone);
  EXPECT_TRUE(lookup.status.ok);
  EXPECT_EQ(lookup.tap, 0u);

  // The application starts again: a new process object, never an id seen before.
  ToneApp again = Play({440, "Named player", "org.example.Named", "", ""});
  auto later = ListUntil([&](const auto& processes) { return FindPid(processes, again.pid()); });
  ObjectId newObject = FindPid(later, again.pid())->object;
  EXPECT_NE(newObject, namedSeen.object);
  EXPECT_NE(newObject, plainSeen.object);
}

TEST_P(SoundServerSystemTest, OwnConnectionIsNeverAProcess) {
  ToneApp app = Play({440, "Player", "org.example.Player", "", ""});
  auto processes = ListUntil([&](const auto& list) { return FindPid(list, app.pid()); });
  EXPECT_FALSE(FindPid(processes, ::getpid())) << "the reader's own connection was listed";

  // Another connection of this same process is somebody else's client, and is listed.
  testing::PulseControl other(server_->address(), Clock::now() + kChangeTime);
  ListUntil([&](const auto& list) { return FindPid(list, ::getpid()) != nullptr; });
}

// A tap of an application with more playback streams than a tap records takes that many, the
// oldest, and no more as the polls go on: a monitor stream for each of hundreds keeps a server
// from answering in time.
TEST_P(SoundServerSystemTest, ATapRecordsAtMostSixtyFourStreamsOfOneApplication) {
  ToneApp many = Play({440, "Many", "org.example.Many", "", "", 1, 0, 0, 80});
  // pipewire-pulse sets streams up one by one, slowly on a busy machine: it may have taken
  // fewer than the limit in the time a player gets, and the tap then records every one.
  if (GetParam() == SoundServer::Kind::kPulseAudio) {
    ASSERT_EQ(many.streams(), 80);
  }
  const int expected = std::min(many.streams(), 64);
  if (expected < 64) std::cout << "the server took only " << many.streams() << " streams" << std::endl;
  auto processes = ListUntil([&](const auto& list) { return FindPid(list, many.pid()); });
  ASSERT_TRUE(FindPid(processes, many.pid()));
  TapResult tap = system_->CreateTap({false, {FindPid(processes, many.pid())->object}, "tap"});
  ASSERT_TRUE(tap.status.ok) << tap.status.detail;
  // The tap's monitor streams belong to this process's connection (the reader's).
  testing::PulseControl control(server_->address(), Clock::now() + kChangeTime);
  int recorded = 0;
  for (auto deadline = Clock::now() + kChangeTime; Clock::now() < deadline && recorded != expected;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    recorded = control.ReadInventory().StreamsOf(::getpid());
  EXPECT_EQ(recorded, expected);
  // A server busy with that many monitor streams may not answer a read in time on a loaded
  // machine: such a poll takes up nothing, and the next one is made.
  int polls = 0;
  std::string failed;
  for (auto deadline = Clock::now() + kChangeTime; polls < 5 && Clock::now() < deadline;) {
    ProcessList read = system_->ListProcesses();
    if (!read.status.ok) {
      failed = read.status.detail;
      continue;
    }
    ++polls;
    EXPECT_EQ(control.ReadInventory().StreamsOf(::getpid()), expected) << "poll " << polls << " took up more streams";
  }
  EXPECT_EQ(polls, 5) << "the reads failed: " << failed;
}

TEST_P(SoundServerSystemTest, DefaultInputIsTheDefaultSourceUnlessItIsAMonitor) {
  InputDeviceInfo mic = system_->DefaultInputDevice();
  ASSERT_TRUE(mic.status.ok) << mic.status.detail;
  EXPECT_NE(mic.device, 0u);
  EXPECT_EQ(mic.uid, "virtual_mic");
  EXPECT_EQ(mic.name, "Virtual Microphone");
  EXPECT_EQ(system_->DefaultInputDevice().device, mic.device);  // the same device, the same id

  DeviceList found = system_->DevicesWithUid("virtual_mic");
  ASSERT_TRUE(found.status.ok);
  EXPECT_EQ(found.devices, std::vector<ObjectId>{mic.device});
  for (const char* near : {"VIRTUAL_MIC", "virtual_mic.2", "virtual"}) {
    DeviceList none = system_->DevicesWithUid(near);
    EXPECT_TRUE(none.status.ok);
    EXPECT_TRUE(none.devices.empty()) << near;
  }

  testing::PulseControl control(server_->address(), Clock::now() + kChangeTime);
  control.SetDefaultSource("speaker.monitor");
  auto deadline = Clock::now() + kChangeTime;
  InputDeviceInfo monitor;
  do {
    monitor = system_->DefaultInputDevice();
  } while (monitor.device != 0 && Clock::now() < deadline);
  EXPECT_TRUE(monitor.status.ok);
  EXPECT_EQ(monitor.device, 0u) << "a sink's monitor was taken for a microphone";
  EXPECT_FALSE(monitor.uid);
}

TEST_P(SoundServerSystemTest, ReadsFailWhenTheServerIsGone) {
  ASSERT_TRUE(system_->ListProcesses().status.ok);
  std::string address = server_->address();
  server_->Stop();

  ProcessList list = system_->ListProcesses();
  EXPECT_FALSE(list.status.ok);
  EXPECT_FALSE(system_->DefaultInputDevice().status.ok);
  AudioSystem::Support support = system_->CheckSupport();
  EXPECT_FALSE(support.supported);
  EXPECT_NE(support.reason.find(address), std::string::npos) << support.reason;
}

// What the sweep takes is exactly what carries the device's mark; a source of that name
// that is not the helper's own survives it and makes the build a UID conflict.
TEST_P(SoundServerSystemTest, SweepTakesExactlyTheMarkedModulesAndAForeignNameConflicts) {
  const std::string uid = "com.example.device";
  testing::PulseControl control(server_->address(), Clock::now() + kChangeTime);
  control.LoadModule("module-null-sink", "sink_name=left.behind sink_properties=\"" +
                                             std::string("quillbeam.audiotap.device=") + uid + "\"");
  for (const char* near : {".beta", "X"})
    control.LoadModule("module-null-sink", "sink_name=near" + std::string(near) +
                                               " sink_properties=\"quillbeam.audiotap.device=" +
                                               uid + near + "\"");
  auto marked = [&](const std::string& text) {
    int count = 0;
    for (const std::string& argument : control.ReadInventory().moduleArguments)
      if (argument.find(text) != std::string::npos) ++count;
    return count;
  };

  DeviceList leftovers = system_->DevicesWithUid(uid);
  ASSERT_TRUE(leftovers.status.ok) << leftovers.status.detail;
  ASSERT_EQ(leftovers.devices.size(), 1u);
  EXPECT_TRUE(system_->DestroyAggregate(leftovers.devices[0]).ok);
  EXPECT_EQ(marked("sink_name=left.behind"), 0) << "the leftover survived the sweep";
  EXPECT_EQ(marked("sink_name=near"), 2) << "the sweep took another UID's module";

  control.LoadModule("module-remap-source", "source_name=" + uid + " master=speaker.monitor");
  // pipewire-pulse answers the load before the source is among those it lists.
  DeviceList foreign = system_->DevicesWithUid(uid);
  for (auto deadline = Clock::now() + kChangeTime;
       foreign.devices.empty() && Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    foreign = system_->DevicesWithUid(uid);
  ASSERT_EQ(foreign.devices.size(), 1u);
  EXPECT_FALSE(system_->DestroyAggregate(foreign.devices[0]).ok);
  TapResult tap = system_->CreateTap({true, {}, "tap"});
  ASSERT_TRUE(tap.status.ok) << tap.status.detail;
  AggregateResult aggregate =
      system_->CreateAggregate({"QuillBeam Audio", uid, "virtual_mic", *system_->TapUid(tap.tap)});
  EXPECT_FALSE(aggregate.status.ok);
  EXPECT_TRUE(aggregate.status.uidInUse) << aggregate.status.detail;
  // The host hears of it in the server's words: the device it found, not a Core Audio call.
  const std::string message = system_->DeviceUidTaken(aggregate.status, uid);
  EXPECT_EQ(message.rfind("the sound server already has a device named " + uid + " ", 0), 0u)
      << message;
  EXPECT_NE(message.find("the source " + uid + " exists"), std::string::npos) << message;
  EXPECT_EQ(message.find("Audio"), std::string::npos) << message;
  EXPECT_EQ(marked("quillbeam.audiotap.device=" + uid + "\""), 0) << "a failed build left a module";
  EXPECT_TRUE(system_->DestroyTap(tap.tap).ok);
}

// A device's name is text of the caller's choosing: quotes in it must neither break the build
// nor set module arguments of their own.
TEST_P(SoundServerSystemTest, ANameWithQuotesNamesTheDeviceAndSetsNothingElse) {
  const std::string uid = "com.example.quoted";
  testing::PulseControl control(server_->address(), Clock::now() + kChangeTime);
  TapResult tap = system_->CreateTap({true, {}, "tap"});
  ASSERT_TRUE(tap.status.ok) << tap.status.detail;
  const std::string name =
      "Bob's \"Player\" sink_name=evil source_name=evil\\ ' quillbeam.audiotap.device=other";
  AggregateResult aggregate =
      system_->CreateAggregate({name, uid, std::nullopt, *system_->TapUid(tap.tap)});
  ASSERT_TRUE(aggregate.status.ok) << aggregate.status.detail;

  auto has = [](const std::vector<std::string>& names, const std::string& wanted) {
    return std::find(names.begin(), names.end(), wanted) != names.end();
  };
  // pipewire-pulse tells each client of a new node on its own time: the helper's connection
  // has seen the source, the test's own may see it a moment later.
  testing::PulseControl::Inventory inventory = control.ReadInventory();
  for (auto deadline = Clock::now() + kChangeTime;
       !has(inventory.sources, uid) && Clock::now() < deadline;
       inventory = control.ReadInventory())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(has(inventory.sources, uid));
  EXPECT_FALSE(has(inventory.sinks, "evil"));
  EXPECT_FALSE(has(inventory.sources, "evil"));
  EXPECT_EQ(system_->DevicesWithUid("other").devices.size(), 0u);

  EXPECT_TRUE(system_->DestroyAggregate(aggregate.device).ok);
  EXPECT_TRUE(system_->DestroyTap(tap.tap).ok);
}

// What each channel of a recording should carry: every tone of `present` above 0.02, every one
// of `absent` 40 dB below the weakest present one (below 0.002 on a channel meant silent).
struct ChannelTones {
  std::uint32_t channel;
  std::vector<double> present, absent;
};

std::string ToneFaults(const testing::Recording& recording, const std::vector<ChannelTones>& expected) {
  std::string faults;
  for (const ChannelTones& tones : expected) {
    const std::vector<float> samples = recording.Channel(tones.channel);
    double weakest = 0.2;
    for (double tone : tones.present) {
      const double level = testing::ToneAmplitude(samples, recording.rate, tone);
      if (level <= 0.02) faults += " " + std::to_string(tone) + " Hz missing on channel " + std::to_string(tones.channel) + ";";
      weakest = std::min(weakest, level);
    }
    for (double tone : tones.absent)
      if (testing::ToneAmplitude(samples, recording.rate, tone) >= weakest / 100)
        faults += " " + std::to_string(tone) + " Hz on channel " + std::to_string(tones.channel) + ";";
  }
  return faults;
}

// Checks the capture as the helper's poll does, and records half-second stretches until one
// shows the tones as `expected`; the faults of the last stretch otherwise. A check that
// reports the capture lost fails at once.
std::string HeardAfterChecks(SoundServerSystem& system, ObjectId tap, ObjectId device,
                             testing::LiveRecorder& recorder, const std::vector<ChannelTones>& expected) {
  std::vector<std::uint32_t> sounding;
  for (const ChannelTones& tones : expected)
    if (!tones.present.empty()) sounding.push_back(tones.channel);
  std::string faults = "nothing recorded";
  for (auto deadline = Clock::now() + kChangeTime; Clock::now() < deadline;) {
    if (Status health = system.CheckCapture(tap, device); !health.ok) return "capture lost: " + health.detail;
    faults = ToneFaults(recorder.Settled(sounding, std::chrono::milliseconds(500), deadline), expected);
    if (faults.empty()) return "";
  }
  return faults;
}

// The libpulse backend follows the desktop on both servers: a global tap moves to the default
// output as the user switches it and unplugs it, and the microphone channel takes whichever
// microphone it is given (one only the helper can mix down too) or none. A microphone unplugged
// under it ends its loopback, which neither loses the capture nor trips up the removal.
TEST_P(SoundServerSystemTest, ACaptureFollowsTheDefaultOutputAndChangesMicrophones) {
  const std::string uid = "com.example.following";
  testing::PulseControl control(server_->address(), Clock::now() + kChangeTime);
  const std::uint32_t headset = control.LoadModule("module-null-sink", "sink_name=headset rate=48000");
  control.LoadModule("module-null-sink", "sink_name=usb_feed channels=2 rate=48000");
  const std::uint32_t usbMic =
      control.LoadModule("module-remap-source", "source_name=usb_mic master=usb_feed.monitor channels=2");
  control.LoadModule("module-null-sink", "sink_name=aux_feed channels=2 rate=48000");
  control.LoadModule("module-remap-source",
                     "source_name=aux_mic master=aux_feed.monitor channels=2 channel_map=aux0,aux1 "
                     "master_channel_map=front-left,front-right");
  ToneApp voice = Play({1000, "Voice", "org.example.Voice", "", "mic_feed"});
  ToneApp usbVoice = Play({1500, "USB voice", "org.example.UsbVoice", "", "usb_feed", 2});
  ToneApp auxVoice = Play({1250, "Aux voice", "org.example.AuxVoice", "", "aux_feed", 2});
  ToneApp headsetPlayer = Play({660, "Headset player", "org.example.Headset", "", "headset"});
  ToneApp speakerPlayer = Play({440, "Speaker player", "org.example.Speaker", "", "speaker"});

  EXPECT_TRUE(system_->CanChangeMicrophone());
  TapResult tap = system_->CreateTap({true, {}, "tap"});
  ASSERT_TRUE(tap.status.ok) << tap.status.detail;
  AggregateResult device =
      system_->CreateAggregate({"QuillBeam Audio", uid, "virtual_mic", *system_->TapUid(tap.tap)});
  ASSERT_TRUE(device.status.ok) << device.status.detail;
  testing::LiveRecorder recorder(server_->address(), uid, 48000, 2, /*dontMove=*/true);
  const std::vector<double> voices = {1000, 1500, 1250};
  auto others = [&](double heard) {
    std::vector<double> rest{440, 660};
    for (double tone : voices)
      if (tone != heard) rest.push_back(tone);
    return rest;
  };
  EXPECT_EQ(HeardAfterChecks(*system_, tap.tap, device.device, recorder,
                             {{0, {1000}, others(1000)}, {1, {440}, {660, 1000}}}), "");

  // The server may move the speaker's player along with the default: the headset's own player
  // tells that the tap followed.
  control.SetDefaultSink("headset");
  EXPECT_EQ(HeardAfterChecks(*system_, tap.tap, device.device, recorder,
                             {{0, {1000}, others(1000)}, {1, {660}, {1000}}}), "") << "switched";
  control.UnloadModule(headset);  // its player goes to the speaker with the default
  // WirePlumber chooses no new default among the test's virtual sinks (pipewire-pulse names
  // none): the user does, as a desktop's settings would.
  if (GetParam() == SoundServer::Kind::kPipeWire) control.SetDefaultSink("speaker");
  EXPECT_EQ(HeardAfterChecks(*system_, tap.tap, device.device, recorder,
                             {{0, {1000}, others(1000)}, {1, {440}, {1000}}}), "") << "unplugged";

  struct Change {
    const char* name;
    std::optional<std::string> microphone;
    double heard;  // 0: silent
  } changes[] = {
      {"a stereo microphone", "usb_mic", 1500},
      {"one only the helper mixes down", "aux_mic", 1250},
      {"none", std::nullopt, 0},
      {"the first again", "virtual_mic", 1000},
      {"the stereo one again", "usb_mic", 1500},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    Status changed = system_->ChangeMicrophone(device.device, change.microphone);
    ASSERT_TRUE(changed.ok) << changed.detail;
    std::vector<double> heard;
    if (change.heard != 0) heard.push_back(change.heard);
    EXPECT_EQ(HeardAfterChecks(*system_, tap.tap, device.device, recorder,
                               {{0, heard, others(change.heard)}, {1, {440}, voices}}), "");
  }

  control.UnloadModule(usbMic);
  EXPECT_EQ(HeardAfterChecks(*system_, tap.tap, device.device, recorder,
                             {{0, {}, voices}, {1, {440}, voices}}), "") << "microphone unplugged";
  Status removed = system_->DestroyAggregate(device.device);
  EXPECT_TRUE(removed.ok) << removed.detail;
  for (const std::string& argument : control.ReadInventory().moduleArguments)
    EXPECT_EQ(argument.find("quillbeam.audiotap.device=" + uid), std::string::npos) << argument;
  EXPECT_TRUE(system_->DestroyTap(tap.tap).ok);
  EXPECT_FALSE(system_->ChangeMicrophone(device.device, "virtual_mic").ok) << "a removed device";
}

INSTANTIATE_TEST_SUITE_P(BothServers, SoundServerSystemTest,
                         ::testing::Values(SoundServer::Kind::kPulseAudio,
                                           SoundServer::Kind::kPipeWire),
                         [](const auto& kind) { return SoundServer::KindName(kind.param); });

// Without a server the system is unsupported, and the reason names the address it tried and
// the error, whether the address was given or came from PULSE_SERVER.
TEST(SoundServerAbsentTest, UnsupportedWithTheAddressAndTheError) {
  const std::string nowhere = "unix:" + ::testing::TempDir() + "no-server-here/native";
  struct Case {
    const char* name;
    std::optional<std::string> server;
  } cases[] = {{"given address", nowhere}, {"PULSE_SERVER", std::nullopt}};
  ::setenv("PULSE_SERVER", nowhere.c_str(), 1);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SoundServerSystem system({test.server, std::chrono::seconds(30)});
    AudioSystem::Support support = system.CheckSupport();
    EXPECT_FALSE(support.supported);
    EXPECT_NE(support.reason.find(nowhere), std::string::npos) << support.reason;
    EXPECT_NE(support.reason.find("Connection refused"), std::string::npos) << support.reason;
    EXPECT_FALSE(system.ListProcesses().status.ok);
  }
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace audiotap::pulse
