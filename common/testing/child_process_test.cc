// The child-process harness's options, on /bin/sh: what the tests built on it rely on.
#include "common/testing/child_process.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using qb::ChildProcess;

ChildProcess::Deadline Soon() { return Clock::now() + std::chrono::seconds(30); }

ChildProcess::Options StderrMessages() {
  ChildProcess::Options options;
  options.stderrMessages = true;
  return options;
}

ChildProcess::Options StdoutToStderr() {
  ChildProcess::Options options;
  options.stdoutToStderr = true;
  return options;
}

ChildProcess::Options OwnProcessGroup() {
  ChildProcess::Options options;
  options.ownProcessGroup = true;
  return options;
}

TEST(ChildProcess, InheritedEnvironmentTakesTheTestsChanges) {
  ::setenv("QB_HARNESS_KEPT", "kept", 1);
  ::setenv("QB_HARNESS_REMOVED", "there", 1);
  ::setenv("QB_HARNESS_CHANGED", "old", 1);
  ChildProcess child({"/bin/sh", "-c",
                      "echo \"${QB_HARNESS_KEPT-unset} ${QB_HARNESS_REMOVED-unset} "
                      "${QB_HARNESS_CHANGED-unset} ${QB_HARNESS_ADDED-unset}\""},
                     qb::InheritedEnvWith({{"QB_HARNESS_REMOVED", std::nullopt},
                                           {"QB_HARNESS_CHANGED", "new"},
                                           {"QB_HARNESS_ADDED", "added"}}),
                     {});
  EXPECT_EQ(child.NextLine(Soon()), "kept unset new added");
  EXPECT_EQ(child.WaitExit(Soon()), 0);
}

TEST(ChildProcess, StandardErrorChannels) {
  const std::string script = "echo out1; printf 'err one\\n' >&2; echo out2; printf 'err two\\n' >&2";
  const ChildProcess::Env env = {{"PATH", qb::InheritedPath()}};
  {  // a stream: standard output stays apart
    ChildProcess child({"/bin/sh", "-c", script}, env, {});
    EXPECT_EQ(child.NextLine(Soon()), "out1");
    EXPECT_EQ(child.NextLine(Soon()), "out2");
    EXPECT_EQ(child.WaitExit(Soon()), 0);
    EXPECT_EQ(child.StderrText(), "err one\nerr two\n");
    EXPECT_TRUE(child.StderrWrites().empty());
  }
  {  // messages: each write of the child is one
    ChildProcess child({"/bin/sh", "-c", script}, env, StderrMessages());
    EXPECT_EQ(child.WaitExit(Soon()), 0);
    EXPECT_EQ(child.StderrWrites(), (std::vector<std::string>{"err one\n", "err two\n"}));
    EXPECT_EQ(child.StderrText(), "err one\nerr two\n");
  }
  {  // merged: one stream in the order written, and no standard output of its own
    ChildProcess child({"/bin/sh", "-c", script}, env, StdoutToStderr());
    EXPECT_TRUE(child.WaitForStderrEnd(Soon()));
    EXPECT_EQ(child.StderrText(), "out1\nerr one\nout2\nerr two\n");
    EXPECT_EQ(child.NextLine(Soon()), std::nullopt);
    EXPECT_EQ(child.WaitExitIgnoringOutput(Soon()), 0);
  }
}

// A child that starts another and waits for it: stopping the child with its own process
// group ends the grandchild too, which would otherwise keep standard error open.
TEST(ChildProcess, StopEndsTheWholeGroup) {
  ChildProcess child({"/bin/sh", "-c", "sleep 600 & echo $!; wait"},
                     {{"PATH", qb::InheritedPath()}}, OwnProcessGroup());
  std::optional<std::string> grandchild = child.NextLine(Soon());
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_EQ(child.Stop(SIGTERM), -1);
  // Standard error ends only once every holder, the grandchild included, is gone.
  EXPECT_TRUE(child.WaitForStderrEnd(Soon())) << "grandchild " << *grandchild << " still runs";
}

}  // namespace
