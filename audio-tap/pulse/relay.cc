#include "pulse/relay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>

namespace audiotap::pulse {
namespace {

constexpr std::size_t FramesOf(std::uint32_t ms) { return std::size_t{kRelayRate} * ms / 1000; }
static_assert(OutputTarget::kMinFrames == FramesOf(10),
              "the target counts frames at the relay's rate");

// Recorded sound arrives in pieces of this length (or of the block its sink renders, if longer).
// Each piece wakes the helper: 10 ms pieces cost half the wakeups of 5 ms ones (most of the
// helper's CPU is the wakeups) and let the application's sink render in 10 ms blocks, for 5 ms
// more lag.
constexpr std::uint32_t kFragmentMs = 10;
// How long an input that is flowing is waited for when another has sound already; one that
// falls further behind (or has stopped: its stream was corked) gets silence for its share.
constexpr std::uint64_t kWaitUsec = 8000;
constexpr std::size_t kWaitFrames = FramesOf(8);
// A write longer than the target by more than this (and than the largest piece), and a
// request more, is cut to the target at once.
constexpr std::size_t kMinSlackFrames = FramesOf(10);
// How often the output's rate is set (see RateControl).
constexpr std::uint64_t kPacingPeriodUsec = 250000;
// Silence fills in when the server holds less than this and no sound is there to write,
// unless no sound came for this long (the application paused: the output may run dry then).
constexpr std::size_t kLowFrames = FramesOf(4);
constexpr std::uint64_t kIdleUsec = 200000;
// A sink rendered this far beyond its configured latency is one sleeping through a long block
// (RestartSink).
constexpr pa_usec_t kRenderedAheadUsec = 200000;
// The output's buffer on the server (never filled; see AttachOutput) and its requests, which
// are also the blocks its sink renders in.
constexpr std::uint32_t kOutputBufferMs = 200;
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

// RestartSink's steps. Not on PipeWire: it schedules its sinks by the graph, and does not
// bring a suspended sink back while streams are linked to it.
void OnSinkForRestart(pa_context* context, const pa_sink_info* info, int eol, void*) {
  if (eol || !info) return;
  // A sink that keeps to its configured latency is left alone: a hardware sink rewinds for a
  // new stream by itself, and suspending it would be heard.
  if (info->latency <= info->configured_latency + kRenderedAheadUsec) return;
  for (int suspend : {1, 0})
    if (pa_operation* op =
            pa_context_suspend_sink_by_index(context, info->index, suspend, nullptr, nullptr))
      pa_operation_unref(op);
}

void OnServerForRestart(pa_context* context, const pa_server_info* info, void* userdata) {
  if (!info || (info->server_name && std::strstr(info->server_name, "PipeWire"))) return;
  const auto sink = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(userdata));
  if (pa_operation* op =
          pa_context_get_sink_info_by_index(context, sink, OnSinkForRestart, nullptr))
    pa_operation_unref(op);
}

}  // namespace

Relay::Relay(pa_context* context, std::string name)
    : context_(context),
      name_(std::move(name)),
      rateControl_(double(kMinSlackFrames) / kRelayRate) {}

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
                     std::uint32_t channels, const pa_channel_map& map, std::uint32_t sink) {
  RemoveInput(key);
  if (channels == 0 || channels > PA_CHANNELS_MAX || map.channels != channels) return false;
  pa_stream* stream = NewStream(context_, name_, channels, map);
  if (!stream) return false;
  auto input = std::make_unique<Input>();
  input->relay = this;
  input->stream = stream;
  input->channels = channels;
  if (monitoredStream != PA_INVALID_INDEX &&
      pa_stream_set_monitor_stream(stream, monitoredStream) < 0) {
    pa_stream_unref(stream);
    return false;
  }
  input->sink = sink;
  pa_stream_set_read_callback(stream, OnRead, input.get());
  pa_stream_set_state_callback(stream, OnInputState, input.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = Bytes(kFragmentMs, channels);
  if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                              PA_STREAM_DONT_MOVE)) < 0) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return false;
  }
  inputs_[key] = std::move(input);
  return true;
}

void Relay::OnInputState(pa_stream* stream, void* userdata) {
  auto* input = static_cast<Input*>(userdata);
  if (pa_stream_get_state(stream) != PA_STREAM_READY || input->sink == PA_INVALID_INDEX) return;
  input->relay->RestartSink(input->sink);
  input->sink = PA_INVALID_INDEX;
}

void Relay::RestartSink(std::uint32_t sink) {
  // The sink's index rides in the callback's pointer: the relay may be gone by the answers.
  if (pa_operation* op = pa_context_get_server_info(
          context_, OnServerForRestart, reinterpret_cast<void*>(std::uintptr_t{sink})))
    pa_operation_unref(op);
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
  // Early requests: the sink renders in blocks of one request, and the server says what it
  // misses each time it has played one, so the helper always knows what it holds. The
  // buffer is far larger than anything the helper keeps there, so that it never fills.
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.tlength = Bytes(kOutputBufferMs, totalChannels);
  attr.minreq = Bytes(kOutputRequestMs, totalChannels);
  attr.prebuf = attr.minreq;
  if (pa_stream_connect_playback(stream, sink.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_EARLY_REQUESTS |
                                                                PA_STREAM_DONT_MOVE |
                                                                PA_STREAM_VARIABLE_RATE),
                                 nullptr, nullptr) < 0) {
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return false;
  }
  output_ = stream;
  outputRate_ = kRelayRate;
  target_.Reset();
  lastWrite_ = 0;
  heldSum_ = 0;
  heldCount_ = 0;
  periodStart_ = pa_rtclock_now();
  rateControl_.Reset();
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
  // Peeks until nothing is left (no bytes): each call into libpulse costs a system call.
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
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
  input->lastPiece = pa_rtclock_now();
  input->relay->Flush();
}

