// A recorder that opens a source by name, as a host opens the helper's device by its UID,
// and the tone measurements the tests make on what it records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pulse/stream.h>

#include "pulse/pulse_connection.h"

namespace audiotap::testing {

// Interleaved float samples of one recording.
struct Recording {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::vector<float> samples;

  std::vector<float> Channel(std::uint32_t channel) const;
};

// A recorder that stays open, as a host keeps the device open across the helper's events.
// Without `dontMove` it opens the source as a browser does, so the server may move it.
class LiveRecorder {
 public:
  // Throws when the stream cannot be made.
  LiveRecorder(const std::string& server, const std::string& source, std::uint32_t rate,
               std::uint32_t channels, bool dontMove);
  ~LiveRecorder();
  LiveRecorder(const LiveRecorder&) = delete;
  LiveRecorder& operator=(const LiveRecorder&) = delete;

  // Forgets what came so far, reads until every channel of `sounding` has carried sound within
  // one tenth of a second, then records `length` and returns that. Throws when the stream
  // ends, or the channels do not sound before `deadline`.
  Recording Settled(const std::vector<std::uint32_t>& sounding, std::chrono::milliseconds length,
                    std::chrono::steady_clock::time_point deadline);
  // Whether the stream has ended (killed, or its source gone) by `deadline`.
  bool Ended(std::chrono::steady_clock::time_point deadline);

 private:
  static void OnRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void OnState(pa_stream* stream, void* userdata);

  const std::string source_;
  const std::uint32_t rate_, channels_;
  pulse::Connection connection_;
  pa_stream* stream_ = nullptr;
  std::vector<float> samples_;  // guarded by the connection's lock
};

// Records `source` on `server` with PA_STREAM_DONT_MOVE (a missing source is an error, never
// another input). Reads until every channel of `sounding` has carried sound within one tenth
// of a second (the server has linked everything up), then records `length` and returns that.
// Throws when the source cannot be opened or does not sound before `deadline`.
Recording RecordSettled(const std::string& server, const std::string& source, std::uint32_t rate,
                        std::uint32_t channels, const std::vector<std::uint32_t>& sounding,
                        std::chrono::milliseconds length,
                        std::chrono::steady_clock::time_point deadline);

// The amplitude of a sine near `frequency` in `samples` (Goertzel, the strongest within a few
// hertz: a loopback's resampler moves a tone slightly).
double ToneAmplitude(const std::vector<float>& samples, std::uint32_t rate, double frequency);

}  // namespace audiotap::testing
