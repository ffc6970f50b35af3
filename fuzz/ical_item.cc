// The iCalendar reader on any text, and the round trip of what it accepts: the event the
// store would report is written by the writer (as a new item, and as an update of the text
// that moves it) and read back, and must come back as the same event.
//
// Findings besides crashes: an event the writer accepted that reads back different, and a
// written text that does not read back at all.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "finding.h"
#include "ical/ics_item.h"
#include "ical/ics_writer.h"
#include "ical/occurrences.h"
#include "ical/zones.h"

namespace {

using eventkit::Event;
using eventkit::Instant;
using eventkit::ical::ParsedItem;
using eventkit::ical::VEventData;
using qb::fuzz::finding;

Instant toInstant(date::sys_seconds time) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(time);
}

// The local midnight `days` days after the one of `time`'s local day, in the process zone, by
// the store's own zone rules: a host's day is the store's (past 2037 the system zone files
// carry no rules, and the store keeps the last offset where the C library follows a rule).
Instant localMidnight(Instant time, int days) {
  const date::time_zone* zone = eventkit::ical::processZone();
  const auto day = date::floor<date::days>(
      zone->to_local(std::chrono::floor<std::chrono::seconds>(time)));
  return toInstant(eventkit::ical::localToSys(zone, date::local_seconds{day + date::days{days}}));
}

// The event an identifier look-up reports for the item: the master, else its first override.
std::optional<Event> lookedUp(const ParsedItem& item) {
  if (!item.hasEvent) return std::nullopt;
  const VEventData& data = item.master ? *item.master : item.overrides.front();
  using Kind = eventkit::ical::IcsTime::Kind;
  const auto start = eventkit::ical::instantOf(data.start);
  const auto end = data.endFor(start);
  Event event;
  event.startDate = toInstant(start);
  event.endDate = toInstant(end);
  event.isAllDay = data.start.kind == Kind::date;
  if (data.start.kind == Kind::zoned || data.start.kind == Kind::utc)
    event.timeZone = eventkit::ical::reportedZoneName(data.start);
  event.title = data.title;
  event.notes = data.notes;
  event.recurrenceRules = item.master ? item.master->rules : data.rules;
  event.alarms = eventkit::ical::reportedAlarms(data, start, end);
  return event;
}

std::string describe(const Event& event) {
  auto ms = [](const std::optional<Instant>& t) {
    return t ? std::to_string(t->time_since_epoch().count()) : std::string("none");
  };
  auto list = [](const std::optional<std::vector<std::int64_t>>& values) {
    if (!values) return std::string("-");
    std::string out;
    for (auto v : *values) out += std::to_string(v) + ",";
    return out;
  };
  std::string text = "start " + ms(event.startDate) + " end " + ms(event.endDate) + " allDay " +
                     std::to_string(event.isAllDay) + " zone '" + event.timeZone.value_or("(none)") +
                     "' title '" + event.title.value_or("(none)") + "' notes '" +
                     event.notes.value_or("(none)") + "'";
  for (const auto& rule : event.recurrenceRules) {
    text += " rule[freq " + std::to_string(static_cast<int>(rule.frequency)) + " interval " +
            std::to_string(rule.interval) + " days ";
    if (rule.daysOfTheWeek)
      for (const auto& day : *rule.daysOfTheWeek)
        text += std::to_string(day.dayOfWeek) + "/" + (day.weekNumber ? std::to_string(*day.weekNumber) : "-") + ",";
    text += " monthDays " + list(rule.daysOfTheMonth) + " months " + list(rule.monthsOfTheYear) +
            " weeks " + list(rule.weeksOfTheYear) + " yearDays " + list(rule.daysOfTheYear) +
            " positions " + list(rule.setPositions);
    if (rule.end)
      text += " until " + ms(rule.end->endDate) + " count " +
              (rule.end->occurrenceCount ? std::to_string(*rule.end->occurrenceCount) : "-");
    text += "]";
  }
  for (const auto& alarm : event.alarms)
    text += " alarm[" + (alarm.relativeOffset ? std::to_string(*alarm.relativeOffset) : "-") + " " +
            ms(alarm.absoluteDate) + "]";
  return text;
}

