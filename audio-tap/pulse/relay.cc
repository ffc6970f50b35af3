#include "pulse/relay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include <pulse/proplist.h>

namespace audiotap::pulse {
namespace {

constexpr std::size_t FramesOf(std::uint32_t ms) { return std::size_t{kRelayRate} * ms / 1000; }

// Recorded sound arrives in pieces of this length.
constexpr std::uint32_t kFragmentMs = 5;
// What an input holds before it joins the mix (again): more than one of pipewire-pulse's graph
// quanta (about 21 ms), so that the output's requests, which come on the sink's clock, find
// sound between two bursts of pieces. Each time an input runs dry (a busy machine delays the
// helper or the server) its cushion grows by a step, up to a bound.
constexpr std::size_t kCushionFrames = FramesOf(25);
constexpr std::size_t kCushionStepFrames = FramesOf(10);
constexpr std::size_t kMaxCushionFrames = FramesOf(100);
// An input queue longer than its cushion and this is cut back to the cushion: the helper
// stalled, or the input's clock runs ahead of the sink's. Well above the pieces' usual jitter.
constexpr std::size_t kSlackFrames = FramesOf(55);
// Pacing: what the inputs' queues keep at their lowest (half the cushion: pipewire-pulse
// delivers in bursts of a graph quantum, and a queue paced lower runs dry on a busy machine;
// the jitter beyond that is the cushion's job), how often that is checked, and how far the output's rate may move from the
// nominal one: 0.3 %, far beyond any real clock offset (tens of ppm) and a pitch change too
// small to hear or to move a tone out of a measurement's few hertz; a backlog drains at 3 ms
// a second (a stall's larger one is cut back at once).
constexpr std::size_t kFloorFrames = FramesOf(12);
constexpr std::size_t kPacingPeriodFrames = FramesOf(250);
constexpr double kMaxRateOffset = 0.003;
// What the output keeps queued on the server, and the smallest request it answers.
constexpr std::uint32_t kOutputBufferMs = 40;
constexpr std::uint32_t kOutputRequestMs = 5;

std::uint32_t Bytes(std::uint32_t ms, std::uint32_t channels) {
  return static_cast<std::uint32_t>(FramesOf(ms) * channels * sizeof(float));
}

bool Alive(pa_stream* stream) {
  return stream && PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
}

pa_stream* NewStream(pa_context* context, const std::string& name, std::uint32_t channels,
                     const pa_channel_map& map) {
  pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRelayRate, static_cast<std::uint8_t>(channels)};
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(context, name.c_str(), &format, &map, props);
  pa_proplist_free(props);
  return stream;
}

}  // namespace

Relay::Relay(pa_context* context, std::string name) : context_(context), name_(std::move(name)) {}

Relay::~Relay() {
  DetachOutput();
  RemoveAllInputs();
}

// A stream the server has not confirmed yet cannot be disconnected (libpulse refuses), and
// dropping it then would leave it on the server for as long as the connection lasts. It keeps
// its reference until it is ready, is disconnected then, and lets go once it has ended.
void Relay::Retire(pa_stream* stream, void*) {
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      pa_stream_disconnect(stream);
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      break;
    default:
      break;
  }
}

void Relay::Disconnect(pa_stream* stream) {
  if (!stream) return;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
    pa_stream_set_state_callback(stream, Retire, nullptr);
    return;
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

bool Relay::AddInput(std::uint64_t key, const std::string& source, std::uint32_t monitoredStream,
                     std::uint32_t channels, const pa_channel_map& map) {
  RemoveInput(key);
  if (channels == 0 || channels > PA_CHANNELS_MAX || map.channels != channels) return false;
  pa_stream* stream = NewStream(context_, name_, channels, map);
  if (!stream) return false;
  auto input = std::make_unique<Input>();
  input->relay = this;
  input->stream = stream;
  input->channels = channels;
  input->cushion = kCushionFrames;
  if (monitoredStream != PA_INVALID_INDEX &&
      pa_stream_set_monitor_stream(stream, monitoredStream) < 0) {
    pa_stream_unref(stream);
    return false;
  }
  pa_stream_set_read_callback(stream, OnRead, input.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = Bytes(kFragmentMs, channels);
  if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                              PA_STREAM_DONT_MOVE)) < 0) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return false;
  }
  inputs_[key] = std::move(input);
  return true;
}

void Relay::RemoveInput(std::uint64_t key) {
  auto found = inputs_.find(key);
  if (found == inputs_.end()) return;
  Disconnect(found->second->stream);
  inputs_.erase(found);
}

void Relay::RemoveAllInputs() {
  for (auto& [key, input] : inputs_) Disconnect(input->stream);
  inputs_.clear();
}

