/*
 * Steps recurrence rules over a window, bounds how late a series can start, and translates rules
 * between RRULE text and RecurrenceRule. Each function that reads a rule parses its text anew
 * through LibicalRule, so changes to the parsed rule, such as the rewritten UNTIL, stay within one
 * call. Stepping happens in wall time without a zone, by RuleSteps where it takes the rule and by
 * libical's iterator otherwise, and instantOf then places each instance in the series' zone. UNTIL
 * has to be brought into that same wall time before the first step. DTSTART, RDATE and EXDATE join
 * as instants, after the zone has been applied.
 */
#include "recurrence.h"

#include <libical/ical.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "rule_steps.h"
#include "zones.h"

namespace eventkit::ical {
namespace {

using std::chrono::seconds;

// Builds a floating libical time: no zone is set, so libical steps it as plain wall time. For a
// date the time of day is dropped and the hour, minute and second keep the zeros of the null time.
icaltimetype icalWall(date::local_seconds wall, bool isDate) {
  auto day = date::floor<date::days>(wall);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> time{wall - day};
  icaltimetype value = icaltime_null_time();
  value.year = static_cast<int>(ymd.year());
  value.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  value.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  value.is_date = isDate ? 1 : 0;
  if (!isDate) {
    value.hour = static_cast<int>(time.hours().count());
    value.minute = static_cast<int>(time.minutes().count());
    value.second = static_cast<int>(time.seconds().count());
  }
  return value;
}

// None when the fields name no real day, such as 30 February or the zero month of a null time. A
// date gives midnight of its day.
std::optional<date::local_seconds> wallOfIcal(icaltimetype value) {
  date::year_month_day day{date::year{value.year}, date::month{static_cast<unsigned>(value.month)},
                           date::day{static_cast<unsigned>(value.day)}};
  if (!day.ok()) return std::nullopt;
  date::local_seconds wall{date::local_days{day}};
  if (!value.is_date)
    wall += std::chrono::hours{value.hour} + std::chrono::minutes{value.minute} +
            seconds{value.second};
  return wall;
}

// The instant UNTIL stands for, read as the series reads its own times.
std::optional<date::sys_seconds> untilInstant(icaltimetype until, const IcsTime& start) {
  auto wall = wallOfIcal(until);
  if (!wall) return std::nullopt;
  // With a Z the fields already are UTC, so they are taken as the instant without passing through
  // the series' zone.
  if (icaltime_is_utc(until)) return date::sys_seconds{wall->time_since_epoch()};
  IcsTime like = start;
  like.wall = *wall;
  // An all-day series may carry an UNTIL with a time of day; it is read as floating, because a
  // date kind would not describe a value that has a time.
  if (like.kind == IcsTime::Kind::date && !until.is_date) like.kind = IcsTime::Kind::floating;
  return instantOf(like);
}

// UNTIL in the series' own wall time (libical compares it with floating instances).
void localizeUntil(icalrecurrencetype& rule, const IcsTime& start) {
  if (icaltime_is_null_time(rule.until)) return;
  auto wall = wallOfIcal(rule.until);
  // An UNTIL that names no real day is cleared, which leaves the rule without an end date; COUNT,
  // if present, still applies.
  if (!wall) {
    rule.until = icaltime_null_time();
    return;
  }
  const bool startIsDate = start.kind == IcsTime::Kind::date;
  // For a series at UTC-4, UNTIL=20240701T130000Z becomes 09:00 on 1 July, so an instance at 09:00
  // that day is still within the bound. UNTIL=20240701 on a timed series becomes 23:59:59 of that
  // day.
  if (icaltime_is_utc(rule.until)) {
    *wall = wallOf(start, date::sys_seconds{wall->time_since_epoch()});
  } else if (rule.until.is_date && !startIsDate) {
    *wall += date::days{1} - seconds{1};  // a date bound includes its whole day
  }
  // The rewritten value takes the form of DTSTART, a date for an all-day series and a floating
  // time otherwise, so that bound and instances are compared like with like.
  rule.until = icalWall(startIsDate ? date::local_seconds{date::floor<date::days>(*wall)} : *wall,
                        startIsDate);
}

// The rule's UNTIL as localizeUntil left it, in the series' wall time.
std::optional<date::local_seconds> untilWall(const icalrecurrencetype& rule) {
  if (icaltime_is_null_time(rule.until)) return std::nullopt;
  return wallOfIcal(rule.until);
}

// The next instance of libical's iterator; none once it ends.
std::optional<date::local_seconds> nextIteratorWall(icalrecur_iterator* iterator) {
  // An instance that names no real day is passed over rather than ending the series; only
  // libical's null time means the end.
  for (;;) {
    icaltimetype next = icalrecur_iterator_next(iterator);
    if (icaltime_is_null_time(next)) return std::nullopt;
    if (auto wall = wallOfIcal(next)) return wall;
  }
}

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

// Appends one BY part, or nothing when the list is absent or empty. Signed parts take -limit to
// limit without 0, the others 1 to limit: for BYMONTHDAY, 1 and -1 give ";BYMONTHDAY=1,-1", while
// 0 or 32 throws.
void appendList(std::string& text, const char* part, const std::optional<std::vector<std::int64_t>>& values,
                std::int64_t limit, bool signedValues) {
  if (!values || values->empty()) return;
  text += std::string(";") + part + "=";
  for (size_t i = 0; i < values->size(); ++i) {
    std::int64_t value = (*values)[i];
    bool ok = signedValues ? (value != 0 && inRange(value, -limit, limit)) : inRange(value, 1, limit);
    if (!ok) throw StoreError(std::string("recurrence value out of range for ") + part);
    if (i) text += ",";
    text += std::to_string(value);
  }
}

// Gives 20240701T090000 with a time and 20240701 without. The Z is written only after a time, and
// `wall` must then already hold UTC, since nothing is converted here.
std::string dateText(date::local_seconds wall, bool withTime, bool utc) {
  auto day = date::floor<date::days>(wall);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> time{wall - day};
  char text[96];
  if (withTime)
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02ld%s", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()), utc ? "Z" : "");
  else
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// The last start at or before `wanted` that is a whole number of periods after `start`, for
// rules of hours, minutes or seconds.
date::local_seconds alignedStart(const icalrecurrencetype& rule, date::local_seconds start,
                                 date::local_seconds wanted) {
  // With a start at 09:00, an interval of 5 hours and 20:00 wanted, 11 hours hold 2 whole periods,
  // so stepping begins at 19:00 and keeps the phase of the series. `wanted` must not lie before
  // `start`: the division rounds toward zero and would then give a time after `wanted`.
  seconds unit{1};
  if (rule.freq == ICAL_HOURLY_RECURRENCE) unit = std::chrono::hours{1};
  if (rule.freq == ICAL_MINUTELY_RECURRENCE) unit = std::chrono::minutes{1};
  const seconds period = unit * (rule.interval > 1 ? rule.interval : 1);
  return start + (wanted - start) / period * period;
}

}  // namespace

// The starts in [from, to), sorted and without duplicates. Rules, RDATE and DTSTART are gathered
// first and EXDATE is applied to the whole, so an exclusion also removes DTSTART or an RDATE.
std::vector<date::sys_seconds> occurrenceStarts(const VEventData& master, date::sys_seconds from,
                                                date::sys_seconds to) {
  std::vector<date::sys_seconds> starts;
  const auto first = instantOf(master.start);
  // DTSTART is always the first occurrence.
  if (first >= from && first < to) starts.push_back(first);

  const bool isDate = master.start.kind == IcsTime::Kind::date;
  // Stepping starts a little early: wall time and instants differ by the zone's offset.
  const date::local_seconds fromWall = wallOf(master.start, from) - date::days{2};
  for (const auto& text : master.rrules) {
    LibicalRule parsed(text);
    icalrecurrencetype& rule = parsed.get();
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    localizeUntil(rule, master.start);
    // Stepped in floating wall time; each instance is placed in the zone afterwards. A rule
    // of hours, minutes or seconds without COUNT simply starts at a whole number of periods
    // before the window (libical's set_start would lose their phase); longer periods are
    // moved there by libical.
    const bool fromNearWindow = rule.count <= 0 && fromWall > master.start.wall;
    const bool subDaily = rule.freq == ICAL_HOURLY_RECURRENCE ||
                          rule.freq == ICAL_MINUTELY_RECURRENCE ||
                          rule.freq == ICAL_SECONDLY_RECURRENCE;
    // Comes after localizeUntil, because untilWall hands over the UNTIL rewritten there. When
    // RuleSteps gives nothing for a rule, libical's iterator steps it instead.
    std::optional<RuleSteps> steps = RuleSteps::of(rule, master.start.wall, untilWall(rule));
    icalrecur_iterator* iterator = nullptr;
    if (steps) {
      // A rule with COUNT is never moved ahead: its instances have to be counted from DTSTART,
      // however far away the window is.
      if (fromNearWindow) steps->skipTo(fromWall);
    } else {
      const date::local_seconds stepFrom =
          fromNearWindow && subDaily ? alignedStart(rule, master.start.wall, fromWall)
                                     : master.start.wall;
      iterator = icalrecur_iterator_new(rule, icalWall(stepFrom, isDate));
      if (!iterator) continue;
      if (fromNearWindow && !subDaily &&
          !icalrecur_iterator_set_start(iterator, icalWall(fromWall, isDate))) {
        // Starting past UNTIL: nothing is left of this rule.
        icalrecur_iterator_free(iterator);
        continue;
      }
    }
    auto nextWall = [&] { return steps ? steps->next() : nextIteratorWall(iterator); };
    // DTSTART counts as the first of COUNT occurrences. When the rule itself does not
    // produce DTSTART, the iterator's COUNT instances come on top of it, so one fewer is
    // taken.
    size_t limit = SIZE_MAX, taken = 0;
    // With DTSTART on a Monday and FREQ=WEEKLY;BYDAY=TU;COUNT=3, the first step is a Tuesday, so
    // the limit becomes 2: two Tuesdays and DTSTART make three. With COUNT=1 the limit is 0 and
    // DTSTART stands alone.
    for (bool firstStep = true;; firstStep = false) {
      auto wall = nextWall();
      if (!wall) break;
      if (firstStep && rule.count > 0 && *wall != master.start.wall)
        limit = static_cast<size_t>(rule.count) - 1;
      // Counted before the window is looked at, so instances earlier than `from` use up COUNT too.
      if (taken++ >= limit) break;
      IcsTime instance = master.start;
      instance.wall = *wall;
      auto instant = instantOf(instance);
      // Steps come in ascending order, so the first one at or past `to` ends this rule. This is
      // also what stops a rule that has neither COUNT nor UNTIL.
      if (instant >= to) break;
      if (instant >= from) starts.push_back(instant);
    }
    if (iterator) icalrecur_iterator_free(iterator);
  }
  for (const auto& rdate : master.rdates) {
    auto instant = instantOf(rdate);
    if (instant >= from && instant < to) starts.push_back(instant);
  }

  // Compared as instants, so an EXDATE written in UTC matches an occurrence of a zoned series at
  // the same moment.
  std::set<date::sys_seconds> excluded;
  for (const auto& exdate : master.exdates) excluded.insert(instantOf(exdate));
  // DTSTART was added up front and is usually produced by the rule as well, and several rules or
  // an RDATE can meet at one instant. std::unique drops only neighbours, so the sort must come
  // first.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  starts.erase(std::remove_if(starts.begin(), starts.end(),
                              [&](date::sys_seconds s) { return excluded.count(s) > 0; }),
               starts.end());
  return starts;
}

