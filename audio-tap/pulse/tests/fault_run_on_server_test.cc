// The fault run on private PulseAudio and PipeWire servers: after every ending the server holds
// no module, sink or source of the device, and no stream or connection of the ended helpers.
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "fault_run.h"
#include "pulse/testing/pulse_control.h"
#include "pulse/testing/sound_server.h"
#include "pulse/testing/tone_app.h"

namespace {

using audiotap::testing::PulseControl;
using audiotap::testing::SoundServer;
using audiotap::testing::ToneApp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSettleTime{30};
constexpr const char* kDeviceUid = "com.quillbeam.audiotap.device";

class ServerBench : public FaultBench {
 public:
  explicit ServerBench(const SoundServer& server) : server_(server) {}

  std::unique_ptr<HelperProcess> Launch() override {
    return std::make_unique<HelperProcess>(
        HelperProcess::Env{{"PULSE_SERVER", server_.address()}, {"TZ", "UTC"}});
  }

  std::vector<std::string> StartCommands() override {
    return {R"({"cmd":"start","global":true})", R"({"cmd":"start","bundleId":"org.example.Player"})"};
  }

  std::string Leftovers(const std::vector<pid_t>& ended) override {
    PulseControl control(server_.address(), Clock::now() + kSettleTime);
    std::string left;
    // A server takes a moment to drop the streams of a connection that closed.
    for (auto deadline = Clock::now() + kSettleTime;;) {
      PulseControl::Inventory now = control.ReadInventory();
      left = now.PartsOfDevice(kDeviceUid);
      for (pid_t pid : ended) {
        if (int streams = now.StreamsOf(pid)) left += " " + std::to_string(streams) + " streams";
        if (now.HasClientOf(pid)) left += " the connection of " + std::to_string(pid);
      }
      if (left.empty() || Clock::now() > deadline) return left;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  const SoundServer& server_;
};

class FaultRunOnServerTest : public ::testing::TestWithParam<SoundServer::Kind> {};

TEST_P(FaultRunOnServerTest, EveryEndingAtAnyPointOfABuildLeavesNothingOnTheServer) {
  SoundServer server(GetParam());
  // The application a bundle capture taps; global captures take it too.
  ToneApp app(server.ClientEnvironment(), {440, "Player", "org.example.Player", "", ""});
  ServerBench bench(server);
  std::cout << SoundServer::KindName(GetParam()) << ":" << std::endl;
  FaultRunCounts counts = RunFaultRun(bench, FaultRunSettings::FromEnvironment(20261218, 200), std::cout);
  EXPECT_EQ(counts.leftovers, 0);
  EXPECT_EQ(counts.badExits, 0);
  for (const std::string& finding : counts.findings) ADD_FAILURE() << finding;
}

INSTANTIATE_TEST_SUITE_P(BothServers, FaultRunOnServerTest,
                         ::testing::Values(SoundServer::Kind::kPulseAudio, SoundServer::Kind::kPipeWire),
                         [](const auto& kind) { return SoundServer::KindName(kind.param); });

}  // namespace
