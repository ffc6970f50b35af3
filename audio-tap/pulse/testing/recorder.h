// A recorder that opens a source by name, as a host opens the helper's device by its UID,
// and the tone measurements the tests make on what it records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace audiotap::testing {

// Interleaved float samples of one recording.
struct Recording {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::vector<float> samples;

  std::vector<float> Channel(std::uint32_t channel) const;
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