// An upper bound for the starts, not the exact last one: EXDATE is not consulted. None means that
// some rule runs without end, whatever the other rules say.
std::optional<date::sys_seconds> latestOccurrenceStart(const VEventData& master) {
  auto latest = instantOf(master.start);
  for (const auto& rdate : master.rdates) latest = std::max(latest, instantOf(rdate));
  const bool isDate = master.start.kind == IcsTime::Kind::date;
  for (const auto& text : master.rrules) {
    LibicalRule parsed(text);
    icalrecurrencetype& rule = parsed.get();
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    if (!icaltime_is_null_time(rule.until)) {
      // A date bound takes in its whole day.
      if (auto until = untilInstant(rule.until, master.start)) {
        // The day is added to an UNTIL with a time as well, so the bound can lie past the last
        // real start. UNTIL is taken ahead of COUNT here, which spares stepping the series.
        latest = std::max(latest, *until + date::days{1});
        continue;
      }
    }
    // Reached without a usable UNTIL; with no COUNT either, nothing ends the series.
    if (rule.count <= 0) return std::nullopt;
    // COUNT ends the iterator; stepping the whole series is what a window reaching its end
    // would cost once anyway.
    std::optional<RuleSteps> steps =
        icaltime_is_null_time(rule.until) ? RuleSteps::of(rule, master.start.wall, std::nullopt) : std::nullopt;
    icalrecur_iterator* iterator =
        steps ? nullptr : icalrecur_iterator_new(rule, icalWall(master.start.wall, isDate));
    if (!steps && !iterator) continue;
    // All COUNT instances are taken, without the one-fewer rule of occurrenceStarts. When the rule
    // does not produce DTSTART, the result is therefore one instance later than the last start
    // given there.
    while (auto wall = steps ? steps->next() : nextIteratorWall(iterator)) {
      IcsTime instance = master.start;
      instance.wall = *wall;
      latest = std::max(latest, instantOf(instance));
    }
    if (iterator) icalrecur_iterator_free(iterator);
  }
  return latest;
}

