/*
 * Starts the tone player as a child process and talks to it in lines: commands go to its input,
 * answers come from its output. The constructor turns the options into flags and an environment,
 * then blocks until the player reports that it plays. After that each Change sends one command and
 * reads one answer, so the two stay in step.
 */
#include "pulse/testing/tone_app.h"

#include <signal.h>

#include <cstdlib>
#include <stdexcept>

namespace audiotap::testing {
namespace {

constexpr std::chrono::seconds kAnswerTime{30};

std::vector<std::string> Arguments(const ToneAppOptions& options) {
  std::vector<std::string> argv{PULSE_TONE_PLAYER, "--frequency=" + std::to_string(options.frequency),
                                "--name=" + options.name};
  if (!options.applicationId.empty()) argv.push_back("--app-id=" + options.applicationId);
  if (!options.binary.empty()) argv.push_back("--binary=" + options.binary);
  if (options.channels != 1) argv.push_back("--channels=" + std::to_string(options.channels));
  if (options.claimedPid != 0) argv.push_back("--process-id=" + std::to_string(options.claimedPid));
  if (options.streams > 0) argv.push_back("--streams=" + std::to_string(options.streams));
  // Only a list with a comma goes here; WithSink passes a single name through PULSE_SINK, which
  // libpulse uses for streams that name no sink. With "a,b", streams 0 and 2 play on a, stream 1
  // on b.
  if (options.sink.find(',') != std::string::npos) argv.push_back("--sinks=" + options.sink);
  if (options.secondFrequency > 0)
    argv.push_back("--second-frequency=" + std::to_string(options.secondFrequency));
  return argv;
}

Environment WithSink(Environment environment, const std::string& sink) {
  if (!sink.empty() && sink.find(',') == std::string::npos) environment["PULSE_SINK"] = sink;
  return environment;
}

}  // namespace

ToneApp::ToneApp(const Environment& clientEnvironment, const ToneAppOptions& options)
    : process_(Arguments(options), WithSink(clientEnvironment, options.sink),
               {.stderrLog = "", .dieWithParent = true}) {  // standard error: a pipe
  std::optional<std::string> line = process_.NextLine(std::chrono::steady_clock::now() + kAnswerTime);
  if (!line || line->rfind("playing ", 0) != 0) {
    // Waits for the end of standard error, so the message carries the player's full complaint.
    process_.WaitForStderrEnd(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    throw std::runtime_error("tone player " + options.name + " did not start playing: " + process_.StderrText());
  }
  const size_t many = line->find(" streams ");
  // The 9 skips " streams ": "playing 7 streams 256" gives 256. Without that part, there is one
  // stream per frequency.
  streams_ = many != std::string::npos ? std::atoi(line->c_str() + many + 9) : options.secondFrequency > 0 ? 2 : 1;
}

void ToneApp::Change(const std::string& command, const std::string& confirmation) {
  process_.Send(command);
  std::optional<std::string> line = process_.NextLine(std::chrono::steady_clock::now() + kAnswerTime);
  // No answer at all also differs from the confirmation, as does "cork failed".
  if (line != confirmation)
    throw std::runtime_error("tone player answered '" + line.value_or("(nothing)") + "' to " + command);
}

void ToneApp::Quit() {
  // The player handles SIGTERM by leaving its main loop with status 0.
  if (process_.Stop(SIGTERM) != 0) throw std::runtime_error("tone player did not end cleanly");
}

}  // namespace audiotap::testing
