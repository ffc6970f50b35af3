// A test application on the sound server: plays a sine of the given frequency until it is
// told to stop, with the application properties a test gives it.
//
//   pulse_tone_player --frequency=440 [--second-frequency=660] [--channels=N] [--name=TEXT]
//                     [--app-id=TEXT] [--binary=TEXT] [--process-id=N] [--streams=N]
//                     [--sinks=NAME,NAME...]
//
// Each tone is one playback stream of N channels (1 unless told), the sine at 0.3 on every
// channel; a second frequency opens a second stream, as a browser plays from several.
// --streams=N plays the first tone on N streams at once, as many as the server takes: a
// stream it refuses is dropped, not fatal (PulseAudio takes 256 on one sink). --sinks spreads
// the streams over those sinks in turn (else they play on the default sink).
// Standard output: "playing <sink input index>" once every stream runs (with --streams:
// "playing <index> streams <how many run>" once each is running or refused), then "corked" or
// "uncorked" after each change. Standard input: a line "cork" or "uncork" changes the stream;
// end of input, SIGTERM or SIGINT ends the program (status 0). The server is libpulse's
// default (PULSE_SERVER).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <pulse/error.h>
#include <pulse/mainloop-signal.h>
#include <pulse/mainloop.h>
#include <pulse/pulseaudio.h>

namespace {

constexpr std::uint32_t kRate = 48000;

class TonePlayer;

// One playback stream of the tone player and the phase of its sine.
struct Tone {
  TonePlayer* player = nullptr;
  double frequency = 440;
  double phase = 0;
  pa_stream* stream = nullptr;
};

class TonePlayer {
 public:
  TonePlayer(std::vector<double> frequencies, std::uint8_t channels, bool manyStreams,
             std::vector<std::string> sinks, pa_mainloop* loop)
      : channels_(channels), manyStreams_(manyStreams), sinks_(std::move(sinks)), loop_(loop) {
    for (double frequency : frequencies) tones_.push_back({this, frequency, 0, nullptr});
  }

  // A `processId` claims that pid instead of the player's own, as a sandboxed application
  // claims the pid it has in its sandbox.
  bool Start(const std::string& name, const std::string& appId, const std::string& binary,
             const std::string& processId) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
    if (!appId.empty()) pa_proplist_sets(props, PA_PROP_APPLICATION_ID, appId.c_str());
    if (!binary.empty()) pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_BINARY, binary.c_str());
    if (!processId.empty()) pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_ID, processId.c_str());
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), name.c_str(), props);
    pa_proplist_free(props);
    pa_context_set_state_callback(context_, OnContextState, this);
    return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }

  void Command(const std::string& line) {
    if (!tones_[0].stream || (line != "cork" && line != "uncork")) {
      std::fprintf(stderr, "tone player: ignoring '%s'\n", line.c_str());
      return;
    }
    // The first stream's answer confirms the change.
    for (Tone& tone : tones_) {
      pa_operation* op = pa_stream_cork(tone.stream, line == "cork",
                                        &tone == &tones_[0] ? OnCorked : nullptr, this);
      if (op) pa_operation_unref(op);
    }
  }

  ~TonePlayer() {
    for (Tone& tone : tones_) {
      if (!tone.stream) continue;
      pa_stream_set_state_callback(tone.stream, nullptr, nullptr);
      pa_stream_unref(tone.stream);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }

 private:
  static void OnContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<TonePlayer*>(userdata);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        for (Tone& tone : self->tones_) self->OpenStream(tone);
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        std::fprintf(stderr, "tone player: connection ended: %s\n",
                     pa_strerror(pa_context_errno(context)));
        pa_mainloop_quit(self->loop_, 1);
        break;
      default:
        break;
    }
  }

  void OpenStream(Tone& tone) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, channels_};
    tone.stream = pa_stream_new(context_, "tone", &format, nullptr);
    pa_stream_set_state_callback(tone.stream, OnStreamState, &tone);
    pa_stream_set_write_callback(tone.stream, OnWritable, &tone);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // server defaults, except a short buffer
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &format));
    const char* sink =
        sinks_.empty() ? nullptr : sinks_[static_cast<std::size_t>(&tone - tones_.data()) % sinks_.size()].c_str();
    pa_stream_connect_playback(tone.stream, sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
  }

  static void OnStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<Tone*>(userdata)->player;
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
      ++self->ready_;
      self->AnnounceOnce();
    } else if (self->manyStreams_ && !self->announced_ && state == PA_STREAM_FAILED) {
      ++self->refused_;
      self->AnnounceOnce();
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      std::fprintf(stderr, "tone player: stream ended\n");
      pa_mainloop_quit(self->loop_, 1);
    }
  }

  void AnnounceOnce() {
    if (announced_ || ready_ + refused_ < tones_.size() || ready_ == 0) return;
    announced_ = true;
    if (manyStreams_) std::printf("playing %u streams %zu\n", pa_stream_get_index(tones_[0].stream), ready_);
    else std::printf("playing %u\n", pa_stream_get_index(tones_[0].stream));
    std::fflush(stdout);
  }

  static void OnWritable(pa_stream* stream, size_t bytes, void* userdata) {
    auto* tone = static_cast<Tone*>(userdata);
    const std::uint8_t channels = tone->player->channels_;
    std::vector<float> samples(bytes / sizeof(float) / channels * channels);
    const double step = 2 * std::numbers::pi * tone->frequency / kRate;
    for (std::size_t i = 0; i < samples.size(); i += channels) {
      for (std::uint8_t c = 0; c < channels; ++c)
        samples[i + c] = static_cast<float>(0.3 * std::sin(tone->phase));
      tone->phase = std::fmod(tone->phase + step, 2 * std::numbers::pi);
    }
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
  }

  static void OnCorked(pa_stream* stream, int success, void*) {
    std::printf("%s\n", !success ? "cork failed" : pa_stream_is_corked(stream) ? "corked" : "uncorked");
    std::fflush(stdout);
  }

  const std::uint8_t channels_;
  const bool manyStreams_;  // streams the server refuses are dropped
  const std::vector<std::string> sinks_;  // taken in turn by the streams; empty: the default
  pa_mainloop* const loop_;
  pa_context* context_ = nullptr;
  std::vector<Tone> tones_;  // never resized once streams point into it
  std::size_t ready_ = 0, refused_ = 0;
  bool announced_ = false;
};