// Strips the ordinals from BYDAY in daily and weekly rules: FREQ=WEEKLY;BYDAY=1MO,2MO,TU becomes
// MO,TU, each weekday once and in order of first appearance. Rules of other frequencies, and those
// without an ordinal, come back as the very text given.
std::string withPlainWeekdays(const std::string& text) {
  LibicalRule parsed(text);
  icalrecurrencetype& rule = parsed.get();
  if (rule.freq != ICAL_DAILY_RECURRENCE && rule.freq != ICAL_WEEKLY_RECURRENCE) return text;
  std::vector<short> days;
  bool numbered = false;
  for (size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    numbered |= icalrecurrencetype_day_position(rule.by_day[i]) != 0;
    const auto day = static_cast<short>(icalrecurrencetype_day_day_of_week(rule.by_day[i]));
    if (std::find(days.begin(), days.end(), day) == days.end()) days.push_back(day);
  }
  if (!numbered) return text;
  // Merging can shorten the list, so the rest of the array is filled with the end marker;
  // otherwise old numbered days would remain behind the new ones.
  for (size_t i = 0; i < ICAL_BY_DAY_SIZE; ++i)
    rule.by_day[i] = i < days.size() ? days[i] : static_cast<short>(ICAL_RECURRENCE_ARRAY_MAX);
  // The _r form returns memory that belongs to the caller, hence the copy and the free below.
  char* written = icalrecurrencetype_as_string_r(&rule);
  if (!written) return text;
  std::string plain = written;
  free(written);
  return plain;
}

