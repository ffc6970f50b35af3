// Window queries over a generated store: 10,000 items of which 1,000 recurring, queried over
// the full listing window (90 days back, 365 ahead), cold and warm, with peak memory.
//
//   vdir_bench [directory]   (default: a fresh directory under /tmp, removed afterwards)
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <date/date.h>

#include "store.h"

namespace {

using namespace std::chrono;
using eventkit::Instant;

constexpr int ITEMS = 10000;
// The items with an index below this recur, and the rest are single events.
constexpr int RECURRING = 1000;

// `utc` only adds the Z and converts nothing: 09:00 is written as 090000 either way, and without
// the Z the TZID beside it gives the meaning.
std::string stamp(sys_seconds time, bool utc) {
  return date::format(utc ? "%Y%m%dT%H%M%SZ" : "%Y%m%dT%H%M%S", time);
}

// Everything follows from the index and `today`, with no random numbers, so two runs on one day
// build the same items.
void generate(const std::filesystem::path& root, sys_days today) {
  const char* zones[] = {"Europe/Paris", "America/New_York", "Asia/Tokyo", "Australia/Sydney"};
  const char* rules[] = {"FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYDAY=-1FR",
                         "FREQ=WEEKLY;INTERVAL=2;COUNT=40", "FREQ=YEARLY"};
  std::filesystem::create_directories(root);
  // Also the mark by which main knows that a directory already holds a store.
  std::ofstream(root / "access") << "fullAccess\n";
  for (int i = 0; i < ITEMS; ++i) {
    // Four calendars in two accounts.
    auto dir = root / (i % 2 ? "work" : "home") / (i % 4 < 2 ? "main" : "team");
    // The first four indices reach all four directories: 0 home/main, 1 work/main, 2 home/team, 3
    // work/team.
    if (i < 4) std::filesystem::create_directories(dir);
    // 7919 and 700 share no factor, so the starts spread evenly over 700 days, from 200 days
    // before today to 499 after. Item 1 gets 219, which is 19 days ahead at 09:00. Some single
    // events therefore lie outside the queried window.
    const auto start = sys_seconds{today - days{200} + days{(i * 7919) % 700}} + hours{8 + i % 10};
    std::string event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:item-" +
                        std::to_string(i) + "\r\nSUMMARY:Event " + std::to_string(i) +
                        "\r\nLOCATION:Room " + std::to_string(i % 50) + "\r\n";
    if (i < RECURRING) {
      // The calendar depends on i % 4 as well, so the recurring items of one calendar share a
      // zone, while the rules run through all five.
      const std::string zone = zones[i % 4];
      event += "DTSTART;TZID=" + zone + ":" + stamp(start, false) + "\r\nDTEND;TZID=" + zone + ":" +
               stamp(start + minutes{45}, false) + "\r\nRRULE:" + rules[i % 5] + "\r\n";
      // Seven days on is an occurrence of the daily rule but not of the two-weekly or yearly one,
      // so some exclusions match nothing. Zone and form are those of DTSTART, so that the two can
      // be compared.
      if (i % 3 == 0) event += "EXDATE;TZID=" + zone + ":" + stamp(start + days{7}, false) + "\r\n";
    } else {
      event += "DTSTART:" + stamp(start, true) + "\r\nDTEND:" + stamp(start + hours{1}, true) + "\r\n";
    }
    event += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
             "END:VEVENT\r\nEND:VCALENDAR\r\n";
    std::ofstream(dir / ("item-" + std::to_string(i) + ".ics")) << event;
  }
}

// The steady clock is not moved when the system time is set.
double millisecondsSince(steady_clock::time_point start) {
  return duration<double, std::milli>(steady_clock::now() - start).count();
}

// On Linux in KiB. It is a high-water mark that does not fall, so later readings include all that
// came before.
long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the store is opened, so that results do not depend on the zone of the machine.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Only a directory made by this run, with the process id in its name, is removed at the end. One
  // given by the caller stays.
  const bool own = argc < 2;
  std::filesystem::path root = own ? std::filesystem::temp_directory_path() /
                                         ("vdir-bench-" + std::to_string(getpid()))
                                   : std::filesystem::path(argv[1]);
  const auto today = floor<days>(system_clock::now());
  // A kept store is used again as it is. Its dates still count from the day it was made, so the
  // event counts shift as the window moves on.
  if (!std::filesystem::exists(root / "access")) generate(root, today);
  setenv("QUILLBEAM_CALENDAR_STORE", root.c_str(), 1);
  std::printf("store: %s (%d items, %d recurring)\n", root.c_str(), ITEMS, RECURRING);
  std::printf("peak RSS before opening: %ld KiB\n", peakRssKb());

  const Instant windowStart = time_point_cast<milliseconds>(sys_seconds{today - days{90}});
  const Instant windowEnd = time_point_cast<milliseconds>(sys_seconds{today + days{365}});
  {
    // The store lives in this block, so it is destroyed before its directory is removed. Opening
    // it falls outside the cold time, which starts on the next line.
    auto store = eventkit::openDefaultStore();
    auto begin = steady_clock::now();
    auto calendars = store->calendars();
    // Cold means that this store object has answered no query yet. Nothing here empties the
    // system's own file cache.
    auto events = store->eventsMatching(windowStart, windowEnd, calendars);
    std::printf("cold full-window query: %.1f ms, %zu events\n", millisecondsSince(begin), events.size());

    std::vector<double> warm;
    for (int run = 0; run < 20; ++run) {
      begin = steady_clock::now();
      auto again = store->eventsMatching(windowStart, windowEnd, store->calendars());
      // Taken before the comparison and its output, so neither counts.
      warm.push_back(millisecondsSince(begin));
      // A different count is only reported, and the run goes on.
      if (again.size() != events.size()) std::printf("warm query returned %zu events\n", again.size());
    }
    std::sort(warm.begin(), warm.end());
    // With 20 runs this is warm[10], the upper of the two middle values, not their mean.
    std::printf("warm full-window query: median %.1f ms, min %.1f ms, max %.1f ms (20 runs)\n",
                warm[warm.size() / 2], warm.front(), warm.back());

    // One file changed by another program: the next query re-reads that file only.
    std::ofstream(root / "home" / "main" / "item-0.ics", std::ios::app) << "\r\n";
    // Started once the append is closed. The added line end changes the file's size but not its
    // event.
    begin = steady_clock::now();
    auto changed = store->eventsMatching(windowStart, windowEnd, store->calendars());
    std::printf("query after one external change: %.1f ms, %zu events\n", millisecondsSince(begin),
                changed.size());

    begin = steady_clock::now();
    // 90 days after the window's start is today, so this asks for today from midnight to midnight
    // UTC.
    auto day = store->eventsMatching(windowStart + days{90}, windowStart + days{91}, store->calendars());
    std::printf("warm one-day query: %.2f ms, %zu events\n", millisecondsSince(begin), day.size());
    std::printf("peak RSS: %ld KiB\n", peakRssKb());
  }
  if (own) std::filesystem::remove_all(root);
  return 0;
}