void Relay::OnWritable(pa_stream*, std::size_t, void* userdata) {
  static_cast<Relay*>(userdata)->Flush();
}

std::size_t Relay::HeldFrames() const {
  // The server tells how much it misses of the stream's buffer each time it has played a
  // request's worth; the rest it holds.
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(output_);
  const std::size_t writable = pa_stream_writable_size(output_);
  if (!attr || writable == static_cast<std::size_t>(-1) || writable >= attr->tlength) return 0;
  return (attr->tlength - writable) / (sizeof(float) * outputChannels_);
}

void Relay::Flush() {
  if (!output_ || pa_stream_get_state(output_) != PA_STREAM_READY) {
    // Nowhere to play yet: only the latest sound matters once it starts.
    for (auto& [key, input] : inputs_)
      if (input->queue.size() > kWaitFrames)
        input->queue.erase(input->queue.begin(),
                           input->queue.end() - static_cast<std::ptrdiff_t>(kWaitFrames));
    return;
  }
  const std::uint64_t now = pa_rtclock_now();
  // How much every input flowing has, and how much the one furthest ahead has.
  std::size_t most = 0, common = SIZE_MAX;
  for (auto& [key, input] : inputs_) {
    most = std::max(most, input->queue.size());
    if (!input->queue.empty() || now - input->lastPiece < kWaitUsec)
      common = std::min(common, input->queue.size());
  }
  const std::size_t waited = most > kWaitFrames ? most - kWaitFrames : 0;
  const std::size_t frames = std::max(common == SIZE_MAX ? 0 : common, waited);
  const std::size_t held = HeldFrames();
  const std::size_t target = target_.Frames();

  std::size_t silence = 0, skip = 0;
  if (frames == 0) {
    // Nothing to play: silence keeps the server from running dry while sound is late (a
    // server that ran dry and gets sound again replays over the silence it rendered, and
    // then holds more than the helper can tell).
    // One request's worth at a time: the late sound, once here, plays right after it, and
    // the server then holds little more than the target.
    if (held >= kLowFrames || now - lastWrite_ > kIdleUsec) return;
    silence = std::min(target - held, FramesOf(kOutputRequestMs));
    target_.Filled(now);
  } else {
    target_.Sound(now, frames);
    // The oldest frames go when writing them all would leave the server holding far more
    // than the target; silence goes first when it holds far less at a start, or when sound
    // comes back after a pause, so that sound plays with the target's lag. Not while sound
    // flows: a piece that comes in two parts (a sink's block split across memory blocks) may
    // find the server holding little, just before it would hold the target again, and
    // silence there, with the frames cut right after to make up for it, is two clicks.
    // What the server holds is known in steps of the output's requests, so the slack has a
    // request more than the largest piece: cutting frames of sound that flows evenly is a click.
    const std::size_t slack =
        std::max(target_.LargestPiece(), kMinSlackFrames) + FramesOf(kOutputRequestMs);
    if (frames > target + slack)
      skip = frames - target;  // a backlog: the helper stalled
    else if (held + frames > target + slack)
      skip = std::min(frames, held + frames - target - slack / 2);
    const bool resuming = lastWrite_ == 0 || now - lastWrite_ > kIdleUsec;
    if (resuming && held + frames < target / 2) silence = target - held - frames;
  }

  const std::size_t out = silence + frames - skip;
  block_.assign(out * outputChannels_, 0.0f);
  for (auto& [key, input] : inputs_) {
    std::vector<float>& queue = input->queue;
    const std::size_t take = std::min(frames, queue.size());
    for (std::size_t f = skip; f < take; ++f)
      block_[(silence + f - skip) * outputChannels_ + channel_] += queue[f];
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if (out > 0)
    pa_stream_write(output_, block_.data(), block_.size() * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
  if (frames > 0) {
    lastWrite_ = now;
    heldSum_ += double(held + out);
    ++heldCount_;
  }
  if (now - periodStart_ >= kPacingPeriodUsec) Pace(now);
}

void Relay::Pace(std::uint64_t now) {
  const double period = double(now - periodStart_) / 1e6;
  periodStart_ = now;
  if (heldCount_ == 0) return;
  const double mean = heldSum_ / double(heldCount_);
  heldSum_ = 0;
  heldCount_ = 0;
  // A pause, with no sound, leaves the rate control as it was: it keeps what it learnt.
  const double offset =
      rateControl_.Update((mean - double(target_.Frames())) / kRelayRate, period);
  const auto rate = static_cast<std::uint32_t>(std::lround(kRelayRate * (1.0 + offset)));
  if (rate == outputRate_) return;
  if (pa_operation* op = pa_stream_update_sample_rate(output_, rate, nullptr, nullptr)) {
    pa_operation_unref(op);
    outputRate_ = rate;
  }
}

}  // namespace audiotap::pulse
