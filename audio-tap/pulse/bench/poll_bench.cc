// The cost of one poll (one snapshot of every process) with 50 applications playing, on a
// private PulseAudio and a private PipeWire. The CPU time counts every thread of this process,
// libpulse's main loop thread included, where the answers are parsed. Target: ≤ 2 ms.
#include <memory>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "pulse/sound_server_system.h"
#include "pulse/testing/sound_server.h"
#include "pulse/testing/tone_app.h"

namespace {

using audiotap::pulse::SoundServerSystem;
using audiotap::testing::SoundServer;
using audiotap::testing::ToneApp;

constexpr int kApplications = 50;

void BM_PollWithPlayingApplications(benchmark::State& state) {
  SoundServer server(static_cast<SoundServer::Kind>(state.range(0)));
  std::vector<std::unique_ptr<ToneApp>> apps;
  // One after the other: fifty clients connecting at the same instant can be refused.
  for (int i = 0; i < kApplications; ++i)
    apps.push_back(std::make_unique<ToneApp>(
        server.ClientEnvironment(),
        audiotap::testing::ToneAppOptions{220.0 + i, "player " + std::to_string(i),
                                          "org.example.Player" + std::to_string(i), "", ""}));
  SoundServerSystem system({server.address()});
  std::size_t seen = 0;
  for (auto _ : state) {
    audiotap::ProcessList list = system.ListProcesses();
    if (!list.status.ok) throw std::runtime_error(list.status.detail);
    seen = list.processes.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["processes"] = static_cast<double>(seen);
  state.SetLabel(SoundServer::KindName(server.kind()));
}

BENCHMARK(BM_PollWithPlayingApplications)
    ->Arg(static_cast<int>(SoundServer::Kind::kPulseAudio))
    ->Arg(static_cast<int>(SoundServer::Kind::kPipeWire))
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
