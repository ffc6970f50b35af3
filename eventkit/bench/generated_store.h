// A large generated calendar store for benchmarks: `items` items in four calendars
// (home/main, home/team, work/main, work/team), a tenth of them recurring in four zones with
// five kinds of rule, the rest single events in UTC, spread from 200 days before `today` to
// 500 days after it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <date/date.h>

namespace eventkit::bench {

inline std::string icsStamp(std::chrono::sys_seconds time, bool utc) {
  return date::format(utc ? "%Y%m%dT%H%M%SZ" : "%Y%m%dT%H%M%S", time);
}

inline void generateStore(const std::filesystem::path& root, int items, std::chrono::sys_days today) {
  using namespace std::chrono;
  const char* zones[] = {"Europe/Paris", "America/New_York", "Asia/Tokyo", "Australia/Sydney"};
  const char* rules[] = {"FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYDAY=-1FR",
                         "FREQ=WEEKLY;INTERVAL=2;COUNT=40", "FREQ=YEARLY"};
  std::ofstream(root / "access") << "fullAccess\n";
  for (int i = 0; i < items; ++i) {
    auto dir = root / (i % 2 ? "work" : "home") / (i % 4 < 2 ? "main" : "team");
    if (i < 4) std::filesystem::create_directories(dir);
    auto start = sys_seconds{today - days{200} + days{(i * 7919) % 700}} + hours{8 + i % 10};
    std::string event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\n"
                        "UID:item-" + std::to_string(i) + "\r\nDTSTAMP:20240101T000000Z\r\n"
                        "SUMMARY:Event " + std::to_string(i) + "\r\nLOCATION:Room " +
                        std::to_string(i % 50) + "\r\n";
    if (i < items / 10) {
      std::string zone = zones[i % 4];
      event += "DTSTART;TZID=" + zone + ":" + icsStamp(start, false) + "\r\nDTEND;TZID=" + zone +
               ":" + icsStamp(start + minutes{45}, false) + "\r\nRRULE:" + rules[i % 5] + "\r\n";
    } else {
      event += "DTSTART:" + icsStamp(start, true) + "\r\nDTEND:" + icsStamp(start + hours{1}, true) +
               "\r\n";
    }
    event += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    std::ofstream(dir / ("item-" + std::to_string(i) + ".ics")) << event;
  }
}

}  // namespace eventkit::bench