// A rule's weekdays are a set: the reader gives them in the order of the rule's week, which
// starts on its WKST (a day the Event has no member for).
std::vector<eventkit::RecurrenceRule> withSortedDays(std::vector<eventkit::RecurrenceRule> rules) {
  for (auto& rule : rules)
    if (rule.daysOfTheWeek)
      std::sort(rule.daysOfTheWeek->begin(), rule.daysOfTheWeek->end(), [](const auto& x, const auto& y) {
        return std::pair(x.dayOfWeek, x.weekNumber) < std::pair(y.dayOfWeek, y.weekNumber);
      });
  return rules;
}

// An all-day series ends on a day: its UNTIL is written as a DATE, so an end at any time of a
// local day reads back as that day's midnight. Both end the series after the same occurrence
// (every occurrence starts at a midnight), so the ends are compared by their local day.
std::vector<eventkit::RecurrenceRule> withEndDays(std::vector<eventkit::RecurrenceRule> rules) {
  for (auto& rule : rules)
    if (rule.end && rule.end->endDate) rule.end->endDate = localMidnight(*rule.end->endDate, 0);
  return rules;
}

// The members a save writes.
bool sameWrittenFields(const Event& a, const Event& b) {
  auto rules = [](const Event& event) {
    auto sorted = withSortedDays(event.recurrenceRules);
    return event.isAllDay ? withEndDays(std::move(sorted)) : sorted;
  };
  return a.startDate == b.startDate && a.endDate == b.endDate && a.isAllDay == b.isAllDay &&
         a.timeZone == b.timeZone && a.title == b.title && a.notes == b.notes &&
         rules(a) == rules(b) && a.alarms == b.alarms;
}

// `text`, written from `event`, must read back as an item whose event is `event`.
void checkReadsBack(const std::string& what, const std::string& text, const Event& event) {
  auto back = eventkit::ical::parseItem(text, eventkit::ical::Diagnostics::quiet);
  auto reported = back ? lookedUp(*back) : std::nullopt;
  if (!reported) finding(what + ": the written text does not read back:\n" + text);
  if (!sameWrittenFields(event, *reported))
    finding(what + ": the event read back differs\n  sent " + describe(event) + "\n  read " +
            describe(*reported) + "\n" + text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto item = eventkit::ical::parseItem(text, eventkit::ical::Diagnostics::quiet);
  if (!item) return 0;
  auto event = lookedUp(*item);
  if (!event) return 0;

  // What a listing does with the item: its reach, and its occurrences over a window.
  eventkit::ical::Reach reach = eventkit::ical::reachOf(*item);
  (void)reach;
  eventkit::ical::SeriesExpansion expansion;
  std::vector<eventkit::ical::Occurrence> occurrences;
  const Instant from = *event->startDate - std::chrono::hours(24);
  eventkit::ical::appendOccurrences(*item, from, from + std::chrono::hours(24 * 60),
                                    eventkit::ical::WindowMatch::overlapping, expansion, occurrences);

  try {
    checkReadsBack("new item", eventkit::ical::newItemText(*event, "fuzz-item"), *event);
  } catch (const eventkit::StoreError&) {
    // What iCalendar cannot say is refused, never written.
  }

  // An update that moves the event by a day and renames it. An all-day event moves by a day
  // of the calendar, as a host moves it: across a change of summer time that is 23 or 25 hours.
  Event moved = *event;
  auto nextDay = [&](Instant time) {
    return event->isAllDay ? localMidnight(time, 1) : time + std::chrono::hours(24);
  };
  moved.startDate = nextDay(*moved.startDate);
  moved.endDate = nextDay(*moved.endDate);
  moved.title = "moved";
  // Alarms the update leaves as they were stay as written: their triggers keep what they are
  // related to, so at the new times they read back as those triggers say (one related to the
  // end, or of whole days across a change of summer time, reads back changed).
  Event expected = moved;
  {
    const VEventData& moving = item->master ? *item->master : item->overrides.front();
    expected.alarms = eventkit::ical::reportedAlarms(
        moving, std::chrono::floor<std::chrono::seconds>(*moved.startDate),
        std::chrono::floor<std::chrono::seconds>(*moved.endDate));
  }
  try {
    checkReadsBack("update", eventkit::ical::updatedItemText(text, moved), expected);
  } catch (const eventkit::StoreError&) {
  }
  return 0;
}
