// The helper's captures on a private PulseAudio and a private PipeWire, measured once each:
//   start to ready   from writing "start" to reading "ready"      target ≤ 100 ms (PulseAudio),
//                                                                  ≤ 250 ms (PipeWire)
//   first sound      from "ready" to the first sound a recorder opened then records
//                                                                  target ≤ 150 ms
//   relay latency    a tone's onset in the device's tap channel, against the same onset in the
//                    speaker's monitor, both recorded here         target ≤ 30 ms
//   microphone lag   the same for the microphone's channel against the microphone's own feed;
//                    its difference to the tap's is the skew       target ≤ 5 ms apart
//   after a stall    the tap's latency 1 s after the helper was stopped for 0.3 s
//   helper CPU       the helper's CPU time during a capture         target ≤ 1 % of one core
//                    (on PipeWire, where the helper only links ports, ≤ 0.2 %); and each
//                    thread's share and wakeups a second (voluntary context switches)
//   server CPU       the server's processes' CPU time during that capture, and during a
//                    recording of the speaker's monitor alone (no capture) as long
//   dropouts         10 ms stretches without the tone in 60 s      target none
//   clicks           breaks in the tap's tone in those 60 s: silence put in or frames cut,
//                    shorter than a dropout                        target none
//   isolation        the tap's tone in the microphone's channel and the other way round
//                                                                  target ≥ 40 dB
//   clock offset     an application on a sink whose clock runs 1 % fast (then slow): a pipe
//                    sink read at 1.01 (0.99) times real time, so the server cannot resample
//                    the offset away; what the server holds for the relay over the run, and
//                    the lag after it                              target: bounded, ≤ 30 ms
// Usage: audiotap_capture_bench [seconds of the dropout recording, default 60]
//                               [PulseAudio|PipeWire|PW-pulse|offset]
// (all unless one is named; PW-pulse is PipeWire with the helper on pipewire-pulse; offset
// taps an application whose sink runs 1 % fast, then 1 % slow, on PulseAudio)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <unistd.h>

#include "helper_process.h"
#include "pulse/pulse_connection.h"
#include "pulse/testing/pulse_control.h"
#include "pulse/testing/recorder.h"
#include "pulse/testing/sound_server.h"
#include "pulse/testing/tone_app.h"

namespace {

using audiotap::testing::SoundServer;
using audiotap::testing::ToneApp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;

// Records one channel of a source and notes when each piece arrived, to date a tone's onset.
class TimedRecorder {
 public:
  TimedRecorder(const std::string& server, const std::string& source, std::uint32_t channels,
                std::uint32_t channel)
      : connection_("latency recorder", server), channels_(channels), channel_(channel) {
    audiotap::pulse::Connection::Lock lock(connection_);
    std::string error;
    if (!connection_.EnsureConnectedLocked(Clock::now() + std::chrono::seconds(10), &error))
      throw std::runtime_error(error);
    pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRate, static_cast<std::uint8_t>(channels)};
    stream_ = pa_stream_new(connection_.ContextLocked(), "latency", &format, nullptr);
    pa_stream_set_read_callback(stream_, OnRead, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(5000, &format));
    pa_stream_connect_record(stream_, source.c_str(), &attr,
                             static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                            PA_STREAM_DONT_MOVE));
  }
  ~TimedRecorder() {
    audiotap::pulse::Connection::Lock lock(connection_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // How many frames arrived so far.
  std::size_t Frames() {
    audiotap::pulse::Connection::Lock lock(connection_);
    return samples_.size();
  }

  // When the first 5 ms with sound after `after` was recorded here; nothing when none yet.
  std::optional<Clock::time_point> Onset(Clock::time_point after) {
    audiotap::pulse::Connection::Lock lock(connection_);
    const std::size_t window = kRate / 200;
    std::size_t start = 0;
    while (start < arrivals_.size() && arrivals_[start].first < after) ++start;
    std::size_t first = start ? arrivals_[start - 1].second : 0;
    for (std::size_t at = first; at + window <= samples_.size(); at += window) {
      double sum = 0;
      for (std::size_t i = at; i < at + window; ++i) sum += double(samples_[i]) * samples_[i];
      if (std::sqrt(sum / double(window)) < 0.05) continue;
      for (const auto& [time, end] : arrivals_)  // the piece that brought this frame
        if (end > at) return time - std::chrono::microseconds((end - at) * 1000000 / kRate);
    }
    return std::nullopt;
  }

 private:
  static void OnRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<TimedRecorder*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 &&
           bytes > 0) {
      std::size_t frames = bytes / sizeof(float) / self->channels_;
      for (std::size_t f = 0; f < frames; ++f)
        self->samples_.push_back(data ? static_cast<const float*>(data)[f * self->channels_ +
                                                                        self->channel_]
                                      : 0.0f);
      self->arrivals_.emplace_back(Clock::now(), self->samples_.size());
      pa_stream_drop(stream);
    }
  }

  audiotap::pulse::Connection connection_;
  const std::uint32_t channels_, channel_;
  pa_stream* stream_ = nullptr;
  std::vector<float> samples_;                                   // under the loop's lock
  std::vector<std::pair<Clock::time_point, std::size_t>> arrivals_;  // (when, frames so far)
};

