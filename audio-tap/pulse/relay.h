// Moves sound the helper records on the sound server into one channel of the helper's own mix
// sink: one application's tap (one or more recorded streams) into the tap's channel, and a
// microphone the server cannot mix down (channels without a position) into channel 0.
//
// The server routes everything else (a loopback into a mono port of the device); only monitor
// streams can take one application's streams, so those pass through here. A relay writes frames
// in exactly the sink's own format and channel map, so neither server remixes them: its one
// full-width stream carries silence in the channels it does not own, and the sink sums it with
// what the server routes.
//
// Levels. Each input is recorded in its own layout (no server downmix: pipewire-pulse sums
// channels at -3 dB each, which puts a stereo application 3 dB too loud) and mixed down here to
// the mean of its channels. Inputs are summed in float; nothing is clipped on the way.
//
// Timing. Recorded sound goes out as soon as every input that is flowing has it, so the one buffer
// is what the server holds queued for the output stream, and that is paced toward a fixed target.
// The output asks for early requests: its sink renders in blocks of one request (5 ms), and the
// server says what it misses each time it has played one, so the helper knows what the server holds
// without asking. Inputs are mixed by time: pieces of different inputs that arrive moments apart
// are written together, and one that falls behind by more than a short wait (or has stopped: its
// stream was corked) gets silence for its share. When the server holds far less than the target (a
// start, or sound that resumes after a pause) silence goes first, so sound plays with the target's
// lag; when sound is late and the server is about to run dry, silence fills in a request's worth at
// a time (a server that runs dry replays what it rendered meanwhile once sound comes, and then
// holds more than the helper can tell); when writing would leave it holding well over the target
// (the helper stalled), the oldest frames are dropped at once. Between those, every 250 ms the
// output's rate is set (see rate_control.h): a correction plays off the mean difference over the
// next second, and a drift term holds the rate where the inputs' clock runs against the sink's, so a
// steady offset beyond 0.3 % leaves no growing difference. The target is the smallest that
// holds: the largest piece the inputs deliver plus a margin (15 ms on PulseAudio, whose pieces
// come every 10 ms; pipewire-pulse delivers a graph quantum of about 21 ms at once), grown by a
// step each time silence had to fill in for sound that came right after, and shrunk back by a
// step after each 10 s of sound with no fill (see output_target.h).
//
// Everything here runs on libpulse's loop thread or under the loop's lock, so none of it needs
// a lock of its own. Streams belong to the helper's connection and vanish with it.
#pragma once

#include <pulse/context.h>
#include <pulse/stream.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pulse/output_target.h"
#include "pulse/rate_control.h"

namespace audiotap::pulse {

// The rate every relay records and plays at; the server converts from and to its devices.
inline constexpr std::uint32_t kRelayRate = 48000;

class Relay {
 public:
  Relay(pa_context* context, std::string name);
  ~Relay();  // disconnects every stream; call with the loop's lock held
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Records `source` (a source name; empty for the server's choice), and, when `monitoredStream`
  // is not PA_INVALID_INDEX, only what that playback stream plays, in `channels` channels laid
  // out as `map` (the input's own layout, so the server remixes nothing). `key` names the input
  // for RemoveInput. False when libpulse refused the stream.
  // `sink`, when given, is the sink the monitored stream plays on: once the input is connected,
  // that sink is made to render anew (see RestartSink).
  bool AddInput(std::uint64_t key, const std::string& source, std::uint32_t monitoredStream,
                std::uint32_t channels, const pa_channel_map& map,
                std::uint32_t sink = PA_INVALID_INDEX);
  void RemoveInput(std::uint64_t key);
  void RemoveAllInputs();
  // Drops inputs whose stream failed or ended (a monitored stream that ended takes its input
  // along) and returns the keys of those left.
  std::vector<std::uint64_t> LiveInputs();

  // Plays into `sink` in its format, `totalChannels` channels laid out as `map`, the inputs'
  // mono mix in `channel` and silence in the others. Until then recorded sound is dropped.
  // False when libpulse refused the stream or the channel does not fit.
  bool AttachOutput(const std::string& sink, std::uint32_t totalChannels, const pa_channel_map& map,
                    std::uint32_t channel);
  void DetachOutput();
  // True while the output runs or is being connected; false after it failed (its sink went away).
  bool OutputAlive() const;
  // True once the server has connected the output (or when there is none to wait for).
  bool OutputSettled() const;

 private:
  struct Input {
    Relay* relay = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t channels = 1;
    std::vector<float> queue;   // mono frames, oldest first
    std::uint64_t lastPiece = 0;  // when its last piece arrived (pa_rtclock_now); 0: never
    std::uint32_t sink = PA_INVALID_INDEX;  // the monitored stream's sink, restarted once
  };
  // A null sink whose streams asked for long buffers (or none) renders up to two seconds at
  // once and sleeps until then; it cannot rewind further than the short block a new monitor
  // stream asks for, so that stream gets nothing until the long block ends. When the monitored
  // sink has rendered that far beyond its configured latency, a suspend and resume restarts
  // its clock in the short blocks. (On PulseAudio only; sinks that keep to their latency are
  // left alone.)
  void RestartSink(std::uint32_t sink);
  static void OnInputState(pa_stream* stream, void* userdata);
  // Writes what the flowing inputs hold, mixed, inserting or dropping frames to keep what the
  // server holds near the target, and paces the output's rate. Runs when sound arrives and
  // when the server has played a request's worth.
  void Flush();
  // What the server holds queued for the output, in frames, as of its last request.
  std::size_t HeldFrames() const;
  // Sets the output's rate from how far what the server held was, on average, from the target.
  void Pace(std::uint64_t now);

  static void OnRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void OnWritable(pa_stream* stream, std::size_t bytes, void* userdata);
  static void Disconnect(pa_stream* stream);
  static void Retire(pa_stream* stream, void* userdata);

  pa_context* const context_;
  const std::string name_;
  std::map<std::uint64_t, std::unique_ptr<Input>> inputs_;
  pa_stream* output_ = nullptr;
  std::uint32_t outputChannels_ = 0;
  std::uint32_t channel_ = 0;
  std::vector<float> block_;  // scratch for one write
  std::uint32_t outputRate_ = 0;
  // Pacing state, reset when the output is attached.
  std::uint64_t lastWrite_ = 0;     // when sound was last written (pa_rtclock_now)
  OutputTarget target_;             // what the server should hold
  double heldSum_ = 0;              // what the server held after each write this period
  std::size_t heldCount_ = 0;
  std::uint64_t periodStart_ = 0;   // pa_rtclock_now at the start of the pacing period
  RateControl rateControl_;
};

}  // namespace audiotap::pulse
