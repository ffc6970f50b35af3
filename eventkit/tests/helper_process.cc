#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace eventkit::testing {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

HelperProcess::HelperProcess(const std::string& exe,
                             const std::map<std::string, std::optional<std::string>>& env,
                             ErrorChannel errors) {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed, since the test runs other threads.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  if (!env.count("XDG_CACHE_HOME") || !env.count("HOME")) {
    cacheHome_ = std::make_unique<TempDir>();
    if (!env.count("XDG_CACHE_HOME")) merged["XDG_CACHE_HOME"] = cacheHome_->path();
    if (!env.count("HOME")) merged["HOME"] = cacheHome_->path();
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
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};

  int inPipe[2], outPipe[2], errPipe[2];
  const bool messages = errors == ErrorChannel::messages;
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      (messages ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, errPipe)
                : pipe2(errPipe, O_CLOEXEC)) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  int err = errPipe[0];
  // The test keeps writing after the child may have gone; a closed pipe is an error
  // return, not a signal.
  signal(SIGPIPE, SIG_IGN);
  errReader_ = std::thread([this, err, messages] {
    // A message is read whole when the buffer holds it; diagnostics are far shorter.
    std::vector<char> chunk(messages ? 1u << 16 : 4096);
    while (true) {
      ssize_t n = read(err, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(errMutex_);
      errText_.append(chunk.data(), static_cast<size_t>(n));
      if (messages) errWrites_.emplace_back(chunk.data(), static_cast<size_t>(n));
    }
    close(err);
  });
}

HelperProcess::~HelperProcess() {
  closeInput();
  if (!status_ && wait(5s) == -1 && !status_) {
    kill(pid_, SIGKILL);
    int raw;
    waitpid(pid_, &raw, 0);
  }
  if (errReader_.joinable()) errReader_.join();
  if (out_ >= 0) close(out_);
}

void HelperProcess::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void HelperProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void HelperProcess::closeOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
  outEnded_ = true;
}

std::optional<std::string> HelperProcess::readLine(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  size_t scanned = 0;  // a long line arrives in many reads; each byte is looked at once
  while (true) {
    size_t lf = outBuffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = outBuffer_.substr(0, lf);
      outBuffer_.erase(0, lf + 1);
      return line;
    }
    scanned = outBuffer_.size();
    if (outEnded_) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = poll(&p, 1, remainingMs(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outEnded_ = true;
      continue;
    }
    outBuffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> HelperProcess::readJson(std::chrono::milliseconds deadline) {
  auto line = readLine(deadline);
  if (!line) return std::nullopt;
  auto value = nlohmann::json::parse(*line, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "not a JSON line: " << *line;
  return value;
}

nlohmann::json HelperProcess::call(const nlohmann::json& request) {
  send(request);
  auto answer = readJson();
  EXPECT_TRUE(answer.has_value()) << "no answer to " << request.dump();
  return answer.value_or(nlohmann::json());
}

bool HelperProcess::noMoreOutput(std::chrono::milliseconds within) {
  auto line = readLine(within);
  EXPECT_FALSE(line.has_value()) << "unexpected output: " << line.value_or("");
  return !line.has_value();
}

int HelperProcess::wait(std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (!status_) {
    int raw;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return *status_;
}

std::string HelperProcess::stderrText() {
  std::lock_guard lock(errMutex_);
  return errText_;
}

std::vector<std::string> HelperProcess::stderrWrites() {
  std::lock_guard lock(errMutex_);
  return errWrites_;
}

bool HelperProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds deadline) {
  auto until = Clock::now() + deadline;
  while (stderrText().find(needle) == std::string::npos) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillbeam-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace eventkit::testing
