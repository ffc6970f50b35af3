#include "pulse/relay.h"

#include <algorithm>
#include <cstring>

#include <pulse/proplist.h>

namespace audiotap::pulse {
namespace {

// Recorded sound arrives in pieces of this length, so the relay adds about this much latency.
constexpr std::uint32_t kFragmentMs = 10;
// What the output keeps queued on the server: enough to ride out a late piece, little enough
// that the device stays close to the application.
constexpr std::uint32_t kOutputBufferMs = 30;
constexpr std::uint32_t kOutputStartMs = 10;
// An input that has delivered nothing while another is this far ahead is silent (a paused
// stream sends nothing); the others go on without it.
constexpr std::size_t kSkewFrames = kRelayRate * 20 / 1000;
// Never hold more than this of one input.
constexpr std::size_t kMaxPendingFrames = kRelayRate / 5;

std::uint32_t Bytes(std::uint32_t ms, std::uint32_t channels) {
  return kRelayRate * ms / 1000 * channels * static_cast<std::uint32_t>(sizeof(float));
}

bool Alive(pa_stream* stream) {
  return stream && PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
}

}  // namespace

Relay::Relay(pa_context* context, std::string name, std::uint32_t channels)
    : context_(context), name_(std::move(name)), channels_(channels) {}

Relay::~Relay() {
  DetachOutput();
  for (auto& [key, input] : inputs_) Disconnect(input->stream);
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
                     const pa_channel_map* map) {
  RemoveInput(key);
  pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRelayRate, static_cast<std::uint8_t>(channels_)};
  pa_channel_map mono;
  if (!map) map = pa_channel_map_init_mono(&mono);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name_.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(context_, name_.c_str(), &format, map, props);
  pa_proplist_free(props);
  if (!stream) return false;
  auto input = std::make_unique<Input>();
  input->relay = this;
  input->stream = stream;
  if (monitoredStream != PA_INVALID_INDEX &&
      pa_stream_set_monitor_stream(stream, monitoredStream) < 0) {
    pa_stream_unref(stream);
    return false;
  }
  pa_stream_set_read_callback(stream, OnRead, input.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = Bytes(kFragmentMs, channels_);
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
                         const pa_channel_map& map, std::uint32_t firstChannel) {
  DetachOutput();
  if (firstChannel + channels_ > totalChannels) return false;
  pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kRelayRate, static_cast<std::uint8_t>(totalChannels)};
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name_.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(context_, name_.c_str(), &format, &map, props);
  pa_proplist_free(props);
  if (!stream) return false;
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = Bytes(kOutputBufferMs, totalChannels);
  attr.prebuf = Bytes(kOutputStartMs, totalChannels);
  if (pa_stream_connect_playback(stream, sink.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                PA_STREAM_DONT_MOVE),
                                 nullptr, nullptr) < 0) {
    pa_stream_unref(stream);
    return false;
  }
  output_ = stream;
  outputChannels_ = totalChannels;
  firstChannel_ = firstChannel;
  return true;
}

void Relay::DetachOutput() {
  Disconnect(output_);
  output_ = nullptr;
  outputChannels_ = 0;
}

bool Relay::OutputAlive() const { return Alive(output_); }

void Relay::OnRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* input = static_cast<Input*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    std::size_t samples = bytes / sizeof(float);
    if (data) {
      const auto* first = static_cast<const float*>(data);
      input->pending.insert(input->pending.end(), first, first + samples);
    } else {
      input->pending.resize(input->pending.size() + samples, 0.0f);  // a hole: silence
    }
    pa_stream_drop(stream);
  }
  std::size_t limit = kMaxPendingFrames * input->relay->channels_;
  if (input->pending.size() > limit)
    input->pending.erase(input->pending.begin(),
                         input->pending.end() - static_cast<std::ptrdiff_t>(limit));
  input->relay->Pump();
}

void Relay::Pump() {
  std::size_t fewest = SIZE_MAX, most = 0;
  for (auto& [key, input] : inputs_) {
    std::size_t frames = input->pending.size() / channels_;
    if (!Alive(input->stream)) continue;
    fewest = std::min(fewest, frames);
    most = std::max(most, frames);
  }
  if (most == 0) return;
  std::size_t frames = most >= kSkewFrames ? most : fewest;
  if (frames == 0) return;

  const bool writing = output_ && pa_stream_get_state(output_) == PA_STREAM_READY;
  if (writing) frame_.assign(frames * outputChannels_, 0.0f);
  for (auto& [key, input] : inputs_) {
    std::size_t take = std::min(frames, input->pending.size() / channels_);
    if (writing) {
      for (std::size_t f = 0; f < take; ++f)
        for (std::uint32_t c = 0; c < channels_; ++c)
          frame_[f * outputChannels_ + firstChannel_ + c] += input->pending[f * channels_ + c];
    }
    input->pending.erase(input->pending.begin(),
                         input->pending.begin() + static_cast<std::ptrdiff_t>(take * channels_));
  }
  if (writing)
    pa_stream_write(output_, frame_.data(), frame_.size() * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
}

}  // namespace audiotap::pulse
