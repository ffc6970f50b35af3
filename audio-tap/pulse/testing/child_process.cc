/*
 * Starts a program with fork and exec, joins its standard input and output to two pipes, and
 * collects its exit status. The constructor leaves this process the write end of one pipe and the
 * read end of the other; Send and ReadLine work on those. Exited and Stop share reaped_ and
 * status_, so that a child is reaped once, and the destructor goes through Stop when nothing has
 * reaped it yet.
 */
#include "pulse/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace audiotap::testing {

using Clock = std::chrono::steady_clock;

std::string InheritedPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                           const std::string& logPath) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Strings and pointer arrays are complete before the fork, so the child allocates nothing
  // between fork and exec. The pointers refer into entries and argv, which must not change
  // meanwhile.
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int log = logPath.empty() ? -1 : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // A test that crashes takes its servers and applications with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG misses a parent that died before the call; a changed parent pid reveals
    // that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (log >= 0) ::dup2(log, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // While this process held out[1] itself, ReadLine would never see end of output.
  if (log >= 0) ::close(log);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_) Stop(SIGKILL);
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::ReadLine(Clock::time_point deadline) {
  for (;;) {
    // Buffered lines come first, even past the deadline or after end of output. If one read brings
    // "a\nb\n", this call returns "a" and the next returns "b" without polling.
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got <= 0) {
      ::close(out_);
      out_ = -1;
    } else {
      buffered_.append(buf, static_cast<size_t>(got));
    }
  }
}

void ChildProcess::Send(const std::string& line) {
  std::string bytes = line + "\n";
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool ChildProcess::Exited() {
  // Once reaped, the pid may belong to another process, so it is not waited for again.
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
  if (!reaped_) {
    ::kill(pid_, signal);
    auto deadline = Clock::now() + grace;
    while (!Exited() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace audiotap::testing
