// The instances of the rules most series use, worked out with calendar arithmetic.
//
// libical's iterator opens an ICU calendar for every series and passes each step through it:
// for a window of a few days that was most of the cost of listing it. The rules here need
// none of that. Any other rule is left to libical, and for those here the steps are the ones
// libical's iterator takes (a test holds them to it), but for weekly rules with an INTERVAL in
// weeks that begin midweek, where libical's iterator strays from RFC 5545's weeks.
#pragma once

#include <libical/ical.h>
#include <date/date.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace eventkit::ical {

class RuleSteps {
 public:
  // None unless `rule` is one of these: DAILY, with plain weekdays in BYDAY or none; WEEKLY,
  // the same, but with an INTERVAL only on DTSTART's weekday or in weeks that begin on a
  // day from Tuesday to Saturday (WKST); MONTHLY with BYMONTHDAY, or with BYDAY (weekdays, numbered or not), or with neither;
  // YEARLY with no BY part. Never with BYSETPOS, BYMONTH, BYYEARDAY, BYWEEKNO, times of day
  // or RSCALE. `start`: DTSTART in the series' wall time; `until`: UNTIL in that wall time.
  static std::optional<RuleSteps> of(const icalrecurrencetype& rule, date::local_seconds start,
                                     std::optional<date::local_seconds> until);

  // Skips the periods that end before `wall`; the instances before it in the period that
  // holds it still come. Only for rules without COUNT: a COUNT counts from the start.
  void skipTo(date::local_seconds wall);

  // The next instance at or after the start, in order; none after the last (COUNT, UNTIL,
  // or past the years a calendar can name).
  std::optional<date::local_seconds> next();

 private:
  RuleSteps() = default;
  // Loads the days of period `period_` into pending_.
  void fillPeriod();

  icalrecurrencetype_frequency frequency_ = ICAL_NO_RECURRENCE;
  long interval_ = 1;
  date::local_seconds start_{};
  std::optional<date::local_seconds> until_;
  long count_ = 0;  // none: 0
  date::local_days startDay_{};
  std::chrono::seconds timeOfDay_{0};
  // Where period 0 begins: DTSTART's day, the first day of its week, month or year.
  date::local_days firstWeek_{};
  date::year_month firstMonth_{};
  std::uint8_t weekdays_ = 0;                      // bit n: weekday n (Sunday 0), unnumbered
  std::vector<std::pair<int, unsigned>> numbered_;  // (position, weekday): 2TU, -1FR
  std::vector<int> monthDays_;                     // BYMONTHDAY values, as written

  long period_ = 0;  // the next period to load
  std::vector<date::local_days> pending_;
  size_t taken_ = 0;
  long given_ = 0;  // instances next() has given
  bool ended_ = false;
};

}  // namespace eventkit::ical
