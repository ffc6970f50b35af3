/*
 * Runs helper programs for the tests and gathers what they print as one text. runProgram goes
 * through startProgram and stopProgram, so a short command and a long-lived server get the same
 * process options and the same stop sequence.
 */
#include "child_program.h"

#include <signal.h>

namespace eventkit::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<qb::ChildProcess> startProgram(const std::vector<std::string>& argv,
                                               const Environment& env, const std::string& input) {
  qb::ChildProcess::Options options;
  options.dieWithParent = true;
  options.parentDeathSignal = SIGTERM;
  options.stdoutToStderr = true;
  options.ownProcessGroup = true;
  auto program = std::make_unique<qb::ChildProcess>(argv, qb::InheritedEnvWith(env), options);
  // The inputs are a few answers to prompts, far below a pipe's capacity, so this write
  // never waits for the child to read.
  program->SendRaw(input);
  program->CloseStdin();
  return program;
}

void stopProgram(qb::ChildProcess& program) { program.Stop(SIGTERM, 10s); }

ProgramRun runProgram(const std::vector<std::string>& argv, const Environment& env,
                      const std::string& input, std::chrono::milliseconds deadline) {
  std::unique_ptr<qb::ChildProcess> program = startProgram(argv, env, input);
  ProgramRun run;
  int status = program->WaitExitIgnoringOutput(Clock::now() + deadline);
  if (status >= 0) run.status = status;
  // Called even after a normal exit, because processes the program started may remain in its
  // group.
  stopProgram(*program);
  // Reading on to the end of the stream first keeps late output in the text taken below.
  program->WaitForStderrEnd(Clock::now() + 10s);
  run.output = program->StderrText();
  return run;
}

}  // namespace eventkit::testing