std::vector<std::uint64_t> Relay::LiveInputs() {
  std::vector<std::uint64_t> live;
  for (auto it = inputs_.begin(); it != inputs_.end();) {
    if (Alive(it->second->stream)) {
      live.push_back(it->first);
      ++it;
    } else {
      Disconnect(it->second->stream);
      it = inputs_.erase(it);
    }
  }
  return live;
}

bool Relay::AttachOutput(const std::string& sink, std::uint32_t totalChannels,
                         const pa_channel_map& map, std::uint32_t channel) {
  DetachOutput();
  if (channel >= totalChannels || map.channels != totalChannels) return false;
  pa_stream* stream = NewStream(context_, name_, totalChannels, map);
  if (!stream) return false;
  pa_stream_set_write_callback(stream, OnWritable, this);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = Bytes(kOutputBufferMs, totalChannels);
  attr.minreq = Bytes(kOutputRequestMs, totalChannels);
  attr.prebuf = attr.minreq;
  if (pa_stream_connect_playback(stream, sink.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                PA_STREAM_DONT_MOVE |
                                                                PA_STREAM_VARIABLE_RATE),
                                 nullptr, nullptr) < 0) {
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return false;
  }
  output_ = stream;
  outputRate_ = kRelayRate;
  period_ = 0;
  outputChannels_ = totalChannels;
  channel_ = channel;
  return true;
}

void Relay::DetachOutput() {
  Disconnect(output_);
  output_ = nullptr;
  outputChannels_ = 0;
}

bool Relay::OutputAlive() const { return Alive(output_); }

bool Relay::OutputSettled() const {
  return !output_ || pa_stream_get_state(output_) != PA_STREAM_CREATING;
}

void Relay::OnRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* input = static_cast<Input*>(userdata);
  const std::uint32_t channels = input->channels;
  const float scale = 1.0f / static_cast<float>(channels);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    const std::size_t frames = bytes / (sizeof(float) * channels);
    if (data) {
      const auto* sample = static_cast<const float*>(data);
      for (std::size_t f = 0; f < frames; ++f, sample += channels) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) sum += sample[c];
        input->queue.push_back(sum * scale);
      }
    } else {
      input->queue.resize(input->queue.size() + frames, 0.0f);  // a hole: silence
    }
    pa_stream_drop(stream);
  }
  std::vector<float>& queue = input->queue;
  if (queue.size() > input->cushion + kSlackFrames)
    queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(input->cushion));
  if (queue.size() >= input->cushion) input->mixing = true;
}

void Relay::OnWritable(pa_stream*, std::size_t bytes, void* userdata) {
  static_cast<Relay*>(userdata)->Write(bytes);
}

void Relay::Write(std::size_t bytes) {
  const std::size_t frames = bytes / (sizeof(float) * outputChannels_);
  if (frames == 0) return;
  block_.assign(frames * outputChannels_, 0.0f);
  for (auto& [key, input] : inputs_) {
    if (!input->mixing) continue;
    std::vector<float>& queue = input->queue;
    const std::size_t take = std::min(frames, queue.size());
    for (std::size_t f = 0; f < take; ++f) block_[f * outputChannels_ + channel_] += queue[f];
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    // Ran dry: wait for a larger cushion rather than play every piece as it trickles in.
    if (take < frames) {
      input->mixing = false;
      input->cushion = std::min(input->cushion + kCushionStepFrames, kMaxCushionFrames);
      input->lowest = SIZE_MAX;
    } else {
      input->lowest = std::min(input->lowest, queue.size());
    }
  }
  pa_stream_write(output_, block_.data(), block_.size() * sizeof(float), nullptr, 0,
                  PA_SEEK_RELATIVE);
  period_ += frames;
  if (period_ >= kPacingPeriodFrames) Pace();
}

void Relay::Pace() {
  period_ = 0;
  std::optional<std::ptrdiff_t> excess;  // frames above the floor, of the input holding fewest
  for (auto& [key, input] : inputs_) {
    if (input->mixing && input->lowest != SIZE_MAX) {
      // An input that ran dry before keeps more: its floor grows with its cushion.
      const std::size_t floor = kFloorFrames + (input->cushion - kCushionFrames);
      const auto above = static_cast<std::ptrdiff_t>(input->lowest) - static_cast<std::ptrdiff_t>(floor);
      excess = excess ? std::min(*excess, above) : above;
    }
    input->lowest = SIZE_MAX;
  }
  // Plays the excess off over the next period: that many frames more than the period holds.
  double offset = excess ? double(*excess) / double(kPacingPeriodFrames) : 0.0;
  offset = std::clamp(offset, -kMaxRateOffset, kMaxRateOffset);
  const auto rate = static_cast<std::uint32_t>(std::lround(kRelayRate * (1.0 + offset)));
  if (rate == outputRate_) return;
  if (pa_operation* op = pa_stream_update_sample_rate(output_, rate, nullptr, nullptr)) {
    pa_operation_unref(op);
    outputRate_ = rate;
  }
}

}  // namespace audiotap::pulse
