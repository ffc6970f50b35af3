// A test application playing a tone on a sound server (pulse_tone_player), as a test drives
// it: start it, wait until it plays, cork and uncork it, end it.
#pragma once

#include <sys/types.h>

#include <string>

#include "pulse/testing/sound_server.h"

namespace audiotap::testing {

struct ToneAppOptions {
  double frequency = 440;
  std::string name = "tone player";
  std::string applicationId;  // application.id; none when empty
  std::string binary;         // application.process.binary; libpulse's own when empty
  std::string sink;           // where it plays; the default sink when empty; several sinks,
                              // comma-separated, are taken in turn by its streams
  std::uint32_t channels = 1;   // of each stream; the tone is on every channel
  double secondFrequency = 0;  // a second stream playing this tone; none when 0
  int claimedPid = 0;          // application.process.id; the player's own pid when 0
  int streams = 0;             // that many streams of `frequency`, as many as the server takes
};

class ToneApp {
 public:
  // Returns once the stream plays; throws when it does not within a generous deadline.
  ToneApp(const Environment& clientEnvironment, const ToneAppOptions& options);

  pid_t pid() const { return process_.pid(); }
  // The streams that run (with `streams`: as many as the server took; else every one).
  int streams() const { return streams_; }
  void Cork() { Change("cork", "corked"); }
  void Uncork() { Change("uncork", "uncorked"); }
  // SIGTERM, and wait until it has gone (its connection closes with it).
  void Quit();

 private:
  void Change(const std::string& command, const std::string& confirmation);
  ChildProcess process_;
  int streams_ = 0;
};

}  // namespace audiotap::testing
