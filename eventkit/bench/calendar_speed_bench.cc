// How fast a helper answers the host's first questions on a large store, beside khal on the
// same files: 10,000 items (1,000 recurring) in four calendars, then 100,000, each measured
// in one run.
//
//   calendar_speed_bench [items] [rounds]   (default: 10000 with 5 rounds, then 100000 with
//                                            3; each figure is the median)
//
// Figures:
//   - a fresh helper's first "status" (start-up and one round trip);
//   - a fresh helper's first one-day "listEvents": the cache warm, the cache deleted, every
//     file touched since the cache was made, and no cache at all (every file parsed, as
//     before there was one);
//   - a warm full-window listing (90 days back, 365 ahead) against `cat` handing the same
//     bytes to the same reader, and a fresh helper's peak memory for it against the size;
//   - `find -printf '%s %T@'` over the store: the stat of every file, which is the floor of
//     a fresh helper's first listing;
//   - `khal list` of the same day, with its cache and with an empty one (up to 10,000 items:
//     beyond, an empty cache takes khal minutes);
//   - the stat of every item file by this process on one thread, which a first listing cannot
//     do without: on a machine where system calls are dear it is most of the first answer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>

#include "bench/generated_store.h"
#include "helper_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using eventkit::testing::HelperProcess;
using eventkit::testing::TempDir;
using json = nlohmann::json;

const char* const KHAL = "/usr/bin/khal";

double millisecondsSince(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string isoOf(sys_time<milliseconds> t) { return date::format("%FT%TZ", t); }

json listRequest(sys_time<milliseconds> from, sys_time<milliseconds> to) {
  return {{"id", 1},
          {"method", "listEvents"},
          {"params",
           {{"startISO", isoOf(from)},
            {"endISO", isoOf(to)},
            {"calendarIds", {"home/main", "home/team", "work/main", "work/team"}}}}};
}

// The response line to `request` (change notifications may come first).
std::string answer(HelperProcess& helper, const json& request) {
  helper.send(request);
  auto line = helper.readLine(seconds{600});
  while (line && line->find("\"id\"") == std::string::npos) line = helper.readLine(seconds{600});
  if (!line) {
    std::fprintf(stderr, "no response to %s\n", request.dump().c_str());
    std::exit(1);
  }
  return *line;
}

// Peak resident memory of a process so far, in bytes.
long long peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  return -1;
}

class Bench {
 public:
  Bench(int items, int rounds) : items_(items), rounds_(rounds) {
    eventkit::bench::generateStore(store_.path(), items, today_);
    cacheHome_ = fs::path(dirs_.path()) / "cache";
    // Versions younger than two seconds are never recorded (see the store); wait them out.
    std::this_thread::sleep_for(milliseconds{2100});
    writeKhalConfig();
  }

