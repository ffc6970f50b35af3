/*
 * Starts a program by fork and exec and gives the test its pipes, its collected standard error and
 * its exit status. Standard output is read on the calling thread: PumpStdout appends to outBuf_,
 * from which NextLine cuts lines. Standard error is read by the collector thread, which shares
 * err_, errWrites_ and errEnded_ with the waiting calls under errMutex_ and announces each change
 * through errChanged_. The child is reaped once, either through Exited or after a SIGKILL, and
 * reaped_ records that status_ is final.
 */
#include "common/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/fd_io.h"

extern char** environ;

namespace qb {

using Clock = std::chrono::steady_clock;

namespace {

// Rounds down to whole milliseconds and never goes below 0, since poll would take a negative
// timeout as no limit. With 900 microseconds left it gives 0, so poll only checks and returns.
int MillisecondsLeft(ChildProcess::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string InheritedPath() {
  const char* path = std::getenv("PATH");
  // The fallback also keeps a null pointer out of the std::string constructor when PATH is unset.
  return path ? path : "/usr/bin:/bin";
}

ChildProcess::Env InheritedEnvWith(const std::map<std::string, std::optional<std::string>>& changes) {
  ChildProcess::Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    // Splits at the first '=', so a value may hold more of them: "A=b=c" becomes A with the value
    // "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the copy so that a change wins over the inherited value; removing a name that is
  // not there does nothing.
  for (const auto& [name, value] : changes) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  return env;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env,
                           const Options& options)
    : group_(options.ownProcessGroup) {
  // Everything the child needs is made before fork: the test may run other threads, so only
  // async-signal-safe calls come between fork and exec.
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (!options.stderrLog.empty()) {
    err[1] = ::open(options.stderrLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err[1] < 0) throw std::runtime_error("cannot open " + options.stderrLog);
  } else if (options.stderrMessages
                 ? ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err) != 0
                 : ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("stderr channel");
  }
  // Needed only when this side holds a read end of standard error. With a log file err[0] stays -1
  // and no collector runs.
  if (err[0] >= 0 && ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // The pointers lead into the strings of entries and arguments, so neither vector may change
  // between here and exec.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  for (std::string& arg : arguments) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  // When merged, descriptors 1 and 2 of the child become duplicates of one channel, which is what
  // keeps its writes in order.
  const int stdoutTarget = options.stdoutToStderr ? err[1] : out[1];

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (options.ownProcessGroup) ::setpgid(0, 0);
    if (options.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, options.parentDeathSignal);
      if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    }
    ::dup2(in[0], 0);
    ::dup2(stdoutTarget, 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Set on both sides so that a signal to the group right after the start finds it.
  if (options.ownProcessGroup) ::setpgid(pid_, pid_);
  // The test may write after the child has gone; a closed pipe is then an error return.
  ::signal(SIGPIPE, SIG_IGN);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  // With out_ at -1, PumpStdout returns false at once and WaitForStderr sleeps on errChanged_
  // instead of polling.
  if (options.stdoutToStderr) CloseStdout();
  if (err[0] >= 0) {
    // Cleared before the thread exists, so no lock is needed. Without a collector it stays true,
    // and waits for the end of standard error return immediately.
    errEnded_ = false;
    collector_ = std::thread(&ChildProcess::CollectStderr, this, err[0], options.stderrMessages);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    Signal(SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (collector_.joinable()) {
    WriteAll(wake_[1], "x");
    collector_.join();
  }
  // Closed only after the join, because the collector polls wake_[0] until it ends.
  for (int fd : {in_, out_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void ChildProcess::CollectStderr(int fd, bool messages) {
  // A message is read whole when the buffer holds it; diagnostics are far shorter.
  std::vector<char> chunk(65536);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before standard error, so a child that keeps writing cannot hold off the
    // destructor.
    if (fds[1].revents) break;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(errMutex_);
    err_.append(chunk.data(), static_cast<size_t>(n));
    if (messages) errWrites_.emplace_back(chunk.data(), static_cast<size_t>(n));
    errChanged_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(errMutex_);
  errEnded_ = true;
  errChanged_.notify_all();
}

// A negative pid addresses the process group: with group_ set and pid_ 4321, the signal goes to
// group 4321, whose id setpgid made equal to the child's pid.
void ChildProcess::Signal(int signal) { ::kill(group_ ? -pid_ : pid_, signal); }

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

// Does one poll and at most one read. True means "call again", even when a signal interrupted it
// and nothing was read; the deadline is absolute, so such retries do not extend it.
bool ChildProcess::PumpStdout(Deadline deadline) {
  if (out_ < 0) return false;
  pollfd fd{out_, POLLIN, 0};
  int ready = ::poll(&fd, 1, MillisecondsLeft(deadline));
  if (ready == 0) return false;
  if (ready < 0) return errno == EINTR;
  char buf[65536];
  ssize_t got = ::read(out_, buf, sizeof buf);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    // Closing at the end makes later calls fail on out_ < 0 instead of polling a finished pipe.
    CloseStdout();
    return false;
  }
  outBuf_.append(buf, static_cast<size_t>(got));
  return true;
}

std::optional<std::string> ChildProcess::NextLine(Deadline deadline) {
  // A long line arrives in many reads; each byte is looked at once.
  for (;;) {
    size_t end = outBuf_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::string line = outBuf_.substr(0, end);
      outBuf_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    // The next search starts at the new bytes. If "ab" is held and "c\n" arrives, it starts at 2,
    // finds the line feed at 3 and returns "abc".
    scanned_ = outBuf_.size();
    if (!PumpStdout(deadline)) return std::nullopt;
  }
}

bool ChildProcess::WaitForStderr(const std::string& text, Deadline deadline, bool readStdout) {
  std::unique_lock lock(errMutex_);
  for (;;) {
    if (err_.find(text) != std::string::npos) return true;
    // Checked after the search, so text that came with the last bytes, or just before the
    // deadline, still counts.
    if (errEnded_ || Clock::now() >= deadline) return false;
    if (readStdout && out_ >= 0) {
      // Standard output is read meanwhile in short slices, so a child that writes both
      // never waits on a full standard-output pipe.
      lock.unlock();
      PumpStdout(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
      lock.lock();
    } else {
      // A wake-up may be spurious or bring other text; the loop searches again either way.
      errChanged_.wait_until(lock, deadline);
    }
  }
}

bool ChildProcess::WaitForStderrEnd(Deadline deadline) {
  std::unique_lock lock(errMutex_);
  return errChanged_.wait_until(lock, deadline, [this] { return errEnded_; });
}

std::string ChildProcess::StderrText() {
  std::lock_guard lock(errMutex_);
  return err_;
}

std::vector<std::string> ChildProcess::StderrWrites() {
  std::lock_guard lock(errMutex_);
  return errWrites_;
}

int ChildProcess::WaitExit(Deadline deadline) {
  // Drained first, because a child blocked on a full pipe would never exit. What is read stays in
  // outBuf_, where NextLine can still find it.
  while (PumpStdout(deadline)) {
  }
  return WaitExitIgnoringOutput(deadline);
}

int ChildProcess::WaitExitIgnoringOutput(Deadline deadline) {
  while (!Exited()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever is still on its way on standard error is the child's last words.
  WaitForStderrEnd(Clock::now() + std::chrono::milliseconds(200));
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool ChildProcess::Exited() {
  // Once waitpid has returned the child, its pid is free for reuse, so reaped_ prevents a second
  // wait and status_ keeps the result.
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
  if (!Exited()) {
    Signal(signal);
    auto deadline = Clock::now() + grace;
    while (!Exited() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above ends either because Exited reaped the child or because the grace ran out;
    // only the second case needs the kill and a blocking wait.
    if (!reaped_) {
      Signal(SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace qb