// None for frequencies that RecurrenceRule cannot express, such as HOURLY, and for text without a
// usable one. `start` serves only to place UNTIL as an instant.
std::optional<RecurrenceRule> ruleFromText(const std::string& text, const IcsTime& start) {
  LibicalRule parsed(text);
  const icalrecurrencetype& ical = parsed.get();
  RecurrenceRule rule;
  switch (ical.freq) {
    case ICAL_DAILY_RECURRENCE: rule.frequency = RecurrenceFrequency::daily; break;
    case ICAL_WEEKLY_RECURRENCE: rule.frequency = RecurrenceFrequency::weekly; break;
    case ICAL_MONTHLY_RECURRENCE: rule.frequency = RecurrenceFrequency::monthly; break;
    case ICAL_YEARLY_RECURRENCE: rule.frequency = RecurrenceFrequency::yearly; break;
    default: return std::nullopt;
  }
  rule.interval = ical.interval > 0 ? ical.interval : 1;

  // libical ends its arrays with a marker value unless they are full, so both the size and the
  // marker bound the loop. A part that is not in the rule gives none, not an empty list.
  auto list = [](const short* values, size_t size) -> std::optional<std::vector<std::int64_t>> {
    std::vector<std::int64_t> result;
    for (size_t i = 0; i < size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      result.push_back(values[i]);
    if (result.empty()) return std::nullopt;
    return result;
  };
  std::vector<RecurrenceDayOfWeek> days;
  for (size_t i = 0; i < ICAL_BY_DAY_SIZE && ical.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    RecurrenceDayOfWeek day;
    // libical numbers weekdays 1 Sunday .. 7 Saturday, as the Event type does.
    day.dayOfWeek = static_cast<int>(icalrecurrencetype_day_day_of_week(ical.by_day[i]));
    // BYDAY=-1FR gives weekday 6 with week number -1; a plain FR has position 0 and leaves the
    // week number unset.
    int position = icalrecurrencetype_day_position(ical.by_day[i]);
    if (position != 0) day.weekNumber = position;
    days.push_back(day);
  }
  if (!days.empty()) rule.daysOfTheWeek = days;
  rule.daysOfTheMonth = list(ical.by_month_day, ICAL_BY_MONTHDAY_SIZE);
  rule.monthsOfTheYear = list(ical.by_month, ICAL_BY_MONTH_SIZE);
  rule.weeksOfTheYear = list(ical.by_week_no, ICAL_BY_WEEKNO_SIZE);
  rule.daysOfTheYear = list(ical.by_year_day, ICAL_BY_YEARDAY_SIZE);
  rule.setPositions = list(ical.by_set_pos, ICAL_BY_SETPOS_SIZE);
  // COUNT is taken first, so a rule carrying both keeps only its COUNT. An UNTIL that names no
  // real day leaves the rule without an end.
  if (ical.count > 0) {
    rule.end = RecurrenceEnd{std::nullopt, ical.count};
  } else if (!icaltime_is_null_time(ical.until)) {
    if (auto until = untilInstant(ical.until, start))
      rule.end = RecurrenceEnd{std::chrono::time_point_cast<std::chrono::milliseconds>(*until),
                               std::nullopt};
  }
  return rule;
}

// The reverse of ruleFromText: a weekly rule with interval 2 on days 2 and 4, ending after 10,
// gives FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10. Values out of range throw StoreError instead
// of being clamped.
std::string ruleText(const RecurrenceRule& rule, const IcsTime& start) {
  static const char* const FREQUENCIES[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  static const char* const WEEKDAYS[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const int frequency = static_cast<int>(rule.frequency);
  if (frequency < 0 || frequency > 3) throw StoreError("unknown recurrence frequency");
  // libical keeps the interval in a short.
  if (rule.interval < 1 || rule.interval > SHRT_MAX) throw StoreError("recurrence interval out of range");

  std::string text = std::string("FREQ=") + FREQUENCIES[frequency];
  if (rule.interval != 1) text += ";INTERVAL=" + std::to_string(rule.interval);
  if (rule.daysOfTheWeek && !rule.daysOfTheWeek->empty()) {
    text += ";BYDAY=";
    bool firstDay = true;
    for (const auto& day : *rule.daysOfTheWeek) {
      if (day.dayOfWeek < 1 || day.dayOfWeek > 7) throw StoreError("weekday out of range");
      // A missing week number counts as 0, the plain weekday. The range is checked before daily
      // and weekly rules discard the number, so 54 throws for them too.
      std::int64_t week = day.weekNumber.value_or(0);
      if (!inRange(week, -53, 53)) throw StoreError("week number out of range");
      // An ordinal means nothing to a daily or weekly rule (RFC 5545 forbids it there, and
      // libical would pick another day): the weekday stands for every such day.
      if (rule.frequency == RecurrenceFrequency::daily ||
          rule.frequency == RecurrenceFrequency::weekly)
        week = 0;
      if (!firstDay) text += ",";
      firstDay = false;
      if (week != 0) text += std::to_string(week);
      text += WEEKDAYS[day.dayOfWeek - 1];
    }
  }
  appendList(text, "BYMONTHDAY", rule.daysOfTheMonth, 31, true);
  appendList(text, "BYMONTH", rule.monthsOfTheYear, 12, false);
  appendList(text, "BYWEEKNO", rule.weeksOfTheYear, 53, true);
  appendList(text, "BYYEARDAY", rule.daysOfTheYear, 366, true);
  appendList(text, "BYSETPOS", rule.setPositions, 366, true);

  // An occurrence count wins over an end date, so COUNT and UNTIL are never written together.
  if (rule.end && rule.end->occurrenceCount) {
    std::int64_t count = *rule.end->occurrenceCount;
    if (count < 1 || count > INT_MAX) throw StoreError("recurrence count out of range");
    text += ";COUNT=" + std::to_string(count);
  } else if (rule.end && rule.end->endDate) {
    auto until = date::floor<seconds>(*rule.end->endDate);
    // UNTIL takes the form of the series' start. An end at 13:00:00.500 UTC on 1 July 2024 loses
    // its fraction and becomes 20240701T130000Z for a utc or zoned series; with a process zone at
    // UTC-4, a floating one gets 20240701T090000 and an all-day one 20240701.
    switch (start.kind) {
      case IcsTime::Kind::date:
        text += ";UNTIL=" + dateText(processZone()->to_local(until), false, false);
        break;
      case IcsTime::Kind::floating:
        text += ";UNTIL=" + dateText(processZone()->to_local(until), true, false);
        break;
      case IcsTime::Kind::utc:
      case IcsTime::Kind::zoned:
        text += ";UNTIL=" + dateText(date::local_seconds{until.time_since_epoch()}, true, true);
        break;
    }
  }
  return text;
}

}  // namespace eventkit::ical