  void run() {
    const auto now = floor<milliseconds>(system_clock::now());
    const json oneDay = listRequest(sys_time<milliseconds>{today_}, sys_time<milliseconds>{today_ + days{1}});
    const json fullWindow = listRequest(now - days{90}, now + days{365});

    deleteCache();
    const double cold = firstAnswerMs(oneDay, env());
    // Taken in turns, round by round: the speed of a shared machine drifts, and a ratio of
    // figures taken minutes apart would measure the drift as well.
    std::vector<double> statusTimes, warmTimes;
    for (int i = 0; i < rounds_; ++i) {
      statusTimes.push_back(firstAnswerMs(json{{"id", 1}, {"method", "status"}}, env()));
      warmTimes.push_back(firstAnswerMs(oneDay, env()));
    }
    const double status = median(statusTimes);
    const double warm = median(warmTimes);
    const double statAll = medianOf([&] { return statEveryItemMs(); });
    const double find = medianOf([&] { return findMs(); });
    // Every round touches every file and waits until the new versions may be recorded, so
    // the helper with a cache parses them all and writes them all to it. The helper without
    // one runs in turn with it, after the same touch and wait: the system's own write-back
    // of ten thousand changed inodes then falls on both alike.
    std::vector<double> touchedTimes, noCacheTimes;
    for (int i = 0; i < rounds_; ++i) {
      for (auto* times : {&touchedTimes, &noCacheTimes}) {
        touchEveryItem();
        std::this_thread::sleep_for(milliseconds{2100});
        times->push_back(firstAnswerMs(oneDay, times == &touchedTimes ? env() : envWithoutCache()));
      }
    }
    const double touched = median(touchedTimes);
    const double noCache = median(noCacheTimes);

    // Warm full window: the second request of one helper.
    std::string response;
    std::vector<double> fullTimes;
    {
      HelperProcess helper(EVENTKIT_EXE, env());
      answer(helper, fullWindow);
      for (int i = 0; i < rounds_; ++i) {
        auto start = steady_clock::now();
        response = answer(helper, fullWindow);
        fullTimes.push_back(millisecondsSince(start));
      }
    }
    const double full = median(fullTimes);
    const double cat = medianOf([&] { return catMs(response); });
    const double plainCat = medianOf([&] { return plainCatMs(); });
    long long peak = 0;
    {
      HelperProcess helper(EVENTKIT_EXE, env());
      answer(helper, fullWindow);
      peak = peakMemory(helper.pid());
    }
    const size_t records = json::parse(response)["result"].size();

    const bool haveKhal = ::access(KHAL, X_OK) == 0 && items_ <= 10000;
    double khalCached = 0, khalEmpty = 0;
    if (haveKhal) {
      khalEmpty = khalListMs(true);  // also fills its cache
      khalCached = medianOf([&] { return khalListMs(false); });
    }

    std::printf("store: %d items (%d recurring), %.1f MB of .ics; median of %d rounds\n\n", items_,
                items_ / 10, static_cast<double>(storeBytes()) / 1e6, rounds_);
    std::printf("fresh helper, first \"status\"                      %9.1f ms\n", status);
    std::printf("fresh helper, first one-day \"listEvents\":\n");
    std::printf("  cache warm (nothing changed)                    %9.1f ms  = %5.2f x find (goal <= 1.5)\n",
                warm, warm / find);
    std::printf("  find -printf '%%s %%T@' over the store            %9.1f ms\n", find);
    if (haveKhal)
      std::printf("  khal list, same day, cached                     %9.1f ms  = %5.1f x ours warm (goal >= 5)\n",
                  khalCached, khalCached / warm);
    std::printf("  of which no helper can do without: the stat of every file, one thread %5.1f ms = %4.2f x status\n",
                statAll, statAll / status);
    std::printf("  cache deleted (first run after)                 %9.1f ms\n", cold);
    std::printf("  every file touched                              %9.1f ms  = %5.2f x no cache (goal <= 1)\n",
                touched, touched / noCache);
    std::printf("  no cache at all (every file parsed)             %9.1f ms\n", noCache);
    if (haveKhal)
      std::printf("  khal list, same day, empty cache                %9.1f ms\n", khalEmpty);
    std::printf("warm full-window \"listEvents\" (%zu records)     %9.1f ms  = %5.1f x plain cat (goal <= 5)\n",
                records, full, full / plainCat);
    std::printf("  cat of the same %zu bytes into a plain read loop %9.1f ms\n", response.size(), plainCat);
    std::printf("  cat of the same bytes, this benchmark's reader   %9.1f ms  (ours = %4.2f x that)\n", cat,
                full / cat);
    const double responseMb = static_cast<double>(response.size()) / 1048576.0;
    const double peakMb = static_cast<double>(peak) / 1048576.0;
    std::printf("peak memory of a fresh helper's full window       %9.1f MB  = %5.2f x response; goal <= "
                "2 x %.1f + 16 = %.1f MB\n",
                peakMb, peakMb / responseMb, responseMb, 2 * responseMb + 16);
    if (!haveKhal) std::printf("(khal not installed, or the store too large for it: its figures are left out)\n");
  }

