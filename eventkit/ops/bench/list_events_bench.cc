// The whole "listEvents" request through the helper's pipes over a generated store:
// 10,000 items of which 1,000 recurring, in four calendars, over the full listing window
// (90 days back, 365 ahead). Reports the time from writing the request to the last byte
// of the response, the response size and the record count, for a first and a second
// request, beside `cat` handing the same bytes to the same reader, and the helper's peak
// memory (VmHWM) beside the response size. Half the store is measured too, to show how the
// cost grows. In process, the same request is split into the store's query and the records.
//
//   ops_bench [items]   (default 10000; a tenth of them recurring)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or -1.
long statusKilobytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Milliseconds from starting `cat` on a file of `line` to the reader's having the line.
double catReference(const std::filesystem::path& dir, const std::string& line) {
  auto data = dir / "response.txt";
  std::ofstream(data) << line << "\n";
  auto script = dir / "cat-response.sh";
  std::ofstream(script) << "#!/bin/sh\nexec cat '" << data.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  auto started = steady_clock::now();
  HelperProcess cat(script.string());
  auto read = cat.readLine(seconds{60});
  double elapsed = duration<double, std::milli>(steady_clock::now() - started).count();
  return read && read->size() == line.size() ? elapsed : -1;
}

// The same through popen and a plain read loop: the floor of a pipe on this machine.
double catPlainReference(const std::filesystem::path& dir) {
  auto started = steady_clock::now();
  FILE* cat = ::popen(("cat '" + (dir / "response.txt").string() + "'").c_str(), "r");
  if (!cat) return -1;
  std::vector<char> chunk(1 << 16);
  while (::read(::fileno(cat), chunk.data(), chunk.size()) > 0) {
  }
  ::pclose(cat);
  return duration<double, std::milli>(steady_clock::now() - started).count();
}

void measure(int items) {
  TempDir dir;
  auto today = floor<days>(system_clock::now());
  generateStore(dir.path(), items, today);
  // EVENTKIT_BENCH_HELPER names another build of the helper, to compare against.
  const char* other = std::getenv("EVENTKIT_BENCH_HELPER");
  HelperProcess helper(other && *other ? other : EVENTKIT_EXE,
                       {{"QUILLBEAM_CALENDAR_STORE", dir.path()}, {"TZ", "UTC"}});
  auto now = floor<milliseconds>(system_clock::now());
  json request = {{"id", 1},
                  {"method", "listEvents"},
                  {"params",
                   {{"startISO", isoOf(now - days{90})},
                    {"endISO", isoOf(now + days{365})},
                    {"calendarIds", {"home/main", "home/team", "work/main", "work/team"}}}}};
  std::string response;
  double warm = 0;
  // Warm requests are repeated and the best kept: the machine may be busy with other work.
  for (const char* round : {"first", "warm", "warm", "warm"}) {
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
    response = std::move(*line);
    if (round != std::string("first") && (warm == 0 || elapsed < warm)) warm = elapsed;
  }
  const double responseMb = static_cast<double>(response.size()) / (1 << 20);
  const double peakMb = static_cast<double>(statusKilobytes(helper.pid(), "VmHWM")) / 1024;
  std::printf("%6d items, helper peak memory %.1f MB = %.2f x the response (%.1f MB); "
              "limit 2 x response + 16 MB = %.1f MB\n",
              items, peakMb, peakMb / responseMb, responseMb, 2 * responseMb + 16);
  double cat = -1, plainCat = -1;
  for (int i = 0; i < 3; ++i) {
    double once = catReference(dir.path(), response);
    if (cat < 0 || (once >= 0 && once < cat)) cat = once;
    once = catPlainReference(dir.path());
    if (plainCat < 0 || (once >= 0 && once < plainCat)) plainCat = once;
  }
  std::printf("%6d items, cat of the same bytes: %.1f ms; best warm listing %.1f ms = %.1f x cat "
              "(goal 10)\n",
              items, cat, warm, warm / cat);
  std::printf("%6d items, cat into a plain read loop: %.1f ms; best warm listing = %.1f x that\n",
              items, plainCat, warm / plainCat);

  setenv("QUILLBEAM_CALENDAR_STORE", dir.path().c_str(), 1);
  auto store = eventkit::openDefaultStore();
  auto since = [](steady_clock::time_point t) {
    return duration<double, std::milli>(steady_clock::now() - t).count();
  };
  auto all = store->calendars();
  store->listingMatching(now - days{90}, now + days{365}, all);  // reads the store
  auto t0 = steady_clock::now();
  auto entries = store->listingMatching(now - days{90}, now + days{365}, all);
  double query = since(t0);
  t0 = steady_clock::now();
  std::string text;
  for (const auto& entry : entries) eventkit::appendEventRecord(text, entry);
  double records = since(t0);
  std::printf("%6d items, in process, warm: query %.1f ms, records %.1f ms (%zu records)\n",
              items, query, records, entries.size());
}

}  // namespace

int main(int argc, char** argv) {
  int items = argc > 1 ? std::atoi(argv[1]) : 10000;
  measure(items / 2);
  measure(items);
}
