// Moves sound the helper records on the sound server into channels of the helper's own mix
// sink: the microphone into its first channels, the tap (the mono mixdown of one or more
// recorded streams) into its last.
//
// Why the helper relays instead of the server's loopback modules: a relay writes frames in
// exactly the sink's own format and channel map, so neither server remixes them. The servers
// disagree on what a loopback does when the channel maps differ (PulseAudio matches channels by
// position, PipeWire by index, and PipeWire links no stream to a sink with auxiliary
// positions), and a remix would smear the microphone into the tap's channel or the other way
// round. Every relay writes its own full-width stream with silence in the channels it does not
// own; the sink sums them.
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
  // `channels` is how many channels each input brings. Inputs are summed.
  Relay(pa_context* context, std::string name, std::uint32_t channels);
  ~Relay();  // disconnects every stream; call with the loop's lock held
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Records `source` (a source name; empty for the server's choice), and, when `monitoredStream`
  // is not PA_INVALID_INDEX, only what that playback stream plays. `key` names the input for
  // RemoveInput. False when libpulse refused the stream.
  bool AddInput(std::uint64_t key, const std::string& source, std::uint32_t monitoredStream,
                const pa_channel_map* map);
  void RemoveInput(std::uint64_t key);
  // Drops inputs whose stream failed or ended (a monitored stream that ended takes its input
  // along) and returns the keys of those left.
  std::vector<std::uint64_t> LiveInputs();

  // Plays into `sink` in its format, `totalChannels` channels laid out as `map`, the inputs'
  // channels from `firstChannel` on and silence in the others. Until then recorded sound is
  // dropped. False when libpulse refused the stream or the channels do not fit.
  bool AttachOutput(const std::string& sink, std::uint32_t totalChannels, const pa_channel_map& map,
                    std::uint32_t firstChannel);
  void DetachOutput();
  // True while the output runs or is being connected; false after it failed (its sink went away).
  bool OutputAlive() const;

 private:
  struct Input {
    Relay* relay = nullptr;
    pa_stream* stream = nullptr;
    std::vector<float> pending;  // frames of `channels_` samples, oldest first
  };

  static void OnRead(pa_stream* stream, std::size_t bytes, void* userdata);
  void Pump();
  static void Disconnect(pa_stream* stream);
  static void Retire(pa_stream* stream, void* userdata);

  pa_context* const context_;
  const std::string name_;
  const std::uint32_t channels_;
  std::uint32_t firstChannel_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Input>> inputs_;
  pa_stream* output_ = nullptr;
  std::uint32_t outputChannels_ = 0;
  std::vector<float> frame_;  // scratch for one write
};

}  // namespace audiotap::pulse