// CPU seconds from a /proc stat file: a process's, or one thread's (/proc/<pid>/task/<tid>).
double CpuSecondsIn(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  return double(std::stoll(fields.at(11)) + std::stoll(fields.at(12))) /
         double(::sysconf(_SC_CLK_TCK));
}

double CpuSeconds(pid_t pid) { return CpuSecondsIn("/proc/" + std::to_string(pid) + "/stat"); }

// Breaks in a steady tone of `frequency`: a sine's samples keep x[n+1] = 2 cos(w) x[n] - x[n-1],
// and silence put in or frames cut leave a sample far off that, while the server's resampling
// for the rate control (at most 1.5 % off) stays within a thousandth of the tone's amplitude.
// Samples off within 5 ms of each other are one click.
int Clicks(const std::vector<float>& x, double frequency) {
  const double amplitude = audiotap::testing::ToneAmplitude(x, kRate, frequency);
  if (amplitude <= 0 || x.size() < 3) return 0;
  const double c = 2 * std::cos(2 * M_PI * frequency / kRate);
  int clicks = 0;
  std::optional<std::size_t> last;
  for (std::size_t n = 1; n + 1 < x.size(); ++n) {
    if (std::abs(double(x[n + 1]) - c * x[n] + x[n - 1]) <= 0.1 * amplitude) continue;
    if (!last || n - *last > kRate / 200) ++clicks;
    last = n;
  }
  return clicks;
}

// One thread of a process: its name, CPU seconds and how often it was switched out (each
// wait for the next event is one voluntary switch: that counts its wakeups).
struct ThreadUsage {
  std::string name;
  double cpuSeconds = 0;
  long long switches = 0;
};

std::map<pid_t, ThreadUsage> ThreadsOf(pid_t pid) {
  std::map<pid_t, ThreadUsage> threads;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(task.c_str()), ::closedir);
  if (!dir) return threads;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = std::atoi(entry->d_name);
    ThreadUsage usage;
    std::ifstream status(task + "/" + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) usage.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        usage.switches = std::stoll(line.substr(line.find(':') + 1));
    }
    try {
      usage.cpuSeconds = CpuSecondsIn(task + "/" + entry->d_name + "/stat");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    threads[tid] = usage;
  }
  return threads;
}

