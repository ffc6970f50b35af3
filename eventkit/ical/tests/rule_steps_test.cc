// The rules stepped without libical give the instances libical's own iterator gives: many
// rules of those kinds, made at random from a fixed seed, are stepped both ways.
#include "ical/rule_steps.h"

#include "ical/recurrence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace eventkit::ical {
namespace {

using date::local_seconds;

local_seconds wallOf(const icaltimetype& time) {
  const date::year_month_day day{date::year{time.year}, date::month{static_cast<unsigned>(time.month)},
                                 date::day{static_cast<unsigned>(time.day)}};
  local_seconds wall{date::local_days{day}};
  if (!time.is_date) wall += std::chrono::hours{time.hour} + std::chrono::minutes{time.minute} + std::chrono::seconds{time.second};
  return wall;
}

icaltimetype icalOf(local_seconds wall, bool isDate) {
  const auto day = date::floor<date::days>(wall);
  const date::year_month_day date{day};
  const date::hh_mm_ss<std::chrono::seconds> time{wall - day};
  icaltimetype value = icaltime_null_time();
  value.year = int(date.year());
  value.month = int(unsigned(date.month()));
  value.day = int(unsigned(date.day()));
  value.is_date = isDate ? 1 : 0;
  if (!isDate) {
    value.hour = int(time.hours().count());
    value.minute = int(time.minutes().count());
    value.second = int(time.seconds().count());
  }
  return value;
}

std::string textOf(local_seconds wall) { return date::format("%F %T", wall); }

struct Series {
  std::string rule;
  icaltimetype start;
};

class RandomSeries {
 public:
  explicit RandomSeries(unsigned seed) : random_(seed) {}

