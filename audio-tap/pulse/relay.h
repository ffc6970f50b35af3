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
// Timing. The output, not the inputs, sets the pace: whenever the server asks for frames, each
// input gives exactly that many frames from its own queue (silence for any it lacks), so inputs
// are mixed by time, never by the order their pieces arrive in. An input joins the mix once it
// holds a cushion (which grows each time the input runs dry). Then the relay is paced toward a
// fixed floor: the fewest frames the inputs' queues held over a period is sound that only adds
// lag, so the output's rate is raised a little (at most 0.3 %) until it is played off, or
// lowered below the floor; the server resamples, and a steady difference between the inputs'
// clock and the sink's is absorbed the same way. A queue grown well past its cushion (the helper
// stalled) is cut back at once, so the lag behind the sound stays bounded.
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
  bool AddInput(std::uint64_t key, const std::string& source, std::uint32_t monitoredStream,
                std::uint32_t channels, const pa_channel_map& map);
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
    std::vector<float> queue;  // mono frames, oldest first
    std::size_t cushion = 0;   // frames the queue holds before it joins the mix
    bool mixing = false;       // false until the queue holds the cushion again
    std::size_t lowest = SIZE_MAX;  // the fewest frames held after a write in this period
  };
  // Sets the output's rate from what the inputs held at their lowest over the period.
  void Pace();

  static void OnRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void OnWritable(pa_stream* stream, std::size_t bytes, void* userdata);
  void Write(std::size_t bytes);
  static void Disconnect(pa_stream* stream);
  static void Retire(pa_stream* stream, void* userdata);

  pa_context* const context_;
  const std::string name_;
  std::map<std::uint64_t, std::unique_ptr<Input>> inputs_;
  pa_stream* output_ = nullptr;
  std::uint32_t outputChannels_ = 0;
  std::uint32_t channel_ = 0;
  std::vector<float> block_;  // scratch for one write
  std::size_t period_ = 0;    // frames written in the pacing period so far
  std::uint32_t outputRate_ = 0;
};

}  // namespace audiotap::pulse
