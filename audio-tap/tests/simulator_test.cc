// The simulated audio system, called through the Core Audio interface in-process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "coreaudio/core_audio.h"
#include "coreaudio/sim/state_file.h"
#include "sim_file.h"
#include "coreaudio/system_version.h"

using namespace coreaudio;
using nlohmann::json;

namespace {

// Reads a four-byte property. The qualifier size is 4 when a qualifier is passed and 0 otherwise;
// the pid translation is the one read here that passes one.
OSStatus readU32(AudioObjectID object, std::uint32_t selector, std::uint32_t* out,
                 const std::int32_t* qualifier = nullptr) {
  std::uint32_t size = sizeof *out;
  return getPropertyData(object, {selector}, qualifier ? 4 : 0, qualifier, &size, out);
}

// Asks for the size first, then fetches into a buffer of that size. The second call may lower
// size, so the string is cut to what was really written. If the size query fails, its status is
// returned and out keeps its old value.
OSStatus readString(AudioObjectID object, std::uint32_t selector, std::string* out) {
  std::uint32_t size = 0;
  if (OSStatus s = getPropertyDataSize(object, {selector}, 0, nullptr, &size)) return s;
  out->assign(size, '\0');
  OSStatus s = getPropertyData(object, {selector}, 0, nullptr, &size, out->data());
  out->resize(size);
  return s;
}

// Reads a list property of the system object. Each id takes four bytes, so a size of 8 gives two
// ids.
std::vector<AudioObjectID> readIds(std::uint32_t selector) {
  std::uint32_t size = 0;
  EXPECT_EQ(getPropertyDataSize(kAudioObjectSystemObject, {selector}, 0, nullptr, &size), 0);
  std::vector<AudioObjectID> ids(size / 4);
  EXPECT_EQ(getPropertyData(kAudioObjectSystemObject, {selector}, 0, nullptr, &size, ids.data()), 0);
  return ids;
}

// Returns the channel count of each input buffer, in order: {2, 1} means a two-channel buffer
// followed by a one-channel buffer. The property is a buffer count followed, at a fixed offset, by
// that many AudioBuffer records.
std::vector<std::uint32_t> inputBuffers(AudioObjectID device) {
  AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput};
  std::uint32_t size = 0;
  EXPECT_EQ(getPropertyDataSize(device, address, 0, nullptr, &size), 0);
  std::vector<char> bytes(size);
  EXPECT_EQ(getPropertyData(device, address, 0, nullptr, &size, bytes.data()), 0);
  std::uint32_t count;
  // The bytes sit in a plain char vector, so the count and records are copied out with memcpy
  // instead of being read through a cast pointer.
  std::memcpy(&count, bytes.data(), 4);
  std::vector<std::uint32_t> channels;
  for (std::uint32_t i = 0; i < count; ++i) {
    AudioBuffer b;
    std::memcpy(&b, bytes.data() + kAudioBufferListBuffersOffset + i * sizeof b, sizeof b);
    channels.push_back(b.numberChannels);
  }
  return channels;
}

// Creates a global tap that excludes no process. On failure the expectation is recorded and the
// test goes on with whatever id the call left, 0 if it wrote none.
AudioObjectID makeTap() {
  AudioObjectID tap = 0;
  EXPECT_EQ(createProcessTap(monoGlobalTapButExcludeProcesses({}), &tap), 0);
  return tap;
}

// Builds an aggregate around one tap and, if mic is given, that device as both subdevice and
// master. The tap UID is a fixed text that matches no tap the tests create by that name, so
// creation here does not depend on a tap existing.
OSStatus makeAggregate(const std::string& uid, std::optional<std::string> mic, AudioObjectID* out) {
  AggregateDeviceDescription d;
  d.name = "Agg";
  d.uid = uid;
  if (mic) d.subdevices.push_back({*mic, true});
  d.master = mic;
  d.taps.push_back({"SimTap-x", true});
  return createAggregateDevice(d, out);
}

// The fixture is built anew for each test, so every test starts from a fresh state file.
class SimulatorTest : public ::testing::Test {
 protected:
  SimFile sim;
};