  Series next() {
    Series series;
    const bool isDate = chance(4);
    // Days near the ends of months, and leap days, come often.
    const int year = pick(1995, 2040);
    const unsigned month = unsigned(pick(1, 12));
    const unsigned lastDay = unsigned((date::year{year} / date::month{month} / date::last).day());
    const unsigned day = chance(2) ? unsigned(pick(int(lastDay) - 3, int(lastDay))) : unsigned(pick(1, int(lastDay)));
    local_seconds wall{date::local_days{date::year{year} / date::month{month} / date::day{day}}};
    if (!isDate) wall += std::chrono::minutes{pick(0, 24 * 60 - 1)};
    series.start = icalOf(wall, isDate);

    static const char* const FREQUENCIES[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
    const std::string frequency = FREQUENCIES[pick(0, 3)];
    std::string rule = "FREQ=" + frequency;
    if (!chance(2)) rule += ";INTERVAL=" + std::to_string(chance(8) ? 12 : pick(2, 4));
    if (frequency == "DAILY" && chance(2)) rule += ";BYDAY=" + weekdays();
    if (frequency == "WEEKLY") {
      if (!chance(3)) rule += ";BYDAY=" + weekdays();
      if (chance(2)) rule += ";WKST=" + std::string(DAYS[pick(0, 6)]);
    }
    if (frequency == "MONTHLY") {
      const int kind = pick(0, 3);
      if (kind == 1) rule += ";BYMONTHDAY=" + monthDays();
      if (kind == 2) rule += ";BYDAY=" + numberedWeekdays();
      if (kind == 3) rule += ";BYDAY=" + weekdays();
    }
    const int end = pick(0, 2);
    if (end == 1) rule += ";COUNT=" + std::to_string(pick(1, 40));
    if (end == 2) {
      local_seconds until = wall + date::days{pick(-3, 2000)} + std::chrono::minutes{pick(-90, 90)};
      std::ostringstream text;
      text << date::format(isDate ? "%Y%m%d" : "%Y%m%dT%H%M%S", isDate ? local_seconds{date::floor<date::days>(until)} : until);
      rule += ";UNTIL=" + text.str();
    }
    series.rule = rule;
    return series;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int oneIn) { return pick(1, oneIn) == 1; }

 private:
  static constexpr const char* DAYS[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  std::string weekdays() {
    std::string list;
    const int mask = pick(1, 127);
    for (int i = 0; i < 7; ++i)
      if (mask & (1 << i)) list += std::string(list.empty() ? "" : ",") + DAYS[i];
    return list;
  }
  std::string numberedWeekdays() {
    std::string list;
    for (int n = pick(1, 3); n > 0; --n) {
      int position = pick(-5, 5);
      if (position == 0) position = 1;
      list += (list.empty() ? "" : ",") + std::to_string(position) + DAYS[pick(0, 6)];
    }
    return list;
  }
  std::string monthDays() {
    std::string list;
    for (int n = pick(1, 3); n > 0; --n) {
      int value = chance(3) ? -pick(1, 31) : (chance(2) ? pick(28, 31) : pick(1, 31));
      list += (list.empty() ? "" : ",") + std::to_string(value);
    }
    return list;
  }
  std::mt19937 random_;
};

// Up to `limit` instances of libical's iterator, begun at `from` when given.
std::vector<local_seconds> libicalSteps(const icalrecurrencetype& rule, const icaltimetype& start,
                                        std::optional<local_seconds> from, size_t limit) {
  std::vector<local_seconds> walls;
  icalrecur_iterator* iterator = icalrecur_iterator_new(rule, start);
  if (!iterator) return walls;
  if (!from || icalrecur_iterator_set_start(iterator, icalOf(*from, start.is_date))) {
    while (walls.size() < limit) {
      icaltimetype next = icalrecur_iterator_next(iterator);
      if (icaltime_is_null_time(next)) break;
      if (!from || wallOf(next) >= *from) walls.push_back(wallOf(next));
    }
  }
  icalrecur_iterator_free(iterator);
  return walls;
}

// Up to `limit` instances at or after `from` of libical's iterator begun at DTSTART.
std::vector<local_seconds> libicalStepsFrom(const icalrecurrencetype& rule, const icaltimetype& start,
                                            local_seconds from, size_t limit) {
  std::vector<local_seconds> walls;
  icalrecur_iterator* iterator = icalrecur_iterator_new(rule, start);
  while (iterator && walls.size() < limit) {
    icaltimetype next = icalrecur_iterator_next(iterator);
    if (icaltime_is_null_time(next)) break;
    if (wallOf(next) >= from) walls.push_back(wallOf(next));
  }
  if (iterator) icalrecur_iterator_free(iterator);
  return walls;
}

std::vector<local_seconds> ruleSteps(RuleSteps steps, std::optional<local_seconds> from, size_t limit) {
  std::vector<local_seconds> walls;
  if (from) steps.skipTo(*from);
  while (walls.size() < limit) {
    auto next = steps.next();
    if (!next) break;
    if (!from || *next >= *from) walls.push_back(*next);
  }
  return walls;
}

std::string describe(const std::vector<local_seconds>& walls) {
  std::string text;
  for (auto wall : walls) text += textOf(wall) + " ";
  return text;
}

TEST(RuleSteps, GiveTheInstancesOfLibicalsIterator) {
  RandomSeries generator(20261217);
  int mismatches = 0, compared = 0;
  for (int i = 0; i < 4000 && mismatches < 5; ++i) {
    const Series series = generator.next();
    const icalrecurrencetype rule = icalrecurrencetype_from_string(series.rule.c_str());
    ASSERT_NE(rule.freq, ICAL_NO_RECURRENCE) << series.rule;
    std::optional<local_seconds> until;
    if (!icaltime_is_null_time(rule.until)) until = wallOf(rule.until);
    const auto steps = RuleSteps::of(rule, wallOf(series.start), until);
    // Weekly rules of every other week (or more) on other days than DTSTART's are left to
    // libical when weeks begin on Monday or Sunday; in weeks that begin midweek libical
    // strays, and the rules are held to dateutil instead (below).
    if (!steps && series.rule.find("WEEKLY;INTERVAL=") != std::string::npos) continue;
    if (steps && series.rule.find("WEEKLY;INTERVAL=") != std::string::npos &&
        rule.week_start >= ICAL_TUESDAY_WEEKDAY &&
        !RuleSteps::of(icalrecurrencetype_from_string((series.rule + ";WKST=MO").c_str()),
                       wallOf(series.start), until))
      continue;
    ASSERT_TRUE(steps) << series.rule;
    ++compared;

    const std::string label = series.rule + " from " + textOf(wallOf(series.start)) +
                              (series.start.is_date ? " (date)" : "");
    const auto expected = libicalSteps(rule, series.start, std::nullopt, 60);
    const auto actual = ruleSteps(*steps, std::nullopt, 60);
    if (expected != actual) {
      ++mismatches;
      ADD_FAILURE() << label << "\n libical: " << describe(expected) << "\n stepped: " << describe(actual);
      continue;
    }
    // A rule without COUNT may begin near a window, far from its start.
    if (rule.count > 0) continue;
    const local_seconds from = wallOf(series.start) + date::days{generator.pick(0, 4000)};
    // libical's own start near a window loses the phase of weekly rules with an INTERVAL
    // when weeks begin on another day than Monday; its steps from DTSTART keep it.
    const bool weeklyInterval = series.rule.find("WEEKLY;INTERVAL=") != std::string::npos;
    const auto expectedFrom = weeklyInterval ? libicalStepsFrom(rule, series.start, from, 30)
                                             : libicalSteps(rule, series.start, from, 30);
    const auto actualFrom = ruleSteps(*steps, from, 30);
    if (expectedFrom != actualFrom) {
      ++mismatches;
      ADD_FAILURE() << label << " begun at " << textOf(from) << "\n libical: " << describe(expectedFrom)
                    << "\n stepped: " << describe(actualFrom);
    }
  }
  if (mismatches == 0) {
    EXPECT_GT(compared, 3000);
  }
}

TEST(RuleSteps, LeaveOtherRulesToLibical) {
  const local_seconds start{date::local_days{date::year{2024} / 1 / 10}};
  for (const char* text : {"FREQ=HOURLY", "FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=-1", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU",
                           "FREQ=YEARLY;BYYEARDAY=100", "FREQ=YEARLY;BYWEEKNO=20", "FREQ=DAILY;BYHOUR=9,17",
                           "FREQ=WEEKLY;BYDAY=1MO", "FREQ=DAILY;BYMONTHDAY=1", "FREQ=MONTHLY;BYMONTHDAY=1;BYDAY=MO",
                           "FREQ=YEARLY;BYDAY=MO", "FREQ=YEARLY;BYMONTHDAY=1", "RSCALE=HEBREW;FREQ=YEARLY"}) {
    icalrecurrencetype rule = icalrecurrencetype_from_string(text);
    EXPECT_FALSE(RuleSteps::of(rule, start, std::nullopt)) << text;
    std::free(rule.rscale);  // the parser's copy of RSCALE is the caller's to free
  }
}

TEST(RuleSteps, AWindowAfterTheStartKeepsTheSeriesWeeks) {
  // Every twelfth week from a Monday, in weeks that begin on Wednesdays: the weeks do not
  // matter, every instance is a Monday twelve weeks after the one before. Begun near a
  // window in the first days of the next year, libical's iterator came a week early.
  VEventData master;
  master.start.kind = IcsTime::Kind::utc;
  master.start.wall = date::local_days{date::year{2003} / 12 / 29} + std::chrono::hours{5} + std::chrono::minutes{37};
  master.rrules = {"FREQ=WEEKLY;INTERVAL=12;WKST=WE"};
  const auto day = [](int y, unsigned m, unsigned d) { return date::sys_days{date::year{y} / m / d}; };
  const auto at = [&](int y, unsigned m, unsigned d) { return day(y, m, d) + std::chrono::hours{5} + std::chrono::minutes{37}; };
  EXPECT_EQ(occurrenceStarts(master, day(2004, 1, 1), day(2004, 7, 1)),
            (std::vector<date::sys_seconds>{at(2004, 3, 22), at(2004, 6, 14)}));
  EXPECT_EQ(occurrenceStarts(master, day(2003, 12, 1), day(2004, 4, 1)),
            (std::vector<date::sys_seconds>{at(2003, 12, 29), at(2004, 3, 22)}));
}

// What python3-dateutil's rrule, which follows RFC 5545's weeks, lists for each (rule, start)
// pair (start in local wall time): the first 40 instances of each as "YYYYMMDDTHHMMSS", in
// one run of python3; none when python3 or dateutil is not there.
std::optional<std::vector<std::vector<std::string>>> dateutilSteps(
    const std::vector<std::pair<std::string, std::string>>& series) {
  std::string command =
      "python3 -c 'import sys\nfrom dateutil import rrule, parser\n"
      "for n in range(1, len(sys.argv), 2):\n"
      " r = rrule.rrulestr(sys.argv[n], dtstart=parser.parse(sys.argv[n + 1]))\n"
      " for i, d in zip(range(40), r): print(n // 2, d.strftime(\"%Y%m%dT%H%M%S\"))'";
  for (const auto& [rule, start] : series) command += " '" + rule + "' '" + start + "'";
  command += " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::vector<std::vector<std::string>> steps(series.size());
  unsigned index = 0;
  char instance[32];
  while (std::fscanf(pipe, "%u %31s", &index, instance) == 2)
    if (index < steps.size()) steps[index].emplace_back(instance);
  if (pclose(pipe) != 0) return std::nullopt;
  return steps;
}

TEST(RuleSteps, WeeksThatBeginMidweekFollowDateutil) {
  std::vector<std::pair<std::string, std::string>> series;
  for (const char* days : {"MO,TH", "TU,FR", "SU,WE", "SA", "MO,WE,FR"})
    for (const char* weekStart : {"TU", "WE", "TH", "FR", "SA"})
      for (const char* start : {"20231228T093000", "20240103T093000", "20240106T093000"})
        for (const char* interval : {"2", "3"})
          series.emplace_back(std::string("FREQ=WEEKLY;INTERVAL=") + interval + ";BYDAY=" + days +
                                  ";WKST=" + weekStart + ";COUNT=25",
                              start);
  const auto expected = dateutilSteps(series);
  if (!expected) GTEST_SKIP() << "python3 with dateutil is not installed";
  for (size_t i = 0; i < series.size(); ++i) {
    const auto& [text, start] = series[i];
    SCOPED_TRACE(text + " from " + start);
    const icalrecurrencetype rule = icalrecurrencetype_from_string(text.c_str());
    auto steps = RuleSteps::of(rule, wallOf(icaltime_from_string(start.c_str())), std::nullopt);
    ASSERT_TRUE(steps);
    std::vector<std::string> actual;
    while (auto wall = steps->next()) actual.push_back(date::format("%Y%m%dT%H%M%S", *wall));
    // dateutil counts DTSTART only when the rule gives it, as RuleSteps does.
    EXPECT_EQ(actual, (*expected)[i]);
  }
}

}  // namespace
}  // namespace eventkit::ical
