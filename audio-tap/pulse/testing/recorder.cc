#include "pulse/testing/recorder.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>

#include "pulse/pulse_connection.h"

namespace audiotap::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Capture {
  pulse::Connection* connection;
  std::vector<float> samples;
};

void OnRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* capture = static_cast<Capture*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 &&
         bytes > 0) {
    std::size_t count = bytes / sizeof(float);
    if (data)
      capture->samples.insert(capture->samples.end(), static_cast<const float*>(data),
                              static_cast<const float*>(data) + count);
    else
      capture->samples.resize(capture->samples.size() + count, 0.0f);
    pa_stream_drop(stream);
  }
  capture->connection->Wake();
}

void OnState(pa_stream*, void* userdata) { static_cast<Capture*>(userdata)->connection->Wake(); }

double Rms(const std::vector<float>& samples, std::size_t from, std::size_t to,
           std::uint32_t channels, std::uint32_t channel) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = from * channels + channel; i < to * channels; i += channels, ++n)
    sum += double(samples[i]) * samples[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}

}  // namespace

std::vector<float> Recording::Channel(std::uint32_t channel) const {
  std::vector<float> out;
  for (std::size_t i = channel; i < samples.size(); i += channels) out.push_back(samples[i]);
  return out;
}

Recording RecordSettled(const std::string& server, const std::string& source, std::uint32_t rate,
                        std::uint32_t channels, const std::vector<std::uint32_t>& sounding,
                        std::chrono::milliseconds length, Clock::time_point deadline) {
  pulse::Connection connection("tone test recorder", server);
  pulse::Connection::Lock lock(connection);
  std::string error;
  if (!connection.EnsureConnectedLocked(deadline, &error)) throw std::runtime_error(error);
  pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
  pa_stream* stream = pa_stream_new(connection.ContextLocked(), "tone test", &format, nullptr);
  if (!stream)
    throw std::runtime_error("cannot record " + std::to_string(channels) + " channels at " +
                             std::to_string(rate) + " Hz: " + connection.LastErrorLocked());
  Capture capture{&connection, {}};
  pa_stream_set_read_callback(stream, OnRead, &capture);
  pa_stream_set_state_callback(stream, OnState, &capture);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &format));
  pa_stream_connect_record(stream, source.c_str(), &attr,
                           static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE));
  const std::size_t tenth = rate / 10;
  const std::size_t wanted = rate * static_cast<std::size_t>(length.count()) / 1000;
  std::size_t start = SIZE_MAX;  // the frame the measured stretch begins at
  std::size_t checked = 0;       // frames looked at while waiting for sound
  std::vector<pa_operation*> none;
  auto done = [&] {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return true;
    std::size_t frames = capture.samples.size() / channels;
    while (start == SIZE_MAX && checked + tenth <= frames) {
      bool allSound = true;
      for (std::uint32_t channel : sounding)
        allSound = allSound && Rms(capture.samples, checked, checked + tenth, channels, channel) > 0.01;
      checked += tenth;
      if (allSound) start = checked;
    }
    return start != SIZE_MAX && frames >= start + wanted;
  };
  bool finished = connection.WaitLocked(done, none, deadline, &error);
  bool failed = !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
  std::string streamError = connection.LastErrorLocked();
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (!failed) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  if (failed) throw std::runtime_error("recording " + source + " failed: " + streamError);
  if (!finished || start == SIZE_MAX) {
    std::string levels;
    std::size_t frames = capture.samples.size() / channels;
    for (std::uint32_t channel = 0; channel < channels; ++channel)
      levels += " " + std::to_string(frames >= tenth ? Rms(capture.samples, frames - tenth, frames,
                                                           channels, channel)
                                                     : 0.0);
    throw std::runtime_error("recording " + source + ": the channels never all sounded (" +
                             error + "; " + std::to_string(frames) +
                             " frames, the last tenth's levels" + levels + ")");
  }
  Recording recording{rate, channels, {}};
  recording.samples.assign(capture.samples.begin() + static_cast<std::ptrdiff_t>(start * channels),
                           capture.samples.begin() +
                               static_cast<std::ptrdiff_t>((start + wanted) * channels));
  return recording;
}

double ToneAmplitude(const std::vector<float>& samples, std::uint32_t rate, double frequency) {
  double best = 0;
  for (double f = frequency - 4; f <= frequency + 4; f += 0.5) {
    const double w = 2 * std::numbers::pi * f / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
      double s0 = x + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    best = std::max(best, 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size()));
  }
  return best;
}

}  // namespace audiotap::testing