// Each thread's share of a core and wakeups a second between two readings.
void PrintThreads(const std::string& name, const std::map<pid_t, ThreadUsage>& before,
                  const std::map<pid_t, ThreadUsage>& after, double seconds) {
  for (const auto& [tid, usage] : after) {
    auto was = before.find(tid);
    const double cpu = usage.cpuSeconds - (was == before.end() ? 0 : was->second.cpuSeconds);
    const long long switches = usage.switches - (was == before.end() ? 0 : was->second.switches);
    std::printf("%-10s helper thread %d (%s): %.2f %% of one core, %.0f wakeups/s\n", name.c_str(),
                tid, usage.name.c_str(), cpu / seconds * 100, double(switches) / seconds);
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The lag of `player`'s onset in `there` behind the same onset in `here`, in ms: the player
// corked for `pause`, then uncorked; nothing when either recorder missed the onset in 5 s.
std::optional<double> OnsetLag(ToneApp& player, TimedRecorder& here, TimedRecorder& there,
                               std::chrono::milliseconds pause) {
  player.Cork();
  std::this_thread::sleep_for(pause);
  const auto uncorked = Clock::now();
  player.Uncork();
  std::optional<Clock::time_point> a, b;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline && !(a && b);
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    a = here.Onset(uncorked);
    b = there.Onset(uncorked);
  }
  if (!a || !b) return std::nullopt;
  return Ms(*b - *a);
}

// `throughPulse`: on PipeWire, the helper talks to pipewire-pulse (libpulse) rather than to
// PipeWire's own core, as it does where the native backend cannot connect.
void Measure(SoundServer::Kind kind, bool throughPulse, int dropoutSeconds) {
  SoundServer server(kind);
  const std::string name = kind == SoundServer::Kind::kPipeWire && throughPulse
                               ? std::string("PW-pulse")
                               : SoundServer::KindName(kind);
  ToneApp microphone(server.ClientEnvironment(), {1000, "Microphone", "org.example.Mic", "", "mic_feed"});
  ToneApp app(server.ClientEnvironment(), {440, "Player", "org.example.Player", "", ""});
  // As a host starts it: on PipeWire the helper runs natively (PIPEWIRE_REMOTE).
  audiotap::testing::Environment helperEnvironment = server.ClientEnvironment();
  if (throughPulse) helperEnvironment.erase("PIPEWIRE_REMOTE");
  HelperProcess helper(helperEnvironment);
  helper.waitForEvent("hello");
  helper.listUntil([&](const json& items) {
    for (const json& item : items)
      if (item["pid"] == app.pid() && item["lastOutputMsAgo"].get<long long>() >= 0) return true;
    return false;
  });

  std::vector<double> startTimes, firstSounds;
  json ready;
  constexpr int kStarts = 20;
  for (int i = 0; i < kStarts; ++i) {
    helper.send(R"({"cmd":"stop"})");
    helper.waitForEvent("stopped");
    auto sent = Clock::now();
    helper.send(R"({"cmd":"start","bundleId":"org.example.Player"})");
    ready = helper.waitForEvent("ready");
    auto readyAt = Clock::now();
    startTimes.push_back(Ms(readyAt - sent));
    TimedRecorder opened(server.address(), ready["deviceUID"].get<std::string>(),
                         ready["channels"].get<std::uint32_t>(), ready["tapChannel"].get<std::uint32_t>());
    std::optional<Clock::time_point> sound;
    for (auto deadline = readyAt + std::chrono::seconds(5); Clock::now() < deadline && !sound;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      sound = opened.Onset(readyAt);
    if (sound) firstSounds.push_back(Ms(*sound - readyAt));
  }
  std::sort(startTimes.begin(), startTimes.end());
  std::sort(firstSounds.begin(), firstSounds.end());
  std::printf("%-10s start to ready: median %.1f ms, worst %.1f ms (%d starts; target %d ms)\n",
              name.c_str(), startTimes[kStarts / 2], startTimes.back(), kStarts,
              kind == SoundServer::Kind::kPulseAudio ? 100 : 250);
  if (!firstSounds.empty()) {
    const auto late = std::count_if(firstSounds.begin(), firstSounds.end(),
                                    [](double ms) { return ms > 150; });
    std::printf("%-10s first sound after ready: median %.1f ms, worst %.1f ms, %ld over 150 ms "
                "(%zu of %d; target 150 ms)\n",
                name.c_str(), firstSounds[firstSounds.size() / 2], firstSounds.back(),
                static_cast<long>(late), firstSounds.size(), kStarts);
  }

  // Latency: onsets of the tone after a pause, in the speaker's monitor and in the device.
  const std::uint32_t channels = ready["channels"].get<std::uint32_t>();
  const std::uint32_t tapChannel = ready["tapChannel"].get<std::uint32_t>();
  const std::string uid = ready["deviceUID"].get<std::string>();
  // The recorders that date onsets take 5 ms pieces, which makes the speaker and the device
  // render in 5 ms blocks; they are gone before the CPU is measured, which sees only what a
  // host's recorder asks for.
  {
    TimedRecorder direct(server.address(), "speaker.monitor", 2, 0);
    TimedRecorder device(server.address(), uid, channels, tapChannel);
    TimedRecorder micDirect(server.address(), "mic_feed.monitor", 1, 0);
    TimedRecorder micDevice(server.address(), uid, channels, 0);
    // Onsets of `player` after a pause, here and there; the differences, sorted.
    auto lagsOf = [&](ToneApp& player, TimedRecorder& here, TimedRecorder& there, int times) {
      std::vector<double> lags;
      for (int i = 0; i < times; ++i)
        if (auto lag = OnsetLag(player, here, there, std::chrono::milliseconds(400)))
          lags.push_back(*lag);
      std::sort(lags.begin(), lags.end());
      return lags;
    };
    auto print = [&](const char* what, const std::vector<double>& lags, const char* target) {
      if (lags.empty())
        std::printf("%-10s %s: no onset seen\n", name.c_str(), what);
      else
        std::printf("%-10s %s: median %.1f ms, worst %.1f ms (%zu onsets; target %s)\n", name.c_str(), what,
                    lags[lags.size() / 2], lags.back(), lags.size(), target);
    };
    std::vector<double> tapLags = lagsOf(app, direct, device, 5);
    print("relay latency (tap)", tapLags, "30 ms");
    std::vector<double> micLags = lagsOf(microphone, micDirect, micDevice, 5);
    print("relay latency (microphone)", micLags, "30 ms");
    if (!tapLags.empty() && !micLags.empty())
      std::printf("%-10s microphone-tap skew (difference of medians): %.1f ms (target 5 ms)\n", name.c_str(),
                  micLags[micLags.size() / 2] - tapLags[tapLags.size() / 2]);
    // A stall of the helper: 0.3 s stopped, then 1 s to recover.
    ::kill(helper.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(helper.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    print("relay latency 1 s after a 0.3 s stall", lagsOf(app, direct, device, 3), "as before");
  }

  auto serverCpu = [&] {
    double total = 0;
    for (int pid : server.Pids()) total += CpuSeconds(pid);
    return total;
  };
  // The server's cost of a recorder alone, without the helper's capture in the way.
  double serverBaseline = 0;
  {
    double before = serverCpu();
    auto began = Clock::now();
    audiotap::testing::RecordSettled(server.address(), "speaker.monitor", kRate, 2, {0},
                                     std::chrono::seconds(dropoutSeconds),
                                     Clock::now() + std::chrono::seconds(dropoutSeconds + 60));
    serverBaseline =
        (serverCpu() - before) / std::chrono::duration<double>(Clock::now() - began).count();
  }

  // CPU and dropouts over one long recording of the device.
  double cpuBefore = CpuSeconds(helper.pid());
  const std::map<pid_t, ThreadUsage> threadsBefore = ThreadsOf(helper.pid());
  double serverBefore = serverCpu();
  auto began = Clock::now();
  audiotap::testing::Recording long_ = audiotap::testing::RecordSettled(
      server.address(), ready["deviceUID"].get<std::string>(), kRate, channels, {tapChannel},
      std::chrono::seconds(dropoutSeconds), Clock::now() + std::chrono::seconds(dropoutSeconds + 60));
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  double cpu = (CpuSeconds(helper.pid()) - cpuBefore) / elapsed;
  PrintThreads(name, threadsBefore, ThreadsOf(helper.pid()), elapsed);
  std::printf("%-10s server CPU: %.2f %% of one core recording the device, %.2f %% recording the "
              "speaker's monitor alone\n",
              name.c_str(), (serverCpu() - serverBefore) / elapsed * 100, serverBaseline * 100);
  std::vector<float> tap = long_.Channel(tapChannel);
  const std::size_t window = kRate / 100;
  int gaps = 0;
  for (std::size_t at = 0; at + window <= tap.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(tap[i]) * tap[i];
    if (std::sqrt(sum / double(window)) < 0.02) ++gaps;
  }
  std::printf("%-10s helper CPU: %.2f %% of one core; dropouts: %d silent 10 ms stretches in %d s "
              "(targets 1 %%, none)\n",
              name.c_str(), cpu * 100, gaps, dropoutSeconds);
  std::printf("%-10s clicks in the tap's tone: %d in %d s (target none)\n", name.c_str(),
              Clicks(tap, 440), dropoutSeconds);
  std::vector<float> mic = long_.Channel(0);
  auto amplitude = [](const std::vector<float>& x, double f) {
    return audiotap::testing::ToneAmplitude(x, kRate, f);
  };
  std::printf("%-10s isolation: tap tone %.1f dB below in the microphone's channel, microphone tone "
              "%.1f dB below in the tap's (target 40 dB)\n",
              name.c_str(), 20 * std::log10(amplitude(tap, 440) / amplitude(mic, 440)),
              20 * std::log10(amplitude(mic, 1000) / amplitude(tap, 1000)));
  helper.closeStdin();
  helper.waitExit();
}

// The relay's output as the server sees it: what it holds queued (the sink input's buffer) and
// the rate the relay set, for the helper's one playback stream on the sink `sink`.
struct RelayOutputState {
  double bufferMs = -1;
  std::uint32_t rate = 0;
};

RelayOutputState ReadRelayOutput(audiotap::pulse::Connection& connection, const std::string& sink) {
  struct Round {
    audiotap::pulse::Connection* connection;
    std::string sink;
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    RelayOutputState state;
    int open = 0;
  } round{&connection, sink, PA_INVALID_INDEX, {}, 0};
  audiotap::pulse::Connection::Lock lock(connection);
  pa_context* context = connection.ContextLocked();
  std::string error;
  std::vector<pa_operation*> pending;
  auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* r = static_cast<Round*>(userdata);
    if (eol) {
      --r->open;
      r->connection->Wake();
      return;
    }
    if (info->name == r->sink) r->sinkIndex = info->index;
  };
  round.open = 1;
  pending.push_back(pa_context_get_sink_info_list(context, onSink, &round));
  connection.WaitLocked([&] { return round.open == 0; }, pending,
                        Clock::now() + std::chrono::seconds(5), &error);
  pending.clear();
  // Only the helper's own streams play on the mix sink with a client: the server's ports
  // (remap sinks) have none.
  auto onInput = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* r = static_cast<Round*>(userdata);
    if (eol) {
      --r->open;
      r->connection->Wake();
      return;
    }
    if (info->sink == r->sinkIndex && info->client != PA_INVALID_INDEX) {
      r->state.bufferMs = double(info->buffer_usec) / 1000.0;
      r->state.rate = info->sample_spec.rate;
    }
  };
  round.open = 1;
  pending.push_back(pa_context_get_sink_input_info_list(context, onInput, &round));
  connection.WaitLocked([&] { return round.open == 0; }, pending,
                        Clock::now() + std::chrono::seconds(5), &error);
  return round.state;
}

// A sink whose clock runs `speed` times real time: a pipe sink (which renders as its reader
// takes the sound) read at that pace by a thread here.
class SkewedSink {
 public:
  SkewedSink(const std::string& server, const std::string& fifo, const std::string& name,
             double speed)
      : speed_(speed) {
    audiotap::testing::PulseControl control(server, Clock::now() + std::chrono::seconds(10));
    control.LoadModule("module-pipe-sink", "file=" + fifo + " sink_name=" + name +
                                               " format=float32le rate=48000 channels=2"
                                               " sink_properties=device.description=Skewed");
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open " + fifo);
    reader_ = std::thread([this] { Read(); });
  }
  ~SkewedSink() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

 private:
  void Read() {
    constexpr std::size_t kFrameBytes = 2 * sizeof(float);
    std::vector<char> buffer(1 << 16);
    const auto began = Clock::now();
    double taken = 0;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const double due = std::chrono::duration<double>(Clock::now() - began).count() * kRate *
                         speed_ * kFrameBytes;
      while (taken + double(kFrameBytes) <= due) {
        const auto want = std::min<std::size_t>(
            buffer.size(), std::size_t(due - taken) / kFrameBytes * kFrameBytes);
        const ssize_t got = ::read(fd_, buffer.data(), want);
        if (got <= 0) break;
        taken += double(got);
      }
    }
  }

  const double speed_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
};

// An application playing on a sink whose clock runs `speed` times the device's, tapped for
// `seconds`: the frames its monitor delivers per second of real time show the offset is real,
// and what the server holds for the relay's output must stay bounded all along.
void MeasureClockOffset(double speed, int seconds) {
  SoundServer server(SoundServer::Kind::kPulseAudio);
  char dir[] = "/tmp/qb-skew-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("no temporary directory");
  const std::string fifo = std::string(dir) + "/sink.fifo";
  char label[32];
  std::snprintf(label, sizeof label, "%+.1f %%", (speed - 1) * 100);
  {
    SkewedSink skewed(server.address(), fifo, "skewed", speed);
    ToneApp app(server.ClientEnvironment(),
                {440, "Skewed player", "org.example.Skewed", "", "skewed"});
    HelperProcess helper(server.ClientEnvironment());
    helper.waitForEvent("hello");
    helper.listUntil([&](const json& items) {
      for (const json& item : items)
        if (item["pid"] == app.pid() && item["lastOutputMsAgo"].get<long long>() >= 0) return true;
      return false;
    });
    // The offset, as the monitor delivers it.
    {
      TimedRecorder monitor(server.address(), "skewed.monitor", 2, 0);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::size_t first = monitor.Frames();
      const auto from = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const double rate = double(monitor.Frames() - first) /
                          std::chrono::duration<double>(Clock::now() - from).count();
      std::printf("PulseAudio clock offset %s: the skewed sink's monitor delivers %.0f frames/s "
                  "(%.2f %% off 48000)\n",
                  label, rate, (rate / kRate - 1) * 100);
    }
    helper.send(R"({"cmd":"start","bundleId":"org.example.Skewed"})");
    const json ready = helper.waitForEvent("ready");
    audiotap::pulse::Connection watcher("offset watcher", server.address());
    {
      audiotap::pulse::Connection::Lock lock(watcher);
      std::string error;
      if (!watcher.EnsureConnectedLocked(Clock::now() + std::chrono::seconds(10), &error))
        throw std::runtime_error(error);
    }
    const std::string mix = ready["deviceUID"].get<std::string>() + ".mix";
    std::vector<double> held;
    std::uint32_t rateAtEnd = 0;
    for (int s = 0; s < seconds; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      RelayOutputState state = ReadRelayOutput(watcher, mix);
      if (state.bufferMs >= 0) held.push_back(state.bufferMs);
      rateAtEnd = state.rate;
    }
    // The lag itself at the end, against the skewed sink's monitor.
    TimedRecorder direct(server.address(), "skewed.monitor", 2, 0);
    TimedRecorder device(server.address(), ready["deviceUID"].get<std::string>(),
                         ready["channels"].get<std::uint32_t>(),
                         ready["tapChannel"].get<std::uint32_t>());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::optional<double> lag = OnsetLag(app, direct, device, std::chrono::milliseconds(100));
    std::sort(held.begin(), held.end());
    if (held.empty()) {
      std::printf("PulseAudio clock offset %s: the relay's output was never seen\n", label);
    } else {
      std::printf("PulseAudio clock offset %s: the server held %.1f-%.1f ms (median %.1f) for the "
                  "relay over %d s; relay rate at the end %u Hz; lag after a 100 ms pause %s\n",
                  label, held.front(), held.back(), held[held.size() / 2], seconds, rateAtEnd,
                  lag ? (std::to_string(*lag) + " ms").c_str() : "not seen");
    }
    helper.closeStdin();
    helper.waitExit();
  }
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "PulseAudio") Measure(SoundServer::Kind::kPulseAudio, true, seconds);
  if (only.empty() || only == "PipeWire") Measure(SoundServer::Kind::kPipeWire, false, seconds);
  if (only.empty() || only == "PW-pulse") Measure(SoundServer::Kind::kPipeWire, true, seconds);
  if (only.empty() || only == "offset") {
    MeasureClockOffset(1.01, seconds);
    MeasureClockOffset(0.99, seconds);
  }
  return 0;
}
