#include "common/testing/child_process.h"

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
#include <vector>

#include "common/fd_io.h"

namespace qb {

using Clock = std::chrono::steady_clock;

std::string InheritedPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env,
                           const Options& options) {
  // Everything the child needs is made before fork: the test may run other threads, so only
  // async-signal-safe calls come between fork and exec.
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (options.stderrLog.empty()) {
    if (::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  } else {
    err[1] = ::open(options.stderrLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err[1] < 0) throw std::runtime_error("cannot open " + options.stderrLog);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  for (std::string& arg : arguments) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (options.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, errFd_})
    if (fd >= 0) ::close(fd);
}

bool ChildProcess::SendRaw(const std::string& bytes) { return in_ >= 0 && WriteAll(in_, bytes); }

void ChildProcess::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void ChildProcess::CloseStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

bool ChildProcess::ShrinkStdoutPipe(int bytes) {
  return out_ >= 0 && ::fcntl(out_, F_SETPIPE_SZ, bytes) >= 0;
}

bool ChildProcess::Pump(Deadline deadline, bool readStdout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_ >= 0 && readStdout) fds[n++] = {out_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  int ready = ::poll(fds, n, static_cast<int>(left));
  if (ready == 0) return false;
  if (ready < 0) return errno == EINTR;
  for (nfds_t i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    char buf[65536];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool isOut = fds[i].fd == out_;
    if (got <= 0) {
      ::close(fds[i].fd);
      (isOut ? out_ : errFd_) = -1;
    } else {
      (isOut ? outBuf_ : err_).append(buf, static_cast<size_t>(got));
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::NextLine(Deadline deadline) {
  for (;;) {
    size_t end = outBuf_.find('\n');
    if (end != std::string::npos) {
      std::string line = outBuf_.substr(0, end);
      outBuf_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0 || !Pump(deadline)) return std::nullopt;
  }
}

bool ChildProcess::WaitForStderr(const std::string& text, Deadline deadline, bool readStdout) {
  while (err_.find(text) == std::string::npos)
    if (!Pump(deadline, readStdout)) return err_.find(text) != std::string::npos;
  return true;
}

int ChildProcess::WaitExit(Deadline deadline) {
  while (Pump(deadline)) {
  }
  return WaitExitIgnoringOutput(deadline);
}

int ChildProcess::WaitExitIgnoringOutput(Deadline deadline) {
  while (!reaped_) {
    pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever is still in the pipes is the child's last words.
  while (errFd_ >= 0 && Pump(Clock::now() + std::chrono::milliseconds(200))) {
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool ChildProcess::Exited() {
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

}  // namespace qb
