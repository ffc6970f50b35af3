// The Core Audio adapter over the simulated system, in process: what the capture and monitor
// logic get from each operation, text read whole, and one consistent picture per poll.
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "common/utf8.h"
#include "coreaudio/core_audio_system.h"
#include "sim_file.h"

using nlohmann::json;

namespace audiotap {
namespace {

// `sim` is declared before `system`, so it is set up first and destroyed last, and the adapter
// never exists without it.
class CoreAudioSystemTest : public ::testing::Test {
 protected:
  SimFile sim;
  std::unique_ptr<AudioSystem> system = NewCoreAudioSystem();
};

// The second process has a null pid and no bundle id. It still gets an entry, with nullopt for
// each missing value, so an unreadable property costs neither the entry nor the whole list.
TEST_F(CoreAudioSystemTest, ProcessesWithWhatCouldBeRead) {
  sim.edit([](json& s) {
    s["processes"] = json::array({simProcess(100, 4242, "com.example.player", true),
                                  {{"objectId", 101}, {"pid", nullptr}, {"runningOutput", 0}}});
  });
  ProcessList list = system->ListProcesses();
  ASSERT_TRUE(list.status.ok);
  ASSERT_EQ(list.processes.size(), 2u);
  EXPECT_EQ(list.processes[0].pid, 4242);
  EXPECT_EQ(list.processes[0].bundleId, "com.example.player");
  EXPECT_TRUE(list.processes[0].producingOutput);
  EXPECT_EQ(list.processes[1].pid, std::nullopt);
  EXPECT_EQ(list.processes[1].bundleId, std::nullopt);
  EXPECT_FALSE(list.processes[1].producingOutput);

  sim.edit([](json& s) { s["faults"]["processObjectList"] = "what"; });
  list = system->ListProcesses();
  EXPECT_FALSE(list.status.ok);
  EXPECT_EQ(list.status.detail, "'what' (2003329396)");
  sim.edit([](json& s) {
    s["faults"] = json::object();
    s["processes"] = json::array();
  });
  list = system->ListProcesses();
  EXPECT_TRUE(list.status.ok) << "an empty list is a real list";
  EXPECT_TRUE(list.processes.empty());
}

// A status reads as its number in parentheses, with four characters in front when its bytes form a
// code: 0x6E6F7065 is 'nope' (1852797029), while -10851 and a success, (0), show the number alone.
TEST_F(CoreAudioSystemTest, StatusesReadAsCoreAudioShowsThem) {
  TapResult tap = system->CreateTap({true, {}, "QuillBeam Audio Tap"});
  ASSERT_TRUE(tap.status.ok);
  AggregateResult first = system->CreateAggregate({"QuillBeam Audio", "uid.x", std::nullopt, *system->TapUid(tap.tap)});
  ASSERT_TRUE(first.status.ok);
  AggregateResult clash = system->CreateAggregate({"QuillBeam Audio", "uid.x", std::nullopt, "t"});
  EXPECT_FALSE(clash.status.ok);
  EXPECT_TRUE(clash.status.uidInUse);
  EXPECT_EQ(clash.status.detail, "'nope' (1852797029)");
  sim.edit([](json& s) { s["faults"]["createAggregate"] = -10851; });
  // uid.y is free and the status is not 'nope', so uidInUse stays false: an ordinary failure must
  // not pass for a conflict.
  AggregateResult failed = system->CreateAggregate({"QuillBeam Audio", "uid.y", std::nullopt, "t"});
  EXPECT_FALSE(failed.status.uidInUse);
  EXPECT_EQ(failed.status.detail, "(-10851)");
  DeviceList found = system->DevicesWithUid("uid.x");
  EXPECT_EQ(found.devices, std::vector<ObjectId>{first.device});
  EXPECT_EQ(system->DestroyAggregate(first.device).detail, "(0)");
  EXPECT_EQ(system->DestroyAggregate(first.device).detail, "'!obj' (560947818)");
  EXPECT_EQ(system->DestroyTap(tap.tap).detail, "(0)");

  // A missing third part counts as zero: 13.1 is shown as 13.1.0 and falls short of 14.2.
  sim.edit([](json& s) { s["systemVersion"] = "13.1"; });
  AudioSystem::Support support = system->CheckSupport();
  EXPECT_FALSE(support.supported);
  EXPECT_EQ(support.reason, "Core Audio process taps require macOS 14.2 or later; this system is 13.1.0");
}

// The channels are summed over the buffers, 1 + 1 = 2. Having no default input is a success with
// device 0, not an error.
TEST_F(CoreAudioSystemTest, MicrophoneBringsAllItsBuffersChannels) {
  sim.edit([](json& s) { s["devices"][0]["inputBuffers"] = {1, 1}; });
  InputDeviceInfo input = system->DefaultInputDevice();
  ASSERT_TRUE(input.status.ok);
  EXPECT_EQ(input.device, 40u);
  EXPECT_EQ(input.uid, "BuiltInMicrophoneDevice");
  EXPECT_EQ(input.name, "Built-in Microphone");
  EXPECT_EQ(input.inputChannels, 2u);
  sim.edit([](json& s) { s["defaultInputDevice"] = 0; });
  input = system->DefaultInputDevice();
  EXPECT_TRUE(input.status.ok);
  EXPECT_EQ(input.device, 0u);
  EXPECT_EQ(input.status.detail, "(0)");
}

// Another program changes the system while the helper reads: texts arrive whole, never cut
// inside a character, and one reading of the processes is one state of the system.
TEST_F(CoreAudioSystemTest, ReadsAreWholeAndConsistentWhileTheSystemChanges) {
  std::string shortName = "a\xC3\xA9";  // odd length: a cut to it lands inside a character
  std::string longName;
  // 200 two-byte characters make 400 bytes; cut to the 3 bytes of shortName, they would end on a
  // lone C3.
  for (int i = 0; i < 200; ++i) longName += "\xC3\xA9";
  auto state = [&](const std::string& bundle) {
    // `bundle` is copied because the returned lambda outlives the call that holds the parameter.
    // All 40 processes get the same bundle, so two different ones in one list mean two states.
    return [&, bundle](json& s) {
      s["processes"] = json::array();
      for (unsigned i = 0; i < 40; ++i) s["processes"].push_back(simProcess(100 + i, 1000 + int(i), bundle, true));
      s["devices"][0]["name"] = bundle;
    };
  };
  // The first state is set before the thread starts, or the first read could find the default
  // microphone name and count as broken.
  sim.edit(state(shortName));
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int i = 0; !done; ++i) sim.edit(state(i % 2 ? shortName : longName));
  });
  int mixed = 0, broken = 0;
  // Failures are counted here, not asserted: an ASSERT_ would return before the join, and
  // destroying a joinable std::thread terminates the program.
  for (int round = 0; round < 150; ++round) {
    ProcessList list = system->ListProcesses();
    std::set<std::string> seen;
    for (const ProcessInfo& p : list.processes) {
      if (!p.bundleId || (*p.bundleId != shortName && *p.bundleId != longName)) ++broken;
      if (p.bundleId) seen.insert(*p.bundleId);
    }
    if (seen.size() > 1) ++mixed;
    std::optional<std::string> name = system->DefaultInputDevice().name;
    if (!name || (*name != shortName && *name != longName)) ++broken;
  }
  // The editor loops until this is set; joining first would wait forever.
  done = true;
  editor.join();
  EXPECT_EQ(broken, 0) << "a text was cut or lost";
  EXPECT_EQ(mixed, 0) << "one reading mixed two states";
}

}  // namespace
}  // namespace audiotap
