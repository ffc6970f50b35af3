/*
 * Steps simple recurrence rules in wall-clock time, with no time zone involved. RuleSteps::of()
 * turns down rules this arithmetic does not cover and fixes where period 0 begins; a period is a
 * day, week, month or year counted from there. fillPeriod() loads one period's days in order and
 * moves period_ on by the interval, and next() adds DTSTART's time of day and applies the start,
 * UNTIL and COUNT. skipTo() only moves period_ forward, so it has to come before the instances it
 * is meant to skip are read.
 */
#include "rule_steps.h"

#include <algorithm>

namespace eventkit::ical {
namespace {

using date::days;
using date::local_days;

// The last year stepped, as libical's iterator does on systems with a 64-bit time_t.
constexpr int LAST_YEAR = 2582;

// libical ends a BY list with this value, so finding it in the first slot means the rule lacks
// that part.
bool isSet(const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; }

template <size_t N>
std::vector<short> valuesOf(const short (&values)[N]) {
  std::vector<short> list;
  for (size_t i = 0; i < N && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) list.push_back(values[i]);
  return list;
}

// Weekdays counted from Sunday (0), as date::weekday does.
unsigned weekdayNumber(short byDay) {
  // libical counts Sunday as 1. Its 0 for no weekday wraps to a huge unsigned number, which of()
  // turns down as above 6.
  return static_cast<unsigned>(icalrecurrencetype_day_day_of_week(byDay)) - 1;
}

// Rounds down where plain division rounds towards zero: -1 by 7 gives -1, not 0, so the day before
// firstWeek_ belongs to week -1.
long floorDivide(long value, long by) { return value / by - (value % by != 0 && (value < 0) != (by < 0)); }

}  // namespace

std::optional<RuleSteps> RuleSteps::of(const icalrecurrencetype& rule, date::local_seconds start,
                                       std::optional<date::local_seconds> until) {
  if (rule.rscale && rule.rscale[0] != '\0') return std::nullopt;
  // skipTo() divides by the interval and fillPeriod() advances by it, so zero would divide by zero
  // or load one period for ever.
  if (rule.interval < 1) return std::nullopt;
  if (isSet(rule.by_second) || isSet(rule.by_minute) || isSet(rule.by_hour) ||
      isSet(rule.by_year_day) || isSet(rule.by_week_no) || isSet(rule.by_month) ||
      isSet(rule.by_set_pos))
    return std::nullopt;
  const std::vector<short> byDay = valuesOf(rule.by_day);
  const std::vector<short> byMonthDay = valuesOf(rule.by_month_day);

  RuleSteps steps;
  steps.frequency_ = rule.freq;
  steps.interval_ = rule.interval;
  steps.start_ = start;
  steps.until_ = until;
  steps.count_ = rule.count > 0 ? rule.count : 0;
  steps.startDay_ = date::floor<days>(start);
  steps.timeOfDay_ = start - steps.startDay_;
  const date::year_month_day startDate{steps.startDay_};
  if (!startDate.ok() || int(startDate.year()) < 1 || int(startDate.year()) > LAST_YEAR) return std::nullopt;

  for (short value : byDay) {
    const unsigned weekday = weekdayNumber(value);
    if (weekday > 6) return std::nullopt;
    const int position = icalrecurrencetype_day_position(value);
    if (position == 0) steps.weekdays_ |= static_cast<std::uint8_t>(1u << weekday);
    else steps.numbered_.emplace_back(position, weekday);
  }
  for (short value : byMonthDay) {
    if (value == 0 || value < -31 || value > 31) return std::nullopt;
    steps.monthDays_.push_back(value);
  }

  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
    case ICAL_WEEKLY_RECURRENCE: {
      if (!steps.numbered_.empty() || !byMonthDay.empty()) return std::nullopt;
      if (rule.freq == ICAL_DAILY_RECURRENCE) break;
      if (steps.weekdays_ == 0)
        steps.weekdays_ = static_cast<std::uint8_t>(1u << date::weekday{steps.startDay_}.c_encoding());
      // Every other week (or third...) with other days than DTSTART's is counted in weeks
      // that begin on WKST. libical's iterator gets those weeks right when they begin on a
      // Monday or a Sunday, and is left those; from Tuesday to Saturday it lists many
      // windows a week off, so they are stepped here. On DTSTART's weekday alone, the
      // instances are whole numbers of periods from DTSTART whatever the weeks are.
      const unsigned weekStart =
          rule.week_start == ICAL_NO_WEEKDAY ? 1u : static_cast<unsigned>(rule.week_start) - 1;
      if (weekStart > 6) return std::nullopt;
      const bool startWeekdayOnly =
          steps.weekdays_ == (1u << date::weekday{steps.startDay_}.c_encoding());
      const bool midweekStart = weekStart >= 2;
      if (rule.interval > 1 && !startWeekdayOnly && !midweekStart) return std::nullopt;
      // Days from the start of the week to DTSTART. With WKST=WE and a Monday start this is (1 + 7
      // - 3) % 7 = 5, back to the Wednesday before; the 7 keeps the unsigned sum from wrapping.
      const unsigned into = (date::weekday{steps.startDay_}.c_encoding() + 7 - weekStart) % 7;
      steps.firstWeek_ = steps.startDay_ - days{into};
      break;
    }
    case ICAL_MONTHLY_RECURRENCE:
      // Together the two parts mean days that meet both, but fillPeriod() would look at the month
      // days only.
      if (!byDay.empty() && !byMonthDay.empty()) return std::nullopt;
      for (const auto& [position, weekday] : steps.numbered_)
        if (position < -5 || position > 5) return std::nullopt;
      steps.firstMonth_ = startDate.year() / startDate.month();
      break;
    case ICAL_YEARLY_RECURRENCE:
      if (!byDay.empty() || !byMonthDay.empty()) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return steps;
}

void RuleSteps::skipTo(date::local_seconds wall) {
  const local_days day = date::floor<days>(wall);
  long period = 0;  // the period that holds `day`
  switch (frequency_) {
    case ICAL_DAILY_RECURRENCE: period = (day - startDay_).count(); break;
    case ICAL_WEEKLY_RECURRENCE: period = floorDivide((day - firstWeek_).count(), 7); break;
    case ICAL_MONTHLY_RECURRENCE: {
      const date::year_month_day date{day};
      period = ((date.year() / date.month()) - firstMonth_).count();
      break;
    }
    case ICAL_YEARLY_RECURRENCE:
      period = (date::year_month_day{day}.year() - date::year_month_day{startDay_}.year()).count();
      break;
    default: return;
  }
  // Only ever forward, to a period the rule's interval reaches.
  const long first = floorDivide(period, interval_) * interval_;
  // With an interval of 3 and `wall` in period 7, `first` is 6. A `wall` before the start gives a
  // negative period and changes nothing; stepping back would give instances twice.
  if (first <= period_) return;
  period_ = first;
  pending_.clear();
  taken_ = 0;
}

std::optional<date::local_seconds> RuleSteps::next() {
  if (count_ > 0 && given_ >= count_) return std::nullopt;
  for (;;) {
    while (taken_ < pending_.size()) {
      const date::local_seconds wall = pending_[taken_++] + timeOfDay_;
      // Period 0 may begin before DTSTART, as a week or month does; its earlier days are dropped
      // without counting towards COUNT.
      if (wall < start_) continue;
      // An instance exactly at UNTIL is still given. Days come in order, so the first one past it
      // ends the series.
      if (until_ && wall > *until_) {
        ended_ = true;
        pending_.clear();
        return std::nullopt;
      }
      ++given_;
      return wall;
    }
    if (ended_) return std::nullopt;
    fillPeriod();
  }
}

void RuleSteps::fillPeriod() {
  pending_.clear();
  taken_ = 0;
  const long period = period_;
  period_ += interval_;
  auto hasWeekday = [this](local_days day) {
    return (weekdays_ >> date::weekday{day}.c_encoding()) & 1u;
  };
  switch (frequency_) {
    case ICAL_DAILY_RECURRENCE: {
      const local_days day = startDay_ + days{period};
      // In this switch `break` leads to ended_ below, while `return` keeps the series going even
      // if the period gave no day.
      if (int(date::year_month_day{day}.year()) > LAST_YEAR) break;
      if (weekdays_ == 0 || hasWeekday(day)) pending_.push_back(day);
      return;
    }
    case ICAL_WEEKLY_RECURRENCE: {
      const local_days week = firstWeek_ + days{7 * period};
      if (int(date::year_month_day{week}.year()) > LAST_YEAR) break;
      for (int i = 0; i < 7; ++i)
        if (hasWeekday(week + days{i})) pending_.push_back(week + days{i});
      return;
    }
    case ICAL_MONTHLY_RECURRENCE: {
      const date::year_month month = firstMonth_ + date::months{period};
      if (int(month.year()) > LAST_YEAR) break;
      const local_days first{month / 1};
      const int length = static_cast<int>(static_cast<unsigned>((month / date::last).day()));
      // Drops days the month lacks, so day 31 gives nothing in April instead of sliding into May.
      auto add = [&](int dayOfMonth) {
        if (dayOfMonth >= 1 && dayOfMonth <= length) pending_.push_back(first + days{dayOfMonth - 1});
      };
      if (!monthDays_.empty()) {
        for (int value : monthDays_) add(value > 0 ? value : length + 1 + value);
      } else if (weekdays_ != 0 || !numbered_.empty()) {
        for (int dayOfMonth = 1; dayOfMonth <= length; ++dayOfMonth)
          if (hasWeekday(first + days{dayOfMonth - 1})) add(dayOfMonth);
        const unsigned firstWeekday = date::weekday{first}.c_encoding();
        for (const auto& [position, weekday] : numbered_) {
          // March 2026 has 31 days and begins on a Sunday: its first Tuesday is 1 + (2 + 7 - 0) %
          // 7 = 3 and its last 3 + 28 = 31. So 2TU gives 10 and -2TU gives 24; a fifth weekday the
          // month lacks is dropped by add().
          const int firstOfThem = 1 + static_cast<int>((weekday + 7 - firstWeekday) % 7);
          const int lastOfThem = firstOfThem + (length - firstOfThem) / 7 * 7;
          add(position > 0 ? firstOfThem + 7 * (position - 1) : lastOfThem + 7 * (position + 1));
        }
      } else {
        add(static_cast<int>(static_cast<unsigned>(date::year_month_day{startDay_}.day())));
      }
      // BYMONTHDAY=31,-1 names one day twice in a long month, and a list need not be in date
      // order. next() needs the order for UNTIL, and a repeat would use up COUNT. unique() removes
      // neighbours only, so the sort comes first.
      std::sort(pending_.begin(), pending_.end());
      pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
      return;
    }
    case ICAL_YEARLY_RECURRENCE: {
      const date::year_month_day startDate{startDay_};
      const date::year year = startDate.year() + date::years{period};
      if (int(year) > LAST_YEAR) break;
      const date::year_month_day date{year, startDate.month(), startDate.day()};
      // A series from 29 February gives nothing outside leap years; it does not move to a day
      // nearby.
      if (date.ok()) pending_.push_back(local_days{date});
      return;
    }
    default:
      break;
  }
  ended_ = true;
}

}  // namespace eventkit::ical
