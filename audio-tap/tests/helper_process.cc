#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

HelperProcess::HelperProcess(const Env& env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(AUDIO_TAP_EXE), nullptr};

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(AUDIO_TAP_EXE, argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errFd_ = err[0];
}

HelperProcess::~HelperProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, errFd_})
    if (fd >= 0) ::close(fd);
}

void HelperProcess::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "helper stopped reading: " << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
}

void HelperProcess::closeStdin() {
  ::close(in_);
  in_ = -1;
}

void HelperProcess::closeStdout() {
  ::close(out_);
  out_ = -1;
}

bool HelperProcess::pump(Clock::time_point deadline) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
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

std::optional<json> HelperProcess::nextEvent() {
  auto deadline = Clock::now() + kDeadline;
  for (;;) {
    size_t end = outBuf_.find('\n');
    if (end != std::string::npos) {
      std::string line = outBuf_.substr(0, end);
      outBuf_.erase(0, end + 1);
      events_.push_back(json::parse(line));
      return events_.back();
    }
    if (out_ < 0 || !pump(deadline)) return std::nullopt;
  }
}

json HelperProcess::waitForEvent(const std::string& type) {
  for (;;) {
    std::optional<json> event = nextEvent();
    if (!event) {
      ADD_FAILURE() << "no \"" << type << "\" event; stderr:\n" << err_;
      return json::object();
    }
    if ((*event)["type"] == type) return *event;
  }
}

bool HelperProcess::waitForLog(const std::string& text) {
  auto deadline = Clock::now() + kDeadline;
  while (err_.find(text) == std::string::npos)
    if (!pump(deadline)) return err_.find(text) != std::string::npos;
  return true;
}

json HelperProcess::listUntil(const std::function<bool(const json&)>& accept, std::chrono::seconds wait) {
  auto deadline = Clock::now() + wait;
  json items;
  while (Clock::now() < deadline) {
    send(R"({"cmd":"list"})");
    items = waitForEvent("sources")["items"];
    if (accept(items)) return items;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // between polls of the helper
  }
  ADD_FAILURE() << "list never matched, last items " << items.dump() << "; stderr:\n" << err_;
  return nullptr;
}

int HelperProcess::waitExit() {
  auto deadline = Clock::now() + kDeadline;
  while (pump(deadline)) {
  }
  while (outBuf_.find('\n') != std::string::npos) nextEvent();  // keep every event in events()
  if (!reaped_) {
    // Output has ended or the deadline passed; give the exit itself the same deadline.
    while (Clock::now() < deadline + kDeadline) {
      pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!reaped_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}
