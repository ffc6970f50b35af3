// Run on demand: audiotap_bench. Each benchmark uses its own temporary simulator file.
#include <benchmark/benchmark.h>

#include <string>

#include "globals.h"
#include "helper_process.h"
#include "monitor.h"
#include "sim_file.h"

using nlohmann::json;

namespace {

// One poll of the output monitor with 500 audio processes, half of them playing.
void BM_PollWith500Processes(benchmark::State& state) {
  SimFile sim;
  sim.edit([](json& s) {
    for (unsigned i = 0; i < 500; ++i)
      s["processes"].push_back({{"objectId", 1000 + i}, {"pid", 20000 + static_cast<int>(i)},
                                {"bundleId", "com.example.app" + std::to_string(i % 40)},
                                {"runningOutput", i % 2 == 0}});
  });
  for (auto _ : state) pollProcesses();
  state.counters["processes"] = static_cast<double>(gProcs.size());
}
BENCHMARK(BM_PollWith500Processes)->Unit(benchmark::kMillisecond);

// From writing {"cmd":"start","global":true} to reading "ready", on a running helper.
void BM_StartToReady(benchmark::State& state) {
  SimFile sim;
  HelperProcess helper({{"QUILLBEAM_AUDIOTAP_SIMULATOR", sim.path()}});
  helper.waitForEvent("hello");
  for (auto _ : state) {
    helper.send(R"({"cmd":"start","global":true})");
    benchmark::DoNotOptimize(helper.waitForEvent("ready"));
  }
  helper.closeStdin();
  helper.waitExit();
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