struct Input {
  TonePlayer* player;
  pa_mainloop* loop;
  std::string pending;
};

void OnInput(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
  auto* input = static_cast<Input*>(userdata);
  char buf[256];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got <= 0) {
    pa_mainloop_quit(input->loop, 0);
    return;
  }
  input->pending.append(buf, static_cast<size_t>(got));
  for (size_t end; (end = input->pending.find('\n')) != std::string::npos;) {
    input->player->Command(input->pending.substr(0, end));
    input->pending.erase(0, end + 1);
  }
}

void OnSignal(pa_mainloop_api*, pa_signal_event*, int, void* userdata) {
  pa_mainloop_quit(static_cast<pa_mainloop*>(userdata), 0);
}

std::string Option(int argc, char** argv, const std::string& name) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string frequency = Option(argc, argv, "frequency");
  std::string name = Option(argc, argv, "name");
  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_signal_init(api);
  pa_signal_new(SIGTERM, OnSignal, loop);
  pa_signal_new(SIGINT, OnSignal, loop);
  ::signal(SIGPIPE, SIG_IGN);

  int status = 1;
  {
    std::vector<double> frequencies{frequency.empty() ? 440.0 : std::atof(frequency.c_str())};
    std::string second = Option(argc, argv, "second-frequency");
    if (!second.empty()) frequencies.push_back(std::atof(second.c_str()));
    std::string channels = Option(argc, argv, "channels");
    int count = channels.empty() ? 1 : std::atoi(channels.c_str());
    if (count < 1 || count > 8) {
      std::fprintf(stderr, "tone player: --channels takes 1 to 8\n");
      return 2;
    }
    std::string streams = Option(argc, argv, "streams");
    const int many = streams.empty() ? 0 : std::atoi(streams.c_str());
    if (!streams.empty() && (many < 1 || many > 10000)) {
      std::fprintf(stderr, "tone player: --streams takes 1 to 10000\n");
      return 2;
    }
    if (many > 0) frequencies.assign(static_cast<size_t>(many), frequencies[0]);
    std::vector<std::string> sinks;
    std::string sinkList = Option(argc, argv, "sinks");
    for (std::size_t start = 0; !sinkList.empty() && start <= sinkList.size();) {
      std::size_t end = std::min(sinkList.find(',', start), sinkList.size());
      if (end > start) sinks.push_back(sinkList.substr(start, end - start));
      start = end + 1;
    }
    TonePlayer player(frequencies, static_cast<std::uint8_t>(count), many > 0, std::move(sinks), loop);
    Input input{&player, loop, {}};
    pa_io_event* stdinEvent = api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT, OnInput, &input);
    if (player.Start(name.empty() ? "tone player" : name, Option(argc, argv, "app-id"),
                     Option(argc, argv, "binary"), Option(argc, argv, "process-id")))
      pa_mainloop_run(loop, &status);
    else
      std::fprintf(stderr, "tone player: could not connect\n");
    api->io_free(stdinEvent);
  }
  pa_signal_done();
  pa_mainloop_free(loop);
  return status;
}
