#include "child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace eventkit::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ChildProgram::ChildProgram(const std::vector<std::string>& argv, const Environment& env,
                           const std::string& input) {
  // Everything the child needs is built before fork: the test runs other threads, so only
  // async-signal-safe calls may come between fork and exec.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    // A test that crashes takes its server with it instead of leaving it listening.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(outPipe[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // Set on both sides so that a stop right after the start finds the group.
  setpgid(pid_, pid_);
  close(inPipe[0]);
  close(outPipe[1]);
  // The inputs are a few answers to prompts, far below a pipe's capacity, so this write
  // never waits for the child to read.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(inPipe[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(inPipe[1]);
  int out = outPipe[0];
  reader_ = std::thread([this, out] {
    char chunk[4096];
    while (true) {
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      output_.append(chunk, static_cast<size_t>(n));
    }
    close(out);
    std::lock_guard lock(mutex_);
    outputEnded_ = true;
  });
}

ChildProgram::~ChildProgram() {
  stop();
  if (reader_.joinable()) reader_.join();
}

bool ChildProgram::reaped() {
  if (exited_) return true;
  int raw;
  pid_t done = waitpid(pid_, &raw, WNOHANG);
  if (done != pid_) return false;
  exited_ = true;
  if (WIFEXITED(raw)) status_ = WEXITSTATUS(raw);
  return true;
}

std::optional<int> ChildProgram::wait(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (!reaped()) {
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

void ChildProgram::stop() {
  if (reaped()) return;
  kill(-pid_, SIGTERM);
  if (wait(10s) || exited_) return;
  kill(-pid_, SIGKILL);
  int raw;
  waitpid(pid_, &raw, 0);
  exited_ = true;
}

std::string ChildProgram::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

bool ChildProgram::waitForOutput(const std::string& needle, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (output_.find(needle) != std::string::npos) return true;
      if (outputEnded_) return false;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ChildProgram::allOutput(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (outputEnded_ || Clock::now() >= until) return output_;
    }
    std::this_thread::sleep_for(20ms);
  }
}

ProgramRun runProgram(const std::vector<std::string>& argv, const Environment& env,
                      const std::string& input, std::chrono::milliseconds deadline) {
  ChildProgram child(argv, env, input);
  ProgramRun run;
  run.status = child.wait(deadline);
  child.stop();
  run.output = child.allOutput(10s);
  return run;
}

}  // namespace eventkit::testing
