// The fault run on the simulated system: after every ending the state file holds no tap and
// no device.
#include <iostream>

#include "fault_run.h"
#include "sim_file.h"

using nlohmann::json;

namespace {

class SimulatorBench : public FaultBench {
 public:
  explicit SimulatorBench(SimFile& sim) : sim_(sim) {
    sim_.edit([](json& s) { s["processes"] = json::array({simProcess(150, 424242, "org.example.Player", true)}); });
  }

  std::unique_ptr<HelperProcess> Launch() override {
    return std::make_unique<HelperProcess>(
        HelperProcess::Env{{"QUILLBEAM_AUDIOTAP_SIMULATOR", sim_.path()}, {"TZ", "UTC"}});
  }

  std::vector<std::string> StartCommands() override {
    return {R"({"cmd":"start","global":true})", R"({"cmd":"start","bundleId":"org.example.Player"})"};
  }

  // The helpers have exited, and the simulator drops a dead owner's taps as it reads: what the
  // file holds after a read is what is left.
  std::string Leftovers(const std::vector<pid_t>&) override {
    sim_.edit([](json&) {});
    json state = sim_.raw();
    std::string left;
    for (const char* list : {"taps", "aggregates"})
      for (const json& object : state[list]) left += std::string(" ") + list + ": " + object.dump();
    return left;
  }

 private:
  SimFile& sim_;
};

TEST(FaultRunTest, EveryEndingAtAnyPointOfABuildLeavesNothingInTheSimulator) {
  SimFile sim;
  SimulatorBench bench(sim);
  FaultRunCounts counts = RunFaultRun(bench, FaultRunSettings::FromEnvironment(20261218, 300), std::cout);
  EXPECT_EQ(counts.leftovers, 0);
  EXPECT_EQ(counts.badExits, 0);
  for (const std::string& finding : counts.findings) ADD_FAILURE() << finding;
  // Every path and point was taken, so none of them went untried.
  EXPECT_EQ(counts.perPath.size(), 6u);
  EXPECT_EQ(counts.perPoint.size(), 4u);
}

}  // namespace
