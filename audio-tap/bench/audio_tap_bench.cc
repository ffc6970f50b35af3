// Run on demand: audiotap_bench. Each benchmark uses its own temporary simulator file.
//
// The poll's budget: one poll over 500 simulated processes within 3 times the cost of reading
// and parsing the state file once (BM_ReadAndParseStateFile), and 5,000 processes well inside
// the 500 ms period.
#include <benchmark/benchmark.h>

#include <string>

#include "clock.h"
#include "common/fd_io.h"
#include "coreaudio/core_audio_system.h"
#include "helper_process.h"
#include "session.h"
#include "sim_file.h"

using nlohmann::json;

namespace {

class NullSink final : public audiotap::EventSink {
 public:
  void Emit(const json&) override {}
};

void AddProcesses(SimFile& sim, int count) {
  sim.edit([count](json& s) {
    for (int i = 0; i < count; ++i)
      s["processes"].push_back({{"objectId", 1000 + i}, {"pid", 20000 + i},
                                {"bundleId", "com.example.app" + std::to_string(i % 40)},
                                {"runningOutput", i % 2 == 0}});
  });
}

// The yardstick: reading the state file and parsing it, once.
void BM_ReadAndParseStateFile(benchmark::State& state) {
  SimFile sim;
  AddProcesses(sim, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::optional<std::string> text = qb::ReadWholeFile(sim.path());
    benchmark::DoNotOptimize(json::parse(*text));
  }
}
BENCHMARK(BM_ReadAndParseStateFile)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// One poll of the output monitor, half of the processes playing, through the Core Audio
// adapter and the simulator as the helper runs it.
void BM_Poll(benchmark::State& state) {
  SimFile sim;
  AddProcesses(sim, static_cast<int>(state.range(0)));
  std::unique_ptr<audiotap::AudioSystem> system = audiotap::NewCoreAudioSystem();
  NullSink sink;
  audiotap::Session session(*system, sink, audiotap::Identity{1, 2, "com.quillbeam.audiotap.device", {}},
                            audiotap::NowMs);
  for (auto _ : state) session.Poll();
  state.counters["processes"] = static_cast<double>(session.table().entries().size());
}
BENCHMARK(BM_Poll)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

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
