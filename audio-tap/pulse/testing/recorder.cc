/*
 * Records a source through a libpulse stream and measures tones in the result. OnRead appends each
 * fragment to samples_ and wakes the connection; Settled and Ended wait on that connection with a
 * condition over samples_ and the stream's state. Both callbacks carry a pointer to the recorder,
 * so they are removed before the stream is released. RecordSettled is the one-shot form, and
 * ToneAmplitude works on one channel taken from a recording.
 */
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

// Root mean square of one channel over the frames [from, to). Positions are frames, so each is
// multiplied by the channel count to index the interleaved samples. An empty range gives 0 instead
// of a division by zero.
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
  // Interleaved data holds one sample per channel in turn: with 2 channels, channel 1 is samples
  // 1, 3, 5 and so on.
  for (std::size_t i = channel; i < samples.size(); i += channels) out.push_back(samples[i]);
  return out;
}

LiveRecorder::LiveRecorder(const std::string& server, const std::string& source,
                           std::uint32_t rate, std::uint32_t channels, bool dontMove)
    : source_(source), rate_(rate), channels_(channels), connection_("tone test recorder", server) {
  pulse::Connection::Lock lock(connection_);
  std::string error;
  if (!connection_.EnsureConnectedLocked(Clock::now() + std::chrono::seconds(30), &error))
    throw std::runtime_error(error);
  pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
  stream_ = pa_stream_new(connection_.ContextLocked(), "tone test", &format, nullptr);
  if (!stream_)
    throw std::runtime_error("cannot record " + std::to_string(channels) + " channels at " +
                             std::to_string(rate) + " Hz: " + connection_.LastErrorLocked());
  pa_stream_set_read_callback(stream_, OnRead, this);
  pa_stream_set_state_callback(stream_, OnState, this);
  pa_buffer_attr attr;
  // All bits set is libpulse's "let the server choose" for every field of the struct; only
  // fragsize is then given a value.
  std::memset(&attr, 0xff, sizeof attr);
  // 20000 microseconds of audio per fragment. At 48000 Hz with 2 channels that is 960 frames of 8
  // bytes, 7680 bytes. Together with PA_STREAM_ADJUST_LATENCY it makes data arrive in small steps,
  // so waits end soon after their condition holds.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &format));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                              (dontMove ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
    // The destructor does not run when a constructor throws, so the stream is taken apart by hand
    // here.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    throw std::runtime_error("cannot record " + source + ": " + connection_.LastErrorLocked());
  }
}

LiveRecorder::~LiveRecorder() {
  // The lock is local to this body and so is released before connection_, a member, is destroyed.
  // The stream must be gone by then too.
  pulse::Connection::Lock lock(connection_);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void LiveRecorder::OnRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<LiveRecorder*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 &&
         bytes > 0) {
    std::size_t count = bytes / sizeof(float);
    // Null data with a nonzero size is a hole in the stream. It is filled with silence so that
    // later samples keep their place in time, and it has to be dropped like a real fragment.
    if (data)
      self->samples_.insert(self->samples_.end(), static_cast<const float*>(data),
                            static_cast<const float*>(data) + count);
    else
      self->samples_.resize(self->samples_.size() + count, 0.0f);
    pa_stream_drop(stream);
  }
  self->connection_.Wake();
}

void LiveRecorder::OnState(pa_stream*, void* userdata) {
  static_cast<LiveRecorder*>(userdata)->connection_.Wake();
}

bool LiveRecorder::Ended(Clock::time_point deadline) {
  pulse::Connection::Lock lock(connection_);
  std::string error;
  std::vector<pa_operation*> none;
  // The wait's own result is not needed, as the state is read again below. A stream that is still
  // connecting counts as good, so it has not ended.
  connection_.WaitLocked([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, none,
                         deadline, &error);
  return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
}

Recording LiveRecorder::Settled(const std::vector<std::uint32_t>& sounding,
                                std::chrono::milliseconds length, Clock::time_point deadline) {
  pulse::Connection::Lock lock(connection_);
  samples_.clear();
  // Lengths in frames: at 48000 Hz a tenth is 4800, and a length of 500 ms wants 24000.
  const std::size_t tenth = rate_ / 10;
  const std::size_t wanted = rate_ * static_cast<std::size_t>(length.count()) / 1000;
  std::size_t start = SIZE_MAX;  // the frame the measured stretch begins at
  std::size_t checked = 0;       // frames looked at while waiting for sound
  std::vector<pa_operation*> none;
  // Runs at each wake-up and keeps its place in `checked`, so each tenth is measured once. If the
  // tenth from 4800 to 9600 is the first where all channels sound, `start` becomes 9600 and the
  // wait ends at 33600 frames. The tenth that passed is left out of the result, so the onset of
  // the sound is not measured.
  auto done = [&] {
    // Ends the wait early, since a dead stream delivers nothing more. The state is tested again
    // after the wait to turn this into an error.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return true;
    std::size_t frames = samples_.size() / channels_;
    while (start == SIZE_MAX && checked + tenth <= frames) {
      bool allSound = true;
      for (std::uint32_t channel : sounding)
        allSound = allSound && Rms(samples_, checked, checked + tenth, channels_, channel) > 0.01;
      checked += tenth;
      if (allSound) start = checked;
    }
    return start != SIZE_MAX && frames >= start + wanted;
  };
  std::string error;
  bool finished = connection_.WaitLocked(done, none, deadline, &error);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
    throw std::runtime_error("recording " + source_ + " failed: " + connection_.LastErrorLocked());
  // Also reached when the sound began but the deadline came before `wanted` frames followed. The
  // levels of the last tenth show which channel was silent.
  if (!finished || start == SIZE_MAX) {
    std::string levels;
    std::size_t frames = samples_.size() / channels_;
    for (std::uint32_t channel = 0; channel < channels_; ++channel)
      levels += " " + std::to_string(frames >= tenth ? Rms(samples_, frames - tenth, frames,
                                                           channels_, channel)
                                                     : 0.0);
    throw std::runtime_error("recording " + source_ + ": the channels never all sounded (" +
                             error + "; " + std::to_string(frames) +
                             " frames, the last tenth's levels" + levels + ")");
  }
  Recording recording{rate_, channels_, {}};
  recording.samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(start * channels_),
                           samples_.begin() + static_cast<std::ptrdiff_t>((start + wanted) * channels_));
  return recording;
}

Recording RecordSettled(const std::string& server, const std::string& source, std::uint32_t rate,
                        std::uint32_t channels, const std::vector<std::uint32_t>& sounding,
                        std::chrono::milliseconds length, Clock::time_point deadline) {
  LiveRecorder recorder(server, source, rate, channels, /*dontMove=*/true);
  return recorder.Settled(sounding, length, deadline);
}

// Runs the Goertzel recurrence at 17 frequencies, from 4 Hz below to 4 Hz above in steps of 0.5,
// and keeps the largest result.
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
    // A sine of amplitude A over N samples gives a magnitude near A * N / 2, so 2 / N brings back
    // A: 0.5 over 48000 samples gives 12000, then 0.5. Rounding can push a tiny power below zero,
    // hence the inner max before the root.
    best = std::max(best, 2 * std::sqrt(std::max(power, 0.0)) / double(samples.size()));
  }
  return best;
}

}  // namespace audiotap::testing