TEST_F(SimulatorTest, MissingFileBecomesTheDefaultSystem) {
  // The SimFile constructor has already created the file, so it is removed to make the next read
  // find nothing.
  std::remove(sim.path().c_str());
  std::uint32_t input = 0;
  ASSERT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, &input), 0);
  EXPECT_EQ(input, 40u);
  EXPECT_EQ(sim.raw(), sim::defaultState());
  std::string name;
  EXPECT_EQ(readString(40, kAudioObjectPropertyName, &name), 0);
  EXPECT_EQ(name, "Built-in Microphone");
  EXPECT_EQ(inputBuffers(40), std::vector<std::uint32_t>{1});
  SystemVersion v = runningSystemVersion();
  // Folds the version into one number: 14.2.0 becomes 14 * 10000 + 2 * 100 + 0 = 140200.
  EXPECT_EQ(v.major * 10000 + v.minor * 100 + v.patch, 140200);
}

// The lookup order is the simulator variable, then XDG_RUNTIME_DIR, then /tmp, and an empty
// variable counts as unset. The variable is left empty at the end, which is harmless to later
// tests because each new SimFile sets it again.
TEST_F(SimulatorTest, PathFallsBackToRuntimeDirectory) {
  ::unsetenv("QUILLBEAM_AUDIOTAP_SIMULATOR");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
  EXPECT_EQ(sim::simulatorPath(), "/run/user/77/quillbeam-audio-simulator.json");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(sim::simulatorPath(), "/tmp/quillbeam-audio-simulator.json");
  ::setenv("QUILLBEAM_AUDIOTAP_SIMULATOR", "", 1);
  EXPECT_EQ(sim::simulatorPath(), "/tmp/quillbeam-audio-simulator.json");
}

