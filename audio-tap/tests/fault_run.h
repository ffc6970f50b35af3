// A fault run of the audio helper: helper after helper is ended by one of its ending paths at a
// random point of a capture build, and after each ending (after the next start, for a kill)
// nothing of it may be left on the audio system. The run knows nothing of the system: a bench
// starts helpers on it and says what is left there, so the same run holds every backend to
// what every backend must do.
//
// Random choices come from one seeded generator: a seed replays the same sequence of endings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "helper_process.h"

class FaultBench {
 public:
  virtual ~FaultBench() = default;
  // A helper on the system, started; its "hello" is not read yet.
  virtual std::unique_ptr<HelperProcess> Launch() = 0;
  // The "start" commands a round picks from; each builds a capture on this bench.
  virtual std::vector<std::string> StartCommands() = 0;
  // What is left on the system of the helpers in `ended` (all of them have exited), given a
  // generous time to settle; empty when nothing is.
  virtual std::string Leftovers(const std::vector<pid_t>& ended) = 0;
};

struct FaultRunSettings {
  std::uint64_t seed = 1;
  int rounds = 0;
  // QB_FAULT_RUN_SEED and QB_FAULT_RUN_ROUNDS when set, else the seed given and `rounds`.
  static FaultRunSettings FromEnvironment(std::uint64_t seed, int rounds);
};

struct FaultRunCounts {
  int endings = 0;
  std::map<std::string, int> perPath;   // endings by path
  std::map<std::string, int> perPoint;  // endings by the point of the build they hit
  int leftovers = 0;                    // endings after which something was left
  int badExits = 0;                     // helpers that did not end with status 0 (a kill aside)
  std::vector<std::string> findings;    // what was left or went wrong, round by round
};

// Runs the rounds, printing the settings, and the counts at the end, to `out`.
FaultRunCounts RunFaultRun(FaultBench& bench, const FaultRunSettings& settings, std::ostream& out);
