/*
 * Each deadline here is a duration that gets turned into a point on the steady clock before the
 * child-process harness is asked to wait. Requests go out as JSON lines, and answers come back
 * through readLine, on which readJson, call and noMoreOutput build. Failed checks are recorded
 * without ending the test, so these methods still return a value its caller must be ready for.
 */
#include "helper_process.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace eventkit::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Changes = std::map<std::string, std::optional<std::string>>;

// A name mapped to nullopt counts as named, so a test can run the child with HOME unset.
std::unique_ptr<TempDir> privateDirUnlessNamed(const Changes& env) {
  if (env.count("XDG_CACHE_HOME") && env.count("HOME")) return nullptr;
  return std::make_unique<TempDir>();
}

// The test's environment with its changes; the private directory stands in for the cache
// home and the home the test does not name.
qb::ChildProcess::Env helperEnvironment(const Changes& env, const TempDir* privateDir) {
  Changes changes = env;
  if (privateDir) {
    // emplace leaves an existing key alone, so the test's own entry wins: with only HOME given,
    // just XDG_CACHE_HOME gets the private path.
    changes.emplace("XDG_CACHE_HOME", privateDir->path());
    changes.emplace("HOME", privateDir->path());
  }
  return qb::InheritedEnvWith(changes);
}

qb::ChildProcess::Options childOptions(ErrorChannel errors) {
  qb::ChildProcess::Options options;
  options.stderrMessages = errors == ErrorChannel::messages;
  return options;
}

}  // namespace

HelperProcess::HelperProcess(const std::string& exe, const Changes& env, ErrorChannel errors)
    : cacheHome_(privateDirUnlessNamed(env)),
      child_({exe}, helperEnvironment(env, cacheHome_.get()),
             childOptions(errors)) {}

HelperProcess::~HelperProcess() {
  // End of input is how a host asks the helper to finish; one that does not is killed.
  closeInput();
  wait(5s);
}

std::optional<std::string> HelperProcess::readLine(std::chrono::milliseconds deadline) {
  return child_.NextLine(Clock::now() + deadline);
}

std::optional<nlohmann::json> HelperProcess::readJson(std::chrono::milliseconds deadline) {
  auto line = readLine(deadline);
  if (!line) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which is still returned after the
  // failed check.
  auto value = nlohmann::json::parse(*line, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "not a JSON line: " << *line;
  return value;
}

nlohmann::json HelperProcess::call(const nlohmann::json& request) {
  send(request);
  auto answer = readJson();
  EXPECT_TRUE(answer.has_value()) << "no answer to " << request.dump();
  // Without an answer the caller gets a JSON null.
  return answer.value_or(nlohmann::json());
}

bool HelperProcess::noMoreOutput(std::chrono::milliseconds within) {
  auto line = readLine(within);
  EXPECT_FALSE(line.has_value()) << "unexpected output: " << line.value_or("");
  return !line.has_value();
}

int HelperProcess::wait(std::chrono::milliseconds deadline) {
  return child_.WaitExitIgnoringOutput(Clock::now() + deadline);
}

bool HelperProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds deadline) {
  return child_.WaitForStderr(needle, Clock::now() + deadline, /*readStdout=*/false);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillbeam-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace eventkit::testing
