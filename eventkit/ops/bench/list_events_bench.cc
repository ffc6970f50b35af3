// The whole "listEvents" request through the helper's pipes over a generated store:
// 10,000 items of which 1,000 recurring, in four calendars, over the full listing window
// (90 days back, 365 ahead). Reports the time from writing the request to the last byte
// of the response, the response size and the record count, for a first and a second
// request. Half the store is measured too, to show how the cost grows. In process, the
// same request is split into the store's query, the records and the serialisation.
//
//   ops_bench [items]   (default 10000; a tenth of them recurring)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <date/date.h>

#include "bench/generated_store.h"
#include "helper_process.h"
#include "ops_internal.h"

namespace {

using namespace std::chrono;
using eventkit::testing::HelperProcess;
using eventkit::testing::TempDir;
using json = nlohmann::json;

using eventkit::bench::generateStore;

std::string isoOf(sys_time<milliseconds> t) { return date::format("%FT%TZ", t); }

void measure(int items) {
  TempDir dir;
  auto today = floor<days>(system_clock::now());
  generateStore(dir.path(), items, today);
  HelperProcess helper(EVENTKIT_EXE, {{"QUILLBEAM_CALENDAR_STORE", dir.path()}, {"TZ", "UTC"}});
  auto now = floor<milliseconds>(system_clock::now());
  json request = {{"id", 1},
                  {"method", "listEvents"},
                  {"params",
                   {{"startISO", isoOf(now - days{90})},
                    {"endISO", isoOf(now + days{365})},
                    {"calendarIds", {"home/main", "home/team", "work/main", "work/team"}}}}};
  for (const char* round : {"first", "second"}) {
    auto sent = steady_clock::now();
    helper.send(request);
    // Change notifications may come first; the response is the line with an "id".
    auto line = helper.readLine(seconds{300});
    while (line && line->find("\"id\"") == std::string::npos) line = helper.readLine(seconds{300});
    double elapsed = duration<double, std::milli>(steady_clock::now() - sent).count();
    if (!line) {
      std::printf("%d items, %s request: no response\n", items, round);
      return;
    }
    auto records = json::parse(*line)["result"].size();
    std::printf("%6d items, %-6s request: %8.1f ms to last byte, %9zu bytes, %7zu records\n",
                items, round, elapsed, line->size(), records);
  }

  setenv("QUILLBEAM_CALENDAR_STORE", dir.path().c_str(), 1);
  auto store = eventkit::openDefaultStore();
  auto since = [](steady_clock::time_point t) {
    return duration<double, std::milli>(steady_clock::now() - t).count();
  };
  auto t0 = steady_clock::now();
  auto events = store->eventsMatching(now - days{90}, now + days{365}, store->calendars());
  double query = since(t0);
  t0 = steady_clock::now();
  json result = eventkit::listEvents(*store, request["params"]);
  double listing = since(t0);
  t0 = steady_clock::now();
  std::string text = result.dump();
  double dump = since(t0);
  std::printf("%6d items, in process: query %.1f ms, query + records %.1f ms, dump %.1f ms "
              "(%zu records)\n",
              items, query, listing, dump, events.size());
}

}  // namespace

int main(int argc, char** argv) {
  int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  measure(items / 2);
  measure(items);
}