 private:
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"QUILLBEAM_CALENDAR_STORE", store_.path()},
            {"TZ", "UTC"},
            {"XDG_CACHE_HOME", cacheHome_.string()}};
  }
  // A cache home the helper cannot create anything in.
  std::map<std::string, std::optional<std::string>> envWithoutCache() const {
    auto environment = env();
    environment["XDG_CACHE_HOME"] = "/dev/null";
    return environment;
  }
  double medianOf(const std::function<double()>& measure) const {
    std::vector<double> times;
    for (int i = 0; i < rounds_; ++i) times.push_back(measure());
    return median(times);
  }
  // From starting a helper to the last byte of its answer to `request`.
  static double firstAnswerMs(const json& request,
                              const std::map<std::string, std::optional<std::string>>& environment) {
    auto start = steady_clock::now();
    HelperProcess helper(EVENTKIT_EXE, environment);
    answer(helper, request);
    double elapsed = millisecondsSince(start);
    helper.closeInput();
    helper.wait(seconds{60});
    return elapsed;
  }
  // `cat` handing `bytes` to the same reader: a request line in, the bytes out.
  double catMs(const std::string& bytes) const {
    const fs::path data = fs::path(dirs_.path()) / "response";
    const fs::path script = fs::path(dirs_.path()) / "cat-response";
    std::ofstream(data) << bytes << "\n";
    std::ofstream(script) << "#!/bin/sh\nread request\nexec cat '" << data.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    HelperProcess cat(script.string(), env());
    // Started before the clock, like the helper that already runs; timed from the request on.
    auto start = steady_clock::now();
    cat.send(std::string("{}"));
    auto line = cat.readLine(seconds{60});
    double elapsed = millisecondsSince(start);
    if (!line || line->size() != bytes.size()) std::fprintf(stderr, "cat gave another line\n");
    return elapsed;
  }
  // `cat` of the response catMs wrote, read by a plain loop: the floor of a pipe here.
  double plainCatMs() const {
    auto start = steady_clock::now();
    FILE* cat = ::popen(("cat '" + (fs::path(dirs_.path()) / "response").string() + "'").c_str(), "r");
    if (!cat) return -1;
    std::vector<char> chunk(1 << 16);
    while (::read(::fileno(cat), chunk.data(), chunk.size()) > 0) {
    }
    ::pclose(cat);
    return millisecondsSince(start);
  }
  void deleteCache() const { fs::remove_all(cacheHome_); }
  // Stats every item file as the helper does: relative to its open directory.
  double statEveryItemMs() const {
    auto start = steady_clock::now();
    for (const char* calendar : {"home/main", "home/team", "work/main", "work/team"}) {
      const std::string path = (fs::path(store_.path()) / calendar).string();
      DIR* directory = ::opendir(path.c_str());
      if (!directory) continue;
      while (dirent* entry = ::readdir(directory)) {
        struct stat info;
        if (entry->d_name[0] != '.') ::fstatat(::dirfd(directory), entry->d_name, &info, 0);
      }
      ::closedir(directory);
    }
    return millisecondsSince(start);
  }
  // What `find` takes to stat every file of the store and print its size and time.
  double findMs() const {
    const std::string command = "find '" + store_.path() + "' -printf '%s %T@\\n' > /dev/null";
    auto start = steady_clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "find failed: %s\n", command.c_str());
    return millisecondsSince(start);
  }
  void touchEveryItem() const {
    for (const auto& entry : fs::recursive_directory_iterator(store_.path()))
      if (entry.path().extension() == ".ics") ::utimensat(AT_FDCWD, entry.path().c_str(), nullptr, 0);
  }
  long long storeBytes() const {
    long long total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(store_.path()))
      if (entry.path().extension() == ".ics") total += static_cast<long long>(entry.file_size());
    return total;
  }
  void writeKhalConfig() {
    khalConfig_ = fs::path(dirs_.path()) / "khal.conf";
    std::string calendars;
    for (const char* id : {"home/main", "home/team", "work/main", "work/team"}) {
      std::string name = id;
      std::replace(name.begin(), name.end(), '/', '-');
      calendars += "[[" + name + "]]\npath = " + (fs::path(store_.path()) / id).string() +
                   "\ntype = calendar\n";
    }
    std::ofstream(khalConfig_) << "[calendars]\n" << calendars
                               << "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                                  "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                                  "longdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = UTC\n"
                                  "default_timezone = UTC\n[sqlite]\npath = "
                               << (fs::path(dirs_.path()) / "khal.db").string() << "\n";
  }
  double khalListMs(bool emptyCache) const {
    if (emptyCache) fs::remove(fs::path(dirs_.path()) / "khal.db");
    auto start = steady_clock::now();
    qb::ChildProcess khal({KHAL, "-c", khalConfig_.string(), "list", date::format("%F", today_), "1d"},
                          qb::InheritedEnvWith({{"TZ", "UTC"}}),
                          {.stderrLog = "", .stdoutToStderr = true});
    khal.CloseStdin();
    if (khal.WaitExitIgnoringOutput(start + std::chrono::minutes(2)) != 0)
      std::fprintf(stderr, "khal failed: %s\n", khal.StderrText().c_str());
    return millisecondsSince(start);
  }

  const int items_;
  const int rounds_;
  const sys_days today_ = floor<days>(system_clock::now());
  TempDir store_;
  TempDir dirs_;
  fs::path cacheHome_;
  fs::path khalConfig_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    Bench(std::atoi(argv[1]), std::max(rounds, 1)).run();
    return 0;
  }
  Bench(10000, 5).run();
  std::printf("\n");
  Bench(100000, 3).run();
}
