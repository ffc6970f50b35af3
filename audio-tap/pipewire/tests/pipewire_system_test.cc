// The native PipeWire audio system: who its clients are, on plain records, and what the
// helper-level tests do not show, in process against a private PipeWire.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "pipewire/graph.h"
#include "pipewire/pipewire_system.h"
#include "pulse/testing/pulse_control.h"
#include "pulse/testing/recorder.h"
#include "pulse/testing/sound_server.h"
#include "pulse/testing/tone_app.h"

namespace audiotap::pipewire {
namespace {

using testing::LiveRecorder;
using testing::PulseControl;
using testing::RecordSettled;
using testing::SoundServer;
using testing::ToneAmplitude;
using testing::ToneApp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kChangeTime{30};
constexpr std::int32_t kOwnPid = 900;

// The clients of a PipeWire desktop as its registry shows them: the daemons' own
// connections, applications through pipewire-pulse (whose pipewire.sec.pid is always
// pipewire-pulse's), native applications, and the reader itself.
TEST(ClientIdentityTest, ApplicationsStayApartAndDaemonsAndTheReaderAreNoProcesses) {
  struct Client {
    std::uint32_t id;
    const char *securePid, *claimedPid, *binary, *applicationId;
    ClientIdentity::Kind kind;
    std::optional<std::int32_t> pid;
  } clients[] = {
      {31, "10", "10", "pipewire", nullptr, ClientIdentity::Kind::kDaemon, {}},
      {33, "11", "11", "wireplumber", nullptr, ClientIdentity::Kind::kDaemon, {}},
      {34, "11", "11", "wireplumber", nullptr, ClientIdentity::Kind::kDaemon, {}},
      // Sandboxed applications through pipewire-pulse, both claiming pid 2.
      {50, "10", "2", "player", "org.example.One", ClientIdentity::Kind::kApplication, 2},
      {51, "10", "2", "player", "org.example.Two", ClientIdentity::Kind::kApplication, 2},
      // A browser through pipewire-pulse with a second connection: still one application.
      {53, "10", "2", "player", "org.example.Two", ClientIdentity::Kind::kApplication, 2},
      // Naming a daemon's binary makes no daemon: its pid is not the one the server saw.
      {52, "10", "7", "wireplumber", "org.example.Pretender", ClientIdentity::Kind::kApplication, 7},
      // A native application with two connections, claiming a pid it does not have.
      {60, "40", "2", "native", "org.example.Native", ClientIdentity::Kind::kApplication, 40},
      {61, "40", "2", "native", "org.example.Native", ClientIdentity::Kind::kApplication, 40},
      {70, "900", "900", "quillbeam-audio-tap", nullptr, ClientIdentity::Kind::kOwn, {}},
  };
  Graph graph;
  for (const Client& client : clients) {
    Properties& props = (graph.clients[client.id] = {client.id, {}}).props;
    props["pipewire.sec.pid"] = client.securePid;
    props["application.process.id"] = client.claimedPid;
    props["application.process.binary"] = client.binary;
    if (client.applicationId) props["application.id"] = client.applicationId;
  }
  // One of the second pulse application's streams plays.
  graph.nodes[80] = {80, {{"media.class", "Stream/Output/Audio"}, {"client.id", "51"}}, true};
  graph.nodes[81] = {81, {{"media.class", "Stream/Output/Audio"}, {"client.id", "50"}}, false};

  std::map<std::uint32_t, ClientIdentity> identities = IdentifyClients(graph, kOwnPid);
  for (const Client& client : clients) {
    SCOPED_TRACE(client.id);
    EXPECT_EQ(identities[client.id].kind, client.kind);
    if (client.kind == ClientIdentity::Kind::kApplication) {
      EXPECT_EQ(identities[client.id].pid, client.pid);
    }
  }
  EXPECT_NE(identities[50].key, identities[51].key) << "two applications merged";
  EXPECT_EQ(identities[51].key, identities[53].key) << "one application's connections split";
  EXPECT_EQ(identities[60].key, identities[61].key) << "one application split";

  ObjectIds ids;
  ProcessTable table(ids);
  std::vector<ProcessInfo> processes = table.Update(graph, identities);
  ASSERT_EQ(processes.size(), 4u);
  const char* bundles[] = {"org.example.One", "org.example.Two", "org.example.Pretender",
                           "org.example.Native"};
  for (std::size_t i = 0; i < processes.size(); ++i) {
    EXPECT_EQ(processes[i].bundleId, bundles[i]);
    EXPECT_EQ(processes[i].producingOutput, i == 1) << bundles[i];
  }
  // A process keeps its object while a client of its key stays.
  graph.clients.erase(60);
  std::vector<ProcessInfo> again = table.Update(graph, IdentifyClients(graph, kOwnPid));
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[3].object, processes[3].object);
}

// A libpulse application in this process that opens its playback streams one at a time, as a
// browser opens another when a page starts playing: each a mono sine at 0.3.
class StreamOpener {
 public:
  StreamOpener(const std::string& server, const std::string& applicationId)
      : loop_(pa_threaded_mainloop_new()) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, applicationId.c_str());
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "opener", props);
    pa_proplist_free(props);
    pa_context_set_state_callback(context_, &StreamOpener::Wake, loop_);
    pa_threaded_mainloop_lock(loop_);
    pa_threaded_mainloop_start(loop_);
    pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOFLAGS, nullptr);
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(loop_);
    }
    const bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop_);
    if (!ready) throw std::runtime_error("the opener could not connect");
  }
  ~StreamOpener() {
    pa_threaded_mainloop_lock(loop_);
    for (Tone& tone : tones_) {
      pa_stream_disconnect(tone.stream);
      pa_stream_unref(tone.stream);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  void Open(double frequency) {
    pa_threaded_mainloop_lock(loop_);
    Tone& tone = tones_.emplace_back();
    tone.frequency = frequency;
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
    tone.stream = pa_stream_new(context_, "tone", &format, nullptr);
    pa_stream_set_write_callback(tone.stream, &StreamOpener::Write, &tone);
    // A deep buffer, so that a slow process (under a sanitizer) does not run it dry.
    pa_buffer_attr buffer;
    std::memset(&buffer, 0xff, sizeof buffer);
    buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(500000, &format));
    pa_stream_connect_playback(tone.stream, nullptr, &buffer, PA_STREAM_NOFLAGS, nullptr, nullptr);
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  struct Tone {
    double frequency = 0, phase = 0;
    pa_stream* stream = nullptr;
  };
  static void Wake(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void Write(pa_stream* stream, std::size_t bytes, void* userdata) {
    auto* tone = static_cast<Tone*>(userdata);
    std::vector<float> samples(bytes / sizeof(float));
    for (float& sample : samples) {
      sample = static_cast<float>(0.3 * std::sin(tone->phase));
      tone->phase = std::fmod(tone->phase + 2 * M_PI * tone->frequency / 48000, 2 * M_PI);
    }
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  std::deque<Tone> tones_;  // stable addresses: the write callbacks hold them
};

struct ChannelTones {
  std::uint32_t channel;
  std::vector<double> present, absent;  // no tone present: the channel is silent
};

// What is wrong with one recording against `expected`; empty when it holds. A present tone is
// clearly there, an absent one 40 dB under the weakest present tone of its channel, and a
// channel with no tone present carries nothing at all.
std::string ToneFaults(const testing::Recording& recording, const std::vector<ChannelTones>& expected) {
  std::string faults;
  for (const ChannelTones& tones : expected) {
    const std::vector<float> samples = recording.Channel(tones.channel);
    const std::string where = " on channel " + std::to_string(tones.channel) + ";";
    double weakest = 1e9;
    for (double tone : tones.present) {
      double level = ToneAmplitude(samples, recording.rate, tone);
      if (level <= 0.02) faults += " " + std::to_string(tone) + " Hz missing" + where;
      weakest = std::min(weakest, level);
    }
    for (double tone : tones.absent)
      if (double level = ToneAmplitude(samples, recording.rate, tone); level >= weakest / 100)
        faults += " " + std::to_string(tone) + " Hz at " + std::to_string(level) + where;
    if (tones.present.empty()) {
      float peak = 0;
      for (float sample : samples) peak = std::max(peak, std::abs(sample));
      if (peak > 1e-4f) faults += " sound at " + std::to_string(peak) + " on a silent channel" + where;
    }
  }
  return faults;
}

// Records half-second stretches of an open recorder until one shows the tones as `expected`:
// the server takes a moment to make and remove links, and drops a piece now and then.
void ExpectTonesSettle(LiveRecorder& recorder, const std::vector<ChannelTones>& expected) {
  std::vector<std::uint32_t> sounding;
  for (const ChannelTones& tones : expected)
    if (!tones.present.empty()) sounding.push_back(tones.channel);
  std::string faults = "nothing recorded";
  for (auto deadline = Clock::now() + kChangeTime; !faults.empty() && Clock::now() < deadline;) {
    try {
      faults = ToneFaults(recorder.Settled(sounding, std::chrono::milliseconds(500), deadline), expected);
    } catch (const std::exception& e) {  // silent until the deadline, or the recorder ended
      faults += " (then: " + std::string(e.what()) + ")";
      break;
    }
  }
  EXPECT_EQ(faults, "");
}

// Records one channel of `target` for a second with PipeWire's own pw-record, a native stream
// that names its target as a host's would; the sound comes in once the stream is linked.
testing::Recording RecordNatively(const std::string& target, const testing::Environment& environment) {
  char dir[] = "/tmp/native-recorder-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  const std::string file = std::string(dir) + "/recording.wav";
  testing::Recording recording{48000, 1, {}};
  constexpr std::uintmax_t kSecond = 48000 * sizeof(float);
  {
    testing::ChildProcess recorder({"pw-record", "--target", target, "--rate", "48000",
                                    "--channels", "1", "--format", "f32", file},
                                   environment, {.stderrLog = "", .dieWithParent = true});
    // The file grows once the stream is linked; of its first two seconds, the last is measured.
    auto written = [&] {
      std::error_code error;
      const std::uintmax_t size = std::filesystem::file_size(file, error);
      return error ? 0 : size;
    };
    for (auto deadline = Clock::now() + kChangeTime; written() < 2 * kSecond && Clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.Stop(SIGINT);
  }
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (size >= static_cast<std::streamoff>(kSecond)) {
    recording.samples.resize(48000);
    in.seekg(size - static_cast<std::streamoff>(kSecond));
    in.read(reinterpret_cast<char*>(recording.samples.data()), static_cast<std::streamsize>(kSecond));
  }
  std::filesystem::remove_all(dir);
  return recording;
}

class PipeWireSystemTest : public ::testing::Test {
 protected:
  PipeWireSystemTest()
      : server_(SoundServer::Kind::kPipeWire),
        system_(PipeWireSystem::Options{server_.ClientEnvironment().at("PIPEWIRE_REMOTE")}) {}

  const ProcessInfo* Listed(const std::string& bundleId) {
    for (auto deadline = Clock::now() + kChangeTime; Clock::now() < deadline;) {
      listed_ = system_.ListProcesses();
      for (const ProcessInfo& process : listed_.processes)
        if (process.bundleId == bundleId && process.producingOutput) return &process;
    }
    return nullptr;
  }

  // What a capture is built of.
  struct Capture {
    ObjectId tap = 0;
    ObjectId device = 0;
  };
  // Builds on `system` a tap of `processes` (none: of the whole output) and the device on it
  // under `uid`, with `microphone`; a step that fails fails the test (ASSERT_NO_FATAL_FAILURE).
  static void BuildCapture(PipeWireSystem& system, const std::vector<ObjectId>& processes,
                           const std::optional<std::string>& microphone, const std::string& uid,
                           Capture& capture) {
    TapResult tap = system.CreateTap({processes.empty(), processes, "tap"});
    ASSERT_TRUE(tap.status.ok) << tap.status.detail;
    capture.tap = tap.tap;
    AggregateResult device =
        system.CreateAggregate({"QuillBeam Audio", uid, microphone, *system.TapUid(tap.tap)});
    ASSERT_TRUE(device.status.ok) << device.status.detail;
    capture.device = device.device;
  }
  void BuildCapture(const std::vector<ObjectId>& processes, const std::optional<std::string>& microphone,
                    Capture& capture) {
    BuildCapture(system_, processes, microphone, "com.example.device", capture);
  }

  ToneApp Play(double frequency, const std::string& sink) {
    return ToneApp(server_.ClientEnvironment(),
                   {frequency, "Player " + sink, "org.example.Player" + sink, "", sink});
  }

  SoundServer server_;
  PipeWireSystem system_;
  ProcessList listed_;
};

// pipewire-pulse passes on the pid a client claims; two sandboxed applications claiming the
// same one are still two processes, and no daemon of the server is listed.
TEST_F(PipeWireSystemTest, ApplicationsClaimingOnePidStayApartAndNoDaemonIsListed) {
  testing::Environment sandboxed = server_.ClientEnvironment();
  sandboxed["PULSE_PROP"] = "application.process.id=2";
  ToneApp one(sandboxed, {440, "One", "org.example.One", "", ""});
  ToneApp two(sandboxed, {660, "Two", "org.example.Two", "", ""});
  const ProcessInfo* first = Listed("org.example.One");
  ASSERT_TRUE(first);
  const ObjectId firstObject = first->object;
  const ProcessInfo* second = Listed("org.example.Two");
  ASSERT_TRUE(second);
  EXPECT_NE(second->object, firstObject);
  EXPECT_EQ(second->pid, 2);
  for (const ProcessInfo& process : listed_.processes) {
    const std::string bundle = process.bundleId.value_or("");
    EXPECT_TRUE(bundle != "pipewire" && bundle != "wireplumber" && bundle != "pipewire-pulse")
        << bundle << " listed";
    EXPECT_NE(process.pid, ::getpid()) << "the reader listed itself";
  }
}

// A stream the tapped application opens after the device is built is linked at once, with no
// poll in between; a recorder open on the device is ended when it goes.
TEST_F(PipeWireSystemTest, ALaterStreamIsLinkedAsItAppearsAndRecordersEndWithTheDevice) {
  StreamOpener app(server_.address(), "org.example.Later");
  app.Open(440);
  const ProcessInfo* process = Listed("org.example.Later");
  ASSERT_TRUE(process);
  Capture capture;
  ASSERT_NO_FATAL_FAILURE(BuildCapture({process->object}, std::nullopt, capture));

  app.Open(660);
  auto recording = RecordSettled(server_.address(), "com.example.device", 48000, 1, {0},
                                 std::chrono::seconds(1), Clock::now() + kChangeTime);
  // Present, whatever the level (the levels are the helper-level tests' to check: this
  // process's own player may fall behind under a sanitizer); unlinked, the tone is absent.
  for (double tone : {440.0, 660.0})
    EXPECT_GT(ToneAmplitude(recording.Channel(0), recording.rate, tone), 0.02) << tone << " Hz missing";

  LiveRecorder host(server_.address(), "com.example.device", 48000, 1, /*dontMove=*/false);
  host.Settled({0}, std::chrono::milliseconds(100), Clock::now() + kChangeTime);
  EXPECT_TRUE(system_.DestroyAggregate(capture.device).ok);
  EXPECT_TRUE(host.Ended(Clock::now() + kChangeTime)) << "the recorder outlived the device";
  EXPECT_TRUE(system_.DestroyTap(capture.tap).ok);
}

// A node another program made under the device's UID is not the helper's to remove, and the
// device cannot be built while it is there.
TEST_F(PipeWireSystemTest, ANodeOfAnotherProgramUnderTheUidIsAConflict) {
  PulseControl(server_.address(), Clock::now() + kChangeTime)
      .LoadModule("module-null-sink", "sink_name=com.example.device");
  DeviceList found;
  for (auto deadline = Clock::now() + kChangeTime;
       found.devices.empty() && Clock::now() < deadline;)
    found = system_.DevicesWithUid("com.example.device");
  ASSERT_EQ(found.devices.size(), 1u);
  Status removal = system_.DestroyAggregate(found.devices[0]);
  EXPECT_FALSE(removal.ok);
  EXPECT_NE(removal.detail.find("not built by this helper"), std::string::npos) << removal.detail;

  TapResult tap = system_.CreateTap({true, {}, "tap"});
  ASSERT_TRUE(tap.status.ok) << tap.status.detail;
  AggregateResult device = system_.CreateAggregate(
      {"QuillBeam Audio", "com.example.device", std::nullopt, *system_.TapUid(tap.tap)});
  EXPECT_FALSE(device.status.ok);
  EXPECT_TRUE(device.status.uidInUse) << device.status.detail;
}

// The microphone channel is fed from another microphone, from none (silent, the tap heard on),
// and from the first again, with the device and its recorder kept; a microphone that goes away
// takes its links along and leaves the capture working.
TEST_F(PipeWireSystemTest, TheMicrophoneChannelChangesMicrophonesAndGoesSilentWithNone) {
  std::uint32_t otherFeed, otherMic;
  {
    PulseControl control(server_.address(), Clock::now() + kChangeTime);
    otherFeed = control.LoadModule("module-null-sink", "sink_name=other_mic_feed channels=2 rate=48000");
    otherMic = control.LoadModule("module-remap-source",
                                  "source_name=other_mic master=other_mic_feed.monitor channels=2");
  }
  ToneApp speaker = Play(440, "speaker");
  ToneApp first = Play(1000, "mic_feed");
  ToneApp second = Play(1500, "other_mic_feed");
  Capture capture;
  ASSERT_NO_FATAL_FAILURE(BuildCapture({}, std::string("virtual_mic"), capture));
  ASSERT_TRUE(system_.CanChangeMicrophone());
  LiveRecorder host(server_.address(), "com.example.device", 48000, 2, /*dontMove=*/true);
  const ChannelTones tapAlone{1, {440}, {1000, 1500}};
  {
    SCOPED_TRACE("built with the first microphone");
    ExpectTonesSettle(host, {{0, {1000}, {1500, 440}}, tapAlone});
  }

  EXPECT_FALSE(system_.ChangeMicrophone(capture.device, std::string("no_such_mic")).ok);
  struct Change {
    const char* what;
    std::optional<std::string> microphone;
    ChannelTones mic;
  } changes[] = {
      // The second microphone is stereo: mixed down to its own level like the first.
      {"to the second microphone", "other_mic", {0, {1500}, {1000, 440}}},
      {"to none", std::nullopt, {0, {}, {}}},
      {"back to the first", "virtual_mic", {0, {1000}, {1500, 440}}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    Status status = system_.ChangeMicrophone(capture.device, change.microphone);
    ASSERT_TRUE(status.ok) << status.detail;
    ExpectTonesSettle(host, {change.mic, tapAlone});
    const std::vector<float> mic = host.Settled({1}, std::chrono::milliseconds(500),
                                                Clock::now() + kChangeTime).Channel(0);
    if (change.microphone) {
      const double db = 20 * std::log10(ToneAmplitude(mic, 48000, change.mic.present[0]) / 0.3);
      EXPECT_LT(std::abs(db), 1.0) << "the microphone at " << db << " dB";
    }
  }

  {
    SCOPED_TRACE("the microphone feeding the channel goes away");
    ASSERT_TRUE(system_.ChangeMicrophone(capture.device, std::string("other_mic")).ok);
    ExpectTonesSettle(host, {{0, {1500}, {1000}}, tapAlone});
    // Its player quits first: moved to the default sink, it would be in the tap.
    second.Quit();
    PulseControl control(server_.address(), Clock::now() + kChangeTime);
    control.UnloadModule(otherMic);
    control.UnloadModule(otherFeed);
    ExpectTonesSettle(host, {{0, {}, {}}, tapAlone});
    Status health = system_.CheckCapture(capture.tap, capture.device);
    EXPECT_TRUE(health.ok) << health.detail;
    EXPECT_TRUE(system_.ChangeMicrophone(capture.device, std::nullopt).ok);
  }
  EXPECT_TRUE(system_.DestroyAggregate(capture.device).ok);
  EXPECT_TRUE(system_.DestroyTap(capture.tap).ok);
}

// A global tap takes what plays on the desktop's default output: when the user switches to
// another output, and when that output is unplugged, it takes what plays on the new default,
// with the device and its recorder kept.
TEST_F(PipeWireSystemTest, TheGlobalTapFollowsTheDefaultOutputAsItChangesAndGoesAway) {
  const std::uint32_t headset = PulseControl(server_.address(), Clock::now() + kChangeTime)
                                    .LoadModule("module-null-sink", "sink_name=headset rate=48000");
  // A player on the default output moves with it; the others are held to their outputs (a
  // player on a gone output moves to the default). A tone held to each output but the one
  // the tap takes must stay out of it.
  ToneApp follower = Play(440, "");
  ToneApp onHeadset = Play(660, "headset");
  ToneApp onMicFeed = Play(1000, "mic_feed");
  Capture capture;
  ASSERT_NO_FATAL_FAILURE(BuildCapture({}, std::nullopt, capture));
  LiveRecorder host(server_.address(), "com.example.device", 48000, 1, /*dontMove=*/true);
  {
    SCOPED_TRACE("the default output as the capture starts");
    ExpectTonesSettle(host, {{0, {440}, {660, 1000}}});
  }
  PulseControl control(server_.address(), Clock::now() + kChangeTime);
  control.SetDefaultSink("headset");
  ToneApp onSpeaker = Play(880, "speaker");  // held there, now that it is not the default
  {
    SCOPED_TRACE("the user switches to the headset");
    ExpectTonesSettle(host, {{0, {440, 660}, {880, 1000}}});
  }
  {
    SCOPED_TRACE("the headset is unplugged");
    control.UnloadModule(headset);
    // The session manager chooses the next default; both players of the headset move there.
    const std::map<std::string, double> held = {{"speaker", 880}, {"mic_feed", 1000}};
    std::string next;
    for (auto deadline = Clock::now() + kChangeTime; !held.count(next) && Clock::now() < deadline;)
      next = control.ReadDefaults().sink;
    ASSERT_TRUE(held.count(next)) << "the default output is now " << next;
    ChannelTones expected{0, {440, 660, held.at(next)}, {}};
    for (const auto& [sink, tone] : held)
      if (sink != next) expected.absent.push_back(tone);
    ExpectTonesSettle(host, {expected});
  }
  Status health = system_.CheckCapture(capture.tap, capture.device);
  EXPECT_TRUE(health.ok) << health.detail;
  EXPECT_TRUE(system_.DestroyAggregate(capture.device).ok);
  EXPECT_TRUE(system_.DestroyTap(capture.tap).ok);
}

// WirePlumber, which keeps the desktop's defaults, restarts (it crashed, or was updated): the
// defaults chosen after that are still the ones the helper reads and follows.
TEST_F(PipeWireSystemTest, DefaultsAreFollowedAfterTheSessionManagerRestarts) {
  PulseControl control(server_.address(), Clock::now() + kChangeTime);
  control.LoadModule("module-null-sink", "sink_name=headset rate=48000");
  control.LoadModule("module-remap-source", "source_name=headset_mic master=headset.monitor channels=1");
  ToneApp onHeadset = Play(660, "headset");
  ToneApp onSpeaker = Play(880, "speaker");
  Capture capture;
  ASSERT_NO_FATAL_FAILURE(BuildCapture({}, std::nullopt, capture));
  {
    LiveRecorder host(server_.address(), "com.example.device", 48000, 1, /*dontMove=*/true);
    ExpectTonesSettle(host, {{0, {880}, {660}}});
  }

  server_.RestartSessionManager();
  // Refused, or undone, until the new WirePlumber has taken over the defaults.
  control.SetDefaults("headset", "headset_mic", Clock::now() + kChangeTime);
  std::optional<std::string> microphone;
  for (auto deadline = Clock::now() + kChangeTime; microphone != "headset_mic" && Clock::now() < deadline;)
    microphone = system_.DefaultInputDevice().uid;
  EXPECT_EQ(microphone, "headset_mic");
  EXPECT_TRUE(system_.CheckCapture(capture.tap, capture.device).ok);
  EXPECT_TRUE(system_.DestroyAggregate(capture.device).ok);
  EXPECT_TRUE(system_.DestroyTap(capture.tap).ok);
}

// WirePlumber restarts during a capture. Its links go with it, and the new one links nothing
// while a node it found at its start waits to be configured (this server's null sinks do, for
// good): the host's recorder open on the device, and one it opens afterwards by the device's
// UID, hear the tapped application all the same. Then the device's ending, by "stop" and by
// the helper's connection closing, leaves nothing of it on the server.
TEST_F(PipeWireSystemTest, RecordersOnTheDeviceHearItAfterTheSessionManagerRestarts) {
  ToneApp app = Play(440, "speaker");
  const ProcessInfo* process = Listed("org.example.Playerspeaker");
  ASSERT_TRUE(process);
  Capture capture;
  ASSERT_NO_FATAL_FAILURE(BuildCapture({process->object}, std::nullopt, capture));
  // Another helper's device, which ends with its connection.
  auto other = std::make_unique<PipeWireSystem>(
      PipeWireSystem::Options{server_.ClientEnvironment().at("PIPEWIRE_REMOTE")});
  Capture otherCapture;
  ASSERT_NO_FATAL_FAILURE(BuildCapture(*other, {}, std::nullopt, "com.example.other", otherCapture));
  const std::vector<ChannelTones> expected = {{0, {440}, {}}};
  LiveRecorder before(server_.address(), "com.example.device", 48000, 1, /*dontMove=*/true);
  ExpectTonesSettle(before, expected);

  server_.RestartSessionManager();
  {
    SCOPED_TRACE("the recorder open across the restart");
    ExpectTonesSettle(before, expected);
  }
  for (bool dontMove : {false, true}) {
    SCOPED_TRACE(dontMove ? "a recorder held to the device" : "a recorder opened as a browser does");
    LiveRecorder after(server_.address(), "com.example.device", 48000, 1, dontMove);
    ExpectTonesSettle(after, expected);
  }
  {
    SCOPED_TRACE("a native recorder (pw-record) opened by the device's UID");
    EXPECT_EQ(ToneFaults(RecordNatively("com.example.device", server_.ClientEnvironment()), expected), "");
  }
  EXPECT_TRUE(system_.CheckCapture(capture.tap, capture.device).ok);

  EXPECT_TRUE(system_.DestroyAggregate(capture.device).ok);
  EXPECT_TRUE(before.Ended(Clock::now() + kChangeTime)) << "the recorder outlived the device";
  EXPECT_TRUE(system_.DestroyTap(capture.tap).ok);
  other.reset();
  for (const char* uid : {"com.example.device", "com.example.other"}) {
    DeviceList left;
    for (auto deadline = Clock::now() + kChangeTime; Clock::now() < deadline;) {
      left = system_.DevicesWithUid(uid);
      if (left.status.ok && left.devices.empty()) break;
    }
    EXPECT_TRUE(left.status.ok) << left.status.detail;
    EXPECT_TRUE(left.devices.empty()) << uid << " is left";
  }
}

}  // namespace
}  // namespace audiotap::pipewire
