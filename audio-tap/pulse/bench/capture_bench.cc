// The helper's captures on a private PulseAudio and a private PipeWire, measured once each:
//   start to ready   from writing "start" to reading "ready"      target ≤ 100 ms (PulseAudio),
//                                                                  ≤ 250 ms (PipeWire)
//   relay latency    a tone's onset in the device's tap channel, against the same onset in the
//                    speaker's monitor, both recorded here         target ≤ 30 ms
//   helper CPU       the helper's CPU time during a capture         target ≤ 2 % of one core
//   dropouts         10 ms stretches without the tone in 60 s      target none
// Usage: audiotap_capture_bench [seconds of the dropout recording, default 60]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pulse/stream.h>
#include <unistd.h>

#include "helper_process.h"
#include "pulse/pulse_connection.h"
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

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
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

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Measure(SoundServer::Kind kind, int dropoutSeconds) {
  SoundServer server(kind);
  const std::string name = SoundServer::KindName(kind);
  ToneApp microphone(server.ClientEnvironment(), {1000, "Microphone", "org.example.Mic", "", "mic_feed"});
  ToneApp app(server.ClientEnvironment(), {440, "Player", "org.example.Player", "", ""});
  HelperProcess helper({{"PULSE_SERVER", server.address()}});
  helper.waitForEvent("hello");
  helper.listUntil([&](const json& items) {
    for (const json& item : items)
      if (item["pid"] == app.pid() && item["lastOutputMsAgo"].get<long long>() >= 0) return true;
    return false;
  });

  std::vector<double> startTimes;
  json ready;
  for (int i = 0; i < 10; ++i) {
    auto sent = Clock::now();
    helper.send(R"({"cmd":"start","bundleId":"org.example.Player"})");
    ready = helper.waitForEvent("ready");
    startTimes.push_back(Ms(Clock::now() - sent));
  }
  std::sort(startTimes.begin(), startTimes.end());
  std::printf("%-10s start to ready: median %.1f ms, worst %.1f ms (10 starts; target %d ms)\n",
              name.c_str(), startTimes[5], startTimes[9],
              kind == SoundServer::Kind::kPulseAudio ? 100 : 250);

  // Latency: onsets of the tone after a pause, in the speaker's monitor and in the device.
  const std::uint32_t channels = ready["channels"].get<std::uint32_t>();
  const std::uint32_t tapChannel = ready["tapChannel"].get<std::uint32_t>();
  TimedRecorder direct(server.address(), "speaker.monitor", 2, 0);
  TimedRecorder device(server.address(), ready["deviceUID"].get<std::string>(), channels, tapChannel);
  std::vector<double> lags;
  for (int i = 0; i < 5; ++i) {
    app.Cork();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto uncorked = Clock::now();
    app.Uncork();
    std::optional<Clock::time_point> a, b;
    for (auto deadline = Clock::now() + std::chrono::seconds(5);
         Clock::now() < deadline && !(a && b);
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      a = direct.Onset(uncorked);
      b = device.Onset(uncorked);
    }
    if (a && b) lags.push_back(Ms(*b - *a));
  }
  std::sort(lags.begin(), lags.end());
  if (lags.empty())
    std::printf("%-10s relay latency: no onset seen\n", name.c_str());
  else
    std::printf("%-10s relay latency: median %.1f ms, worst %.1f ms (%zu onsets; target 30 ms)\n",
                name.c_str(), lags[lags.size() / 2], lags.back(), lags.size());

  // CPU and dropouts over one long recording of the device.
  double cpuBefore = CpuSeconds(helper.pid());
  auto began = Clock::now();
  audiotap::testing::Recording long_ = audiotap::testing::RecordSettled(
      server.address(), ready["deviceUID"].get<std::string>(), kRate, channels, {tapChannel},
      std::chrono::seconds(dropoutSeconds), Clock::now() + std::chrono::seconds(dropoutSeconds + 60));
  double cpu = (CpuSeconds(helper.pid()) - cpuBefore) / std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<float> tap = long_.Channel(tapChannel);
  const std::size_t window = kRate / 100;
  int gaps = 0;
  for (std::size_t at = 0; at + window <= tap.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(tap[i]) * tap[i];
    if (std::sqrt(sum / double(window)) < 0.02) ++gaps;
  }
  std::printf("%-10s helper CPU: %.2f %% of one core; dropouts: %d silent 10 ms stretches in %d s "
              "(targets 2 %%, none)\n",
              name.c_str(), cpu * 100, gaps, dropoutSeconds);
  helper.closeStdin();
  helper.waitExit();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  for (SoundServer::Kind kind : {SoundServer::Kind::kPulseAudio, SoundServer::Kind::kPipeWire})
    Measure(kind, seconds);
  return 0;
}