// Process 101 has a null pid, no bundleId and a number instead of a boolean for runningOutput. The
// number is accepted as false, while the null and the absent field make their reads fail without
// hiding the object from the list.
TEST_F(SimulatorTest, ProcessesReadAndFailWhereFieldsAreMissing) {
  sim.edit([](json& s) {
    s["processes"] = json::array({simProcess(100, 4242, "com.example.player", true),
                      {{"objectId", 101}, {"pid", nullptr}, {"runningOutput", 0}}});
  });
  EXPECT_EQ(readIds(kAudioHardwarePropertyProcessObjectList), (std::vector<AudioObjectID>{100, 101}));
  std::uint32_t value = 0;
  EXPECT_EQ(readU32(100, kAudioProcessPropertyPID, &value), 0);
  EXPECT_EQ(value, 4242u);
  EXPECT_EQ(readU32(100, kAudioProcessPropertyIsRunningOutput, &value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(readU32(101, kAudioProcessPropertyIsRunningOutput, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_NE(readU32(101, kAudioProcessPropertyPID, &value), 0);  // null
  std::string bundle;
  EXPECT_NE(readString(101, kAudioProcessPropertyBundleID, &bundle), 0);  // absent
  EXPECT_EQ(readString(100, kAudioProcessPropertyBundleID, &bundle), 0);
  EXPECT_EQ(bundle, "com.example.player");
  EXPECT_EQ(readU32(999, kAudioProcessPropertyPID, &value), kAudioHardwareBadObjectError);

  std::int32_t pid = 4242;
  EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject, &value, &pid), 0);
  EXPECT_EQ(value, 100u);
  pid = 1;
  EXPECT_EQ(readU32(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject, &value, &pid), 0);
  EXPECT_EQ(value, 0u) << "an unknown pid translates to no object";
}

// A list is cut to whole elements: 9 bytes hold two four-byte ids, and size comes back as 8. A
// scalar cannot be cut, so a two-byte buffer for a four-byte pid is refused.
TEST_F(SimulatorTest, ShortBuffersCutArraysAndRefuseScalars) {
  sim.edit([](json& s) {
    s["processes"] = json::array({simProcess(100, 1, "a", true), simProcess(101, 2, "b", true), simProcess(102, 3, "c", true)});
  });
  AudioObjectID ids[3] = {};
  std::uint32_t size = 9;  // two whole ids and a byte
  ASSERT_EQ(getPropertyData(kAudioObjectSystemObject, {kAudioHardwarePropertyProcessObjectList}, 0, nullptr, &size, ids), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ids[1], 101u);
  std::uint16_t small = 0;
  size = sizeof small;
  EXPECT_EQ(getPropertyData(100, {kAudioProcessPropertyPID}, 0, nullptr, &size, &small),
            kAudioHardwareBadPropertySizeError);
}

// An aggregate takes its input buffers from the microphone first and then the tap. With a
// two-channel microphone and a one-channel tap that gives {2, 1}, and without the microphone {1}.
// The sample rate follows the microphone at 44100, while the bare aggregate reports 48000.
TEST_F(SimulatorTest, AggregateIsADeviceWithUniqueUID) {
  sim.edit([](json& s) {
    s["devices"][0]["inputBuffers"] = {2};
    s["devices"][0]["nominalSampleRate"] = 44100;
  });
  AudioObjectID withMic = 0, bare = 0, clash = 0;
  ASSERT_EQ(makeAggregate("agg.one", "BuiltInMicrophoneDevice", &withMic), 0);
  ASSERT_EQ(makeAggregate("agg.two", std::nullopt, &bare), 0);
  EXPECT_EQ(readIds(kAudioHardwarePropertyDevices), (std::vector<AudioObjectID>{40, withMic, bare}));
  std::string uid;
  EXPECT_EQ(readString(withMic, kAudioDevicePropertyDeviceUID, &uid), 0);
  EXPECT_EQ(uid, "agg.one");

  // A UID must differ from those of other aggregates and also from those of the ordinary devices.
  EXPECT_EQ(makeAggregate("agg.one", std::nullopt, &clash), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(makeAggregate("BuiltInMicrophoneDevice", std::nullopt, &clash), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(kAudioHardwareIllegalOperationError, 1852797029);

  EXPECT_EQ(inputBuffers(withMic), (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(inputBuffers(bare), (std::vector<std::uint32_t>{1}));
  double rate = 0;
  std::uint32_t size = sizeof rate;
  EXPECT_EQ(getPropertyData(withMic, {kAudioDevicePropertyNominalSampleRate}, 0, nullptr, &size, &rate), 0);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(getPropertyData(bare, {kAudioDevicePropertyNominalSampleRate}, 0, nullptr, &size, &rate), 0);
  EXPECT_EQ(rate, 48000);

  // The layout applies to aggregates that already exist. With "single" the channels are merged
  // into one buffer, 2 + 1 = 3.
  sim.edit([](json& s) { s["aggregateLayout"] = "single"; });
  EXPECT_EQ(inputBuffers(withMic), (std::vector<std::uint32_t>{3}));

  json stored = sim.raw()["aggregates"][0];
  EXPECT_EQ(stored["master"], "BuiltInMicrophoneDevice");
  EXPECT_EQ(stored["ownerPid"], ::getpid());
  EXPECT_FALSE(sim.raw()["aggregates"][1].contains("master"));

  EXPECT_EQ(destroyAggregateDevice(withMic), 0);
  EXPECT_EQ(destroyAggregateDevice(withMic), kAudioHardwareBadObjectError);
  EXPECT_EQ(readIds(kAudioHardwarePropertyDevices), (std::vector<AudioObjectID>{40, bare}));
}

TEST_F(SimulatorTest, TapKeepsItsDescriptionAndIdsAreNeverReused) {
  CATapDescription d = monoMixdownOfProcesses({100});
  d.name = "QuillBeam Audio Tap (x)";
  d.muteBehavior = 0;
  AudioObjectID tap = 0;
  ASSERT_EQ(createProcessTap(d, &tap), 0);
  json stored = sim.raw()["taps"][0];
  EXPECT_EQ(stored["processes"], json({100}));
  EXPECT_EQ(stored["global"], false);
  EXPECT_EQ(stored["mono"], true);
  EXPECT_EQ(stored["name"], "QuillBeam Audio Tap (x)");
  std::string uid;
  EXPECT_EQ(readString(tap, kAudioTapPropertyUID, &uid), 0);
  EXPECT_EQ(uid, stored["uid"]);
  EXPECT_EQ(destroyProcessTap(tap), 0);
  // The first tap is already destroyed, so a greater id shows that its number was not handed out
  // again.
  EXPECT_GT(makeTap(), tap);
}

TEST_F(SimulatorTest, TapDiesWithItsOwner) {
  pid_t child = ::fork();
  // _exit ends the child at once, so it neither continues the test as a second process nor runs
  // the parent's exit handlers.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);  // a pid that is gone
  // The live tap is made before the orphan is added, because creating it afterwards would itself
  // be an access that drops the orphan.
  AudioObjectID mine = makeTap();
  sim.edit([&](json& s) {
    s["taps"].push_back({{"id", 150}, {"uid", "orphan"}, {"processes", json::array()}, {"ownerPid", child}});
  });
  // raw reads the file without clean-up, so the orphan is still seen here beside the live tap.
  EXPECT_EQ(sim.raw()["taps"].size(), 2u);
  std::string uid;
  EXPECT_EQ(readString(150, kAudioTapPropertyUID, &uid), kAudioHardwareBadObjectError);
  ASSERT_EQ(sim.raw()["taps"].size(), 1u) << "the next access drops it from the file";
  EXPECT_EQ(sim.raw()["taps"][0]["id"], mine);
}

// Each fault makes its one operation fail with the given status, as a number or a code.
TEST_F(SimulatorTest, FaultsFailTheirOperation) {
  AudioObjectID tap = makeTap();
  AudioObjectID agg = 0;
  ASSERT_EQ(makeAggregate("agg", std::nullopt, &agg), 0);
  std::uint32_t u = 0;
  double d = 0;
  std::string s;
  std::int32_t pid = 1;
  AudioObjectID out = 0;
  std::uint32_t size = 0;
  // Each entry pairs a key of "faults" with a call that triggers it. The lambdas capture by
  // reference, so they use the current tap and agg after those are replaced below. The sampleRate
  // entry sets size itself because other entries write to it.
  const std::vector<std::pair<const char*, std::function<OSStatus()>>> cases = {
      {"processObjectList", [&] { return getPropertyDataSize(1, {kAudioHardwarePropertyProcessObjectList}, 0, nullptr, &size); }},
      {"translatePid", [&] { return readU32(1, kAudioHardwarePropertyTranslatePIDToProcessObject, &u, &pid); }},
      {"deviceList", [&] { return getPropertyDataSize(1, {kAudioHardwarePropertyDevices}, 0, nullptr, &size); }},
      {"deviceUid", [&] { return readString(40, kAudioDevicePropertyDeviceUID, &s); }},
      {"defaultInputDevice", [&] { return readU32(1, kAudioHardwarePropertyDefaultInputDevice, &u); }},
      {"createTap", [&] { return createProcessTap(monoGlobalTapButExcludeProcesses({}), &out); }},
      {"tapUid", [&] { return readString(tap, kAudioTapPropertyUID, &s); }},
      {"createAggregate", [&] { return makeAggregate("other", std::nullopt, &out); }},
      {"sampleRate", [&] { size = 8; return getPropertyData(agg, {kAudioDevicePropertyNominalSampleRate}, 0, nullptr, &size, &d); }},
      {"streamConfiguration", [&] { return getPropertyDataSize(agg, {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput}, 0, nullptr, &size); }},
      {"destroyTap", [&] { return destroyProcessTap(tap); }},
      {"destroyAggregate", [&] { return destroyAggregateDevice(agg); }},
  };
  // Each round proves the call works, restores the objects it needs, then makes it fail twice and
  // compares the state before and after.
  for (const auto& entry : cases) {
    const char* name = entry.first;  // a plain variable: lambdas below capture it
    const auto& call = entry.second;
    SCOPED_TRACE(name);
    ASSERT_EQ(call(), 0) << "works without the fault";
    // A leftover aggregate named "other" would make the next creation clash on its UID, which
    // returns the same status as the "nope" fault and could hide a fault that has no effect.
    if (std::string(name).starts_with("create")) {  // undo what the successful call built
      if (std::string(name) == "createTap") destroyProcessTap(out); else destroyAggregateDevice(out);
    }
    // The successful destroy used up its object. Without a new one the faulted call would have no
    // valid target, and later entries need the tap and aggregate too.
    if (std::string(name) == "destroyTap") tap = makeTap();
    if (std::string(name) == "destroyAggregate") {
      ASSERT_EQ(makeAggregate("agg", std::nullopt, &agg), 0);
    }
    json before = sim.raw();
    // A text fault is read as a four-character code: the bytes of "nope" are 0x6e6f7065, or
    // 1852797029, the illegal operation status. A number, as in the second fault, is returned
    // unchanged.
    sim.edit([&](json& st) { st["faults"][name] = "nope"; });
    EXPECT_EQ(call(), kAudioHardwareIllegalOperationError);
    sim.edit([&](json& st) { st["faults"][name] = -50; });
    EXPECT_EQ(call(), -50);
    json after = sim.raw();
    // The faults are the test's own change, so they are put back before the whole state is
    // compared.
    after["faults"] = before["faults"];
    EXPECT_EQ(after, before) << "a failed call changes nothing";
    sim.edit([&](json& st) { st["faults"].erase(name); });
  }
}

// Text that does not parse fails both reading and creating, and the file keeps its exact bytes.
// The inner braces close each stream, so the text is on disk before the next call.
TEST_F(SimulatorTest, BrokenFileFailsCallsAndIsNeverOverwritten) {
  { std::ofstream(sim.path()) << "{\"devices\": [ oops"; }
  AudioObjectID tap = 0;
  EXPECT_EQ(createProcessTap(monoGlobalTapButExcludeProcesses({}), &tap), kAudioHardwareUnspecifiedError);
  std::uint32_t u = 0;
  EXPECT_EQ(readU32(1, kAudioHardwarePropertyDefaultInputDevice, &u), kAudioHardwareUnspecifiedError);
  std::ifstream in(sim.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"devices\": [ oops");
  { std::ofstream(sim.path()) << "{\"devices\": 5, \"defaultInputDevice\": \"x\"}"; }  // wrong shapes
  // Valid JSON with wrong types is judged per property: a number in place of the device list
  // counts as an empty list, but a string in place of the default device id fails the read.
  std::uint32_t size = 0;
  EXPECT_EQ(getPropertyDataSize(1, {kAudioHardwarePropertyDevices}, 0, nullptr, &size), 0) << "no devices";
  EXPECT_EQ(readU32(1, kAudioHardwarePropertyDefaultInputDevice, &u), kAudioHardwareUnspecifiedError);
}

// Ids are never 0 (none), never 1 (the system object), never one an object holds, and never
// reused: once the 32-bit space is spent, creation fails and leaves nothing.
TEST_F(SimulatorTest, ObjectIdsStayValidAndUnique) {
  // Counting from 0 passes over the reserved 0 and 1, so the first id is 2.
  sim.edit([](json& s) { s["nextObjectId"] = 0; });
  EXPECT_EQ(makeTap(), 2u);
  sim.edit([](json& s) {
    s["nextObjectId"] = 40;  // the microphone's id
  });
  EXPECT_EQ(makeTap(), 41u);
  // The largest 32-bit value is still a valid id. After it is given out nothing remains, so both
  // kinds of creation fail and the output stays 0.
  sim.edit([](json& s) { s["nextObjectId"] = 4294967295u; });
  AudioObjectID last = makeTap();
  EXPECT_EQ(last, 4294967295u);
  AudioObjectID device = 0;
  EXPECT_NE(makeAggregate("agg.late", std::nullopt, &device), 0);
  EXPECT_EQ(device, 0u);
  EXPECT_TRUE(sim.raw()["aggregates"].empty());
  AudioObjectID tap = 0;
  EXPECT_NE(createProcessTap(monoGlobalTapButExcludeProcesses({}), &tap), 0);
  // The three taps are 2, 41 and 4294967295; the failed creation added none.
  EXPECT_EQ(sim.raw()["taps"].size(), 3u);
}

// A user who may read the state file but not write its lock file can still read.
TEST_F(SimulatorTest, ReadingNeedsNoWriteAccessToTheLockFile) {
  std::string dir = sim.path().substr(0, sim.path().rfind('/'));
  // mkdtemp makes the directory accessible to its owner alone, so another user must be let in to
  // reach the file.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Mode 0444 denies writing to the owner as well, so the test also works when it is not run as
  // root.
  ASSERT_EQ(::chmod((sim.path() + ".lock").c_str(), 0444), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);  // root may write anything: be nobody
    std::uint32_t input = 0;
    std::uint32_t size = 0;
    bool read = readU32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, &input) == 0 &&
                input == 40 &&
                getPropertyDataSize(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices}, 0, nullptr, &size) == 0;
    // Creating a tap changes the state and so must be refused here, which also proves that the
    // permissions took effect.
    AudioObjectID tap = 0;
    bool refused = createProcessTap(monoGlobalTapButExcludeProcesses({}), &tap) != 0;
    ::_exit(read && refused ? 0 : 1);
  }
  // Expectations recorded in the child would not reach this process, so the result comes back as
  // its exit status.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a read failed; 2: could not drop privileges";
}

// Writers on separate lock descriptions exclude each other: no change is lost.
TEST_F(SimulatorTest, ConcurrentChangesAreNeverLost) {
  // The counter is read and written inside one callback, under one lock. Reading it outside would
  // let both threads store the same next value and lose an increment.
  auto bump = [] {
    for (int i = 0; i < 100; ++i)
      sim::changeState([](json& s) {
        s["counter"] = s.value("counter", 0) + 1;
        return kAudioHardwareNoError;
      });
  };
  std::thread a(bump), b(bump);
  for (int i = 0; i < 50; ++i) makeTap();  // readers and writers of ids at the same time
  a.join();
  b.join();
  // Two threads with 100 increments each give 200, and the 50 taps made meanwhile must all be
  // there.
  EXPECT_EQ(sim.raw()["counter"], 200);
  EXPECT_EQ(sim.raw()["taps"].size(), 50u);
}

}  // namespace
