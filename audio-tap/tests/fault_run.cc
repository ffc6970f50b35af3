/*
 * Drives helpers through randomly chosen endings and tallies the outcome. Each round draws a
 * point, a path and a start command, brings a fresh helper to that point by watching its log, ends
 * it and waits for its exit. Only then is the bench asked what is left. Problems are gathered per
 * round and become findings, so one bad round does not stop the run.
 */
#include "fault_run.h"

#include <signal.h>

#include <cstdlib>
#include <random>

namespace {

using nlohmann::json;

// Where in a capture build an ending comes.
enum class Point { kBeforeStart, kWithStart, kTapCreated, kReady };
// The names are also the keys of perPoint, so they must differ from one another or their counts
// would merge.
const char* PointName(Point point) {
  switch (point) {
    case Point::kBeforeStart: return "before start";
    case Point::kWithStart: return "with the start command";
    case Point::kTapCreated: return "tap created";
    case Point::kReady: return "after ready";
  }
  return "";
}

// kParentGone: both pipes close at once, as when the host dies; the output's failure and the end
// of input race to end the helper.
enum class Path { kSigterm, kSigint, kEndOfInput, kBrokenPipe, kParentGone, kKill };
// Must equal the number of Path values. A smaller number would leave the last paths untried; a
// larger one would draw a value that no case acts on, and the helper would not be told to end.
constexpr int kPaths = 6;
const char* PathName(Path path) {
  switch (path) {
    case Path::kSigterm: return "SIGTERM";
    case Path::kSigint: return "SIGINT";
    case Path::kEndOfInput: return "end of input";
    case Path::kBrokenPipe: return "broken pipe";
    case Path::kParentGone: return "both pipes closed";
    case Path::kKill: return "kill -9, then the next start";
  }
  return "";
}

// Takes the first event off the stream, so it must come before other reads of events. No event,
// another type or an unsupported system all count as no hello.
bool ReadHello(HelperProcess& helper) {
  std::optional<json> hello = helper.nextEvent();
  return hello && (*hello)["type"] == "hello" && (*hello)["supported"] == true;
}

}  // namespace

// An empty variable counts as unset. Text without leading digits reads as 0, which for the rounds
// means that none are run.
FaultRunSettings FaultRunSettings::FromEnvironment(std::uint64_t seed, int rounds) {
  FaultRunSettings settings{seed, rounds};
  if (const char* text = std::getenv("QB_FAULT_RUN_SEED"); text && *text)
    settings.seed = std::strtoull(text, nullptr, 10);
  if (const char* text = std::getenv("QB_FAULT_RUN_ROUNDS"); text && *text)
    settings.rounds = std::atoi(text);
  return settings;
}

FaultRunCounts RunFaultRun(FaultBench& bench, const FaultRunSettings& settings, std::ostream& out) {
  out << "fault run: seed " << settings.seed << ", " << settings.rounds
      << " rounds (QB_FAULT_RUN_SEED / QB_FAULT_RUN_ROUNDS)" << std::endl;
  std::mt19937_64 random(settings.seed);
  // The generator's sequence is fixed by the C++ standard, and a plain remainder keeps the picks
  // the same with every library, which uniform_int_distribution would not. `count` must be above
  // 0, so a bench needs at least one start command.
  auto pick = [&](int count) { return static_cast<int>(random() % static_cast<std::uint64_t>(count)); };
  const std::vector<std::string> starts = bench.StartCommands();
  FaultRunCounts counts;

  for (int round = 1; round <= settings.rounds; ++round) {
    // Three draws are made in every round, even when the start command goes unsent. Changing their
    // number or order changes what a given seed replays.
    const auto point = static_cast<Point>(pick(4));
    const auto path = static_cast<Path>(pick(kPaths));
    const std::string& start = starts[static_cast<std::size_t>(pick(static_cast<int>(starts.size())))];
    const std::string what = "round " + std::to_string(round) + " (" + PathName(path) + ", " +
                             PointName(point) + ", " + start + ")";
    std::vector<std::string> problems;

    std::unique_ptr<HelperProcess> helper = bench.Launch();
    std::vector<pid_t> ended{helper->pid()};
    if (!ReadHello(*helper)) problems.push_back("no hello");
    // For kWithStart nothing is awaited after sending, so the ending races the build. The later
    // points wait for a log line, and a missing line is noted while the round still goes on to its
    // ending.
    if (point != Point::kBeforeStart) helper->send(start);
    if (point == Point::kTapCreated && !helper->waitForLog("created tap"))
      problems.push_back("no tap was created");
    if (point == Point::kReady && !helper->waitForLog(" ready: uid "))
      problems.push_back("the capture never became ready");

    int status = 0;
    switch (path) {
      case Path::kSigterm: ::kill(helper->pid(), SIGTERM); break;
      case Path::kSigint: ::kill(helper->pid(), SIGINT); break;
      case Path::kEndOfInput: helper->closeStdin(); break;
      case Path::kBrokenPipe:
        helper->closeStdout();
        // A closed pipe is only noticed on writing, so the ping gives the helper an answer to
        // write.
        helper->send(R"({"cmd":"ping"})");
        break;
      case Path::kParentGone:
        helper->closeStdout();
        helper->closeStdin();
        break;
      case Path::kKill: ::kill(helper->pid(), SIGKILL); break;
    }
    status = path == Path::kBrokenPipe || path == Path::kParentGone ? helper->waitExitIgnoringOutput()
                                                                    : helper->waitExit();
    // A killed process cannot exit with 0, so that path is not judged here; every other ending,
    // signals included, must give 0.
    if (path != Path::kKill && status != 0) {
      ++counts.badExits;
      problems.push_back("exit status " + std::to_string(status) + "; its log:\n" + helper->stderrText());
    }
    if (path == Path::kKill) {
      // The next start sweeps what the killed helper left, before its "hello".
      std::unique_ptr<HelperProcess> next = bench.Launch();
      // The sweeping helper is checked for leftovers as well.
      ended.push_back(next->pid());
      if (!ReadHello(*next)) problems.push_back("the next helper said no hello");
      next->closeStdin();
      if (int code = next->waitExit(); code != 0) {
        ++counts.badExits;
        problems.push_back("the next helper's exit status " + std::to_string(code));
      }
    }

    ++counts.endings;
    ++counts.perPath[PathName(path)];
    ++counts.perPoint[PointName(point)];
    // Asked after the waits above, because the bench expects every helper in `ended` to have
    // exited.
    if (std::string left = bench.Leftovers(ended); !left.empty()) {
      ++counts.leftovers;
      problems.push_back("left behind: " + left);
    }
    // Problems such as a missing hello raise no counter, so a caller has to look at the findings
    // too.
    for (const std::string& problem : problems) counts.findings.push_back(what + ": " + problem);
  }

  out << "fault run: " << counts.endings << " endings, " << counts.leftovers
      << " with something left, " << counts.badExits << " bad exits" << std::endl;
  for (const auto& [path, count] : counts.perPath) out << "  " << path << ": " << count << std::endl;
  for (const auto& [point, count] : counts.perPoint)
    out << "  at " << point << ": " << count << std::endl;
  return counts;
}
