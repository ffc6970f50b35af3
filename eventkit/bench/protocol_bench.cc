// Measures the calendar helper through its pipes: start-up to the first answer, the
// round trip of one "status" request, and the rate of pipelined "status" requests.
// Usage: eventkit_protocol_bench [store-root]   (a temporary root by default)
#include <algorithm>
#include <cstdio>
#include <vector>

#include "helper_process.h"

using namespace eventkit::testing;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's order survives the sort. An even count gives the upper middle
// value: 30 start-ups yield the sixteenth smallest, index 15. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  TempDir temp;
  std::string root = argc > 1 ? argv[1] : temp.path();
  std::map<std::string, std::optional<std::string>> env{{"QUILLBEAM_CALENDAR_STORE", root}};
  const std::string status = json{{"id", 1}, {"method", "status"}}.dump();

  std::vector<double> startups;
  // A new helper each round; its time is taken before the destructor runs, so shutting it down
  // isn't counted.
  for (int i = 0; i < 30; ++i) {
    auto t0 = Clock::now();
    HelperProcess helper(EVENTKIT_EXE, env);
    helper.send(status);
    if (!helper.readLine(std::chrono::seconds(10))) return 1;
    startups.push_back(ms(Clock::now() - t0));
  }
  std::printf("start-up to first answer: median %.2f ms over %zu starts\n", median(startups),
              startups.size());

  HelperProcess helper(EVENTKIT_EXE, env);
  std::vector<double> trips;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    helper.send(status);
    if (!helper.readLine(std::chrono::seconds(10))) return 1;
    trips.push_back(ms(Clock::now() - t0));
  }
  // Sorted once for both figures: of 2000 trips, the median is index 1000 and p99 index 1980.
  std::sort(trips.begin(), trips.end());
  std::printf("status round trip: median %.3f ms, p99 %.3f ms over %zu requests\n",
              trips[trips.size() / 2], trips[trips.size() * 99 / 100], trips.size());

  const int burst = 50000;
  std::string lines;
  for (int i = 0; i < burst; ++i) lines += status + "\n";
  auto t0 = Clock::now();
  // Written from a second thread while this one reads. The burst is 50000 lines of 27 bytes, about
  // 1.35 MB, far more than a pipe usually holds; with nobody draining the answers, both sides
  // could block on full pipes.
  std::thread writer([&] { helper.sendRaw(lines); });
  for (int i = 0; i < burst; ++i)
    if (!helper.readLine(std::chrono::seconds(30))) return 1;
  // Taken at the last answer, before the join.
  auto elapsed = Clock::now() - t0;
  writer.join();
  std::printf("pipelined status: %d requests in %.1f ms, %.0f requests/s\n", burst, ms(elapsed),
              burst / (ms(elapsed) / 1000.0));
  return 0;
}
