#include "series_reach.h"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>

#include "recurrence.h"

namespace eventkit::ical {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Days and longer steps follow the wall clock, which a change of UTC offset moves by an hour.
constexpr seconds kOffsetChange = hours{1};
constexpr seconds kDay = hours{24};
constexpr seconds kWeek = 7 * kDay;
constexpr seconds kLongestMonth = 31 * kDay;
constexpr seconds kLongestYear = 366 * kDay;
// The longest run of years without the day a rule asks for: February 29th skips eight years
// across a century that is not a leap year, and ISO week 53 comes back within seven.
constexpr seconds kRarestYearlyDay = 8 * kLongestYear;

bool hasAny(const short* values, size_t size) { return size > 0 && values[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// The longest time from one occurrence of `rule` to the next (or from DTSTART to the first).
seconds longestGap(const icalrecurrencetype& rule) {
  seconds period{0};
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: period = seconds{1}; break;
    case ICAL_MINUTELY_RECURRENCE: period = seconds{60}; break;
    case ICAL_HOURLY_RECURRENCE: period = hours{1}; break;
    case ICAL_DAILY_RECURRENCE: period = kDay; break;
    case ICAL_WEEKLY_RECURRENCE: period = kWeek; break;
    case ICAL_MONTHLY_RECURRENCE: period = kLongestMonth; break;
    default: period = kLongestYear; break;
  }
  const long long interval = rule.interval > 0 ? rule.interval : 1;
  seconds gap = period * interval + kOffsetChange;
  bool dayOfMonthOrYear = hasAny(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE) ||
                          hasAny(rule.by_year_day, ICAL_BY_YEARDAY_SIZE) ||
                          hasAny(rule.by_week_no, ICAL_BY_WEEKNO_SIZE) ||
                          hasAny(rule.by_set_pos, ICAL_BY_SETPOS_SIZE);
  bool withinWeek = hasAny(rule.by_second, ICAL_BY_SECOND_SIZE) || hasAny(rule.by_minute, ICAL_BY_MINUTE_SIZE) ||
                    hasAny(rule.by_hour, ICAL_BY_HOUR_SIZE);
  for (size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    // "2TU" falls on some days of a month or year only; "TU" on one day of every week.
    if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) dayOfMonthOrYear = true;
    else withinWeek = true;
  }
  // A filter that takes some seconds, minutes, hours or weekdays takes some of every week:
  // steps of `interval` periods come back to the same ones within `interval` weeks. Months
  // within `interval` years; days of months and years within `interval` of their rarest runs.
  if (withinWeek) gap += kWeek * interval;
  if (hasAny(rule.by_month, ICAL_BY_MONTH_SIZE)) gap += kLongestYear * interval;
  if (dayOfMonthOrYear) gap += kRarestYearlyDay * interval;
  return gap;
}

}  // namespace

std::optional<date::sys_seconds> latestStartBound(const VEventData& master) {
  // Rules with an UNTIL, and the dates, are bounded as they are written.
  VEventData written = master;
  written.rrules.clear();
  std::vector<icalrecurrencetype> counted;
  for (const auto& text : master.rrules) {
    LibicalRule parsed(text);
    icalrecurrencetype rule = parsed.get();
    rule.rscale = nullptr;  // the copy outlives `parsed`, and nothing here reads the scale
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    if (icaltime_is_null_time(rule.until) && rule.count > 0) counted.push_back(rule);
    else written.rrules.push_back(text);
  }
  std::optional<date::sys_seconds> latest = latestOccurrenceStart(written);
  if (!latest) return std::nullopt;
  const auto start = instantOf(master.start);
  for (const auto& rule : counted) {
    const long long gap = longestGap(rule).count();
    // Half the range of a time: an event's length and the reach's margins still fit after it.
    const long long limit = date::sys_seconds::max().time_since_epoch().count() / 2;
    const long long from = start.time_since_epoch().count();
    if (gap <= 0 || from > limit || rule.count > (limit - std::max(from, 0LL)) / gap) return std::nullopt;
    latest = std::max(*latest, start + seconds{gap * rule.count});
  }
  return latest;
}

}  // namespace eventkit::ical
