/*
 * Turns the text of one iCalendar item into a ParsedItem and does the time arithmetic its readers
 * need. parseItem has libical build a component tree, reads the VEVENTs one after another with
 * readEvent, groups them by UID, and lets chooseVersions keep the current series and overrides.
 * Event times go through timeOfProperty and a ZoneResolver shared by the whole parse, so a TZID is
 * searched for in the file at most once. What comes out holds copies, not libical pointers, and
 * outlives the tree. instantOf and wallOf then convert between written times and instants, and
 * endFor, reportedAlarms and the version choice build on them.
 */
#include <libical/ical.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <map>
#include <memory>
#include <set>

#include "ics_item.h"
#include "recurrence.h"
#include "zones.h"

namespace eventkit::ical {
namespace {

using std::chrono::seconds;

// Frees the whole tree, so component and property pointers taken from a root are valid only as
// long as its ComponentPtr lives.
struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// A text value as a save would write it back and the next read give it. libical drops
// backspace, form feed and carriage return when it writes text (a line break is written "\n"),
// and its parser drops the spaces and tabs a line ends with, so a stray one in another
// program's file (or a space an escape such as "\d" became) is dropped here too, or the next
// save would change the event.
std::optional<std::string> textOf(const char* text) {
  if (!text) return std::nullopt;
  std::string value(text);
  // Control characters go before the blanks are trimmed, since one at the end would hide the space
  // in front of it: "Lunch \r" becomes "Lunch " here and "Lunch" below.
  std::erase_if(value, [](char c) { return c == '\b' || c == '\f' || c == '\r'; });
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.back())) value.pop_back();
  value.erase(0, std::find_if_not(value.begin(), value.end(), blank) - value.begin());
  // Nothing left is no value: libical reads an empty one back as no property at all.
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool sameZone(const IcsTime& a, const IcsTime& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != IcsTime::Kind::zoned) return true;
  // System zones are compared by pointer. If only one side has a system zone the other pointer is
  // null, so a system zone never equals an embedded one, even under the same TZID.
  if (a.zone || b.zone) return a.zone == b.zone;
  // Embedded zones are matched by TZID text, not by their definitions, which tells zones apart
  // only within one file.
  return a.embedded && b.embedded && a.tzid == b.tzid;
}

std::string reportedZoneName(const IcsTime& time) {
  if (time.kind == IcsTime::Kind::utc) return "UTC";
  if (time.zone) return time.zone->name();
  // Dates and floating times leave timeOfProperty with an empty tzid, so they report an empty
  // name.
  return time.tzid;
}

bool ZoneResolver::place(const std::string& tzid, IcsTime& time) {
  if (tzid.empty()) return false;
  // Set before the look-up, so a failed call leaves the name behind; timeOfProperty clears it when
  // it falls back to floating time.
  time.tzid = tzid;
  if (const date::time_zone* zone = findSystemZone(tzid)) {
    time.kind = IcsTime::Kind::zoned;
    time.zone = zone;
    return true;
  }
  // A failed search is cached too, as a null pointer: a file that repeats an undefined TZID on
  // many properties has its VTIMEZONEs walked once.
  auto known = embedded_.find(tzid);
  if (known == embedded_.end()) {
    std::shared_ptr<const EmbeddedZone> found;
    // An iterator of its own: the root's internal one may be walking the file's events.
    for (icalcompiter it = icalcomponent_begin_component(root_, ICAL_VTIMEZONE_COMPONENT);
         icalcomponent* c = icalcompiter_deref(&it); icalcompiter_next(&it)) {
      icalproperty* id = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
      const char* name = id ? icalproperty_get_tzid(id) : nullptr;
      if (name && tzid == name) {
        found = EmbeddedZone::fromComponent(c);
        // The first VTIMEZONE of this name decides; a later one with the same TZID is not looked
        // at.
        break;
      }
    }
    known = embedded_.emplace(tzid, std::move(found)).first;
  }
  if (!known->second) return false;
  time.kind = IcsTime::Kind::zoned;
  time.embedded = known->second;
  return true;
}

bool ZoneResolver::placeFloating(IcsTime& time) {
  if (!calendarZone_) {
    // An empty string means "looked for, none found", which differs from the unset optional, so
    // the X- properties are searched only once per parse.
    calendarZone_.emplace();
    if (root_)
      for (icalproperty* p = icalcomponent_get_first_property(root_, ICAL_X_PROPERTY); p;
           p = icalcomponent_get_next_property(root_, ICAL_X_PROPERTY)) {
        const char* name = icalproperty_get_x_name(p);
        const char* value = icalproperty_get_x(p);
        // A value the system database does not know is passed over and the search goes on, so a
        // non-empty calendarZone_ is a name that findSystemZone resolved.
        if (name && value && std::string_view(name) == "X-WR-TIMEZONE" && findSystemZone(value)) {
          *calendarZone_ = value;
          break;
        }
      }
  }
  if (calendarZone_->empty()) return false;
  time.kind = IcsTime::Kind::zoned;
  time.zone = findSystemZone(*calendarZone_);
  time.tzid = *calendarZone_;
  return true;
}

std::optional<IcsTime> timeOfProperty(icalproperty* property, icaltimetype value,
                                      ZoneResolver& zones) {
  if (icaltime_is_null_time(value)) return std::nullopt;
  date::year_month_day day{date::year{value.year}, date::month{static_cast<unsigned>(value.month)},
                           date::day{static_cast<unsigned>(value.day)}};
  // Refuses days the calendar does not have, such as 30 February.
  if (!day.ok()) return std::nullopt;
  IcsTime time;
  time.wall = date::local_days{day};
  // A date returns before its TZID is looked at: it has no zone, and instantOf reads it as
  // midnight in the process's zone.
  if (value.is_date) {
    time.kind = IcsTime::Kind::date;
    return time;
  }
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (value.hour < 0 || value.hour > 23 || value.minute < 0 || value.minute > 59 ||
      value.second < 0 || value.second > 60)
    return std::nullopt;
  time.wall += std::chrono::hours{value.hour} + std::chrono::minutes{value.minute} +
               seconds{value.second};
  // Checked before the TZID, so a value in UTC stays UTC even if the property also carries a zone
  // name.
  if (icaltime_is_utc(value)) {
    time.kind = IcsTime::Kind::utc;
    return time;
  }
  icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  const char* name = tzid ? icalparameter_get_tzid(tzid) : nullptr;
  if (name && zones.place(name, time)) return time;
  // No TZID, or one nothing defines: floating time, unless the calendar names its zone.
  time.kind = IcsTime::Kind::floating;
  time.tzid.clear();
  // The result can be ignored: without a calendar zone the call changes nothing and the time stays
  // floating.
  zones.placeFloating(time);
  return time;
}

namespace {

// Counts a day as exactly 86400 seconds, which suits alarm offsets and period lengths. Event
// durations use nominalOf instead, where days follow the wall clock.
seconds durationOf(icaldurationtype duration) {
  return seconds{icaldurationtype_as_int(duration)};
}

NominalDuration nominalOf(icaldurationtype duration) {
  NominalDuration result;
  // Weeks are folded into days, so P2W is 14 days. libical keeps the sign apart from the amounts,
  // so -P1DT2H is first read as 1 day and 7200 seconds, and both parts are negated below.
  result.days = date::days{static_cast<int>(duration.weeks) * 7 + static_cast<int>(duration.days)};
  result.exact = std::chrono::hours{duration.hours} + std::chrono::minutes{duration.minutes} +
                 seconds{duration.seconds};
  if (duration.is_neg) {
    result.days = -result.days;
    result.exact = -result.exact;
  }
  return result;
}

// libical drops an RRULE it cannot read and leaves a note holding it in its place.
constexpr std::string_view UNREADABLE_RULE =
    "Can't parse as RECUR value in RRULE property. Removing entire property: ";

bool isPositiveNumber(const std::string& text) {
  // Nine digits at most keep the value below 2^31, so stol cannot overflow even where long has 32
  // bits. Signs fail the digit check: "007" passes, while "0", "-1" and "+5" do not.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stol(text) > 0;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A rule libical refused, read as other readers read it: a COUNT that is not a positive
// number is left out when UNTIL bounds the series, an INTERVAL below 1 is 1. None, with the
// reason in `why`, when that would be a guess: an unknown part (a misspelt UNTIL could make
// a bounded series endless), no valid FREQ, or a value no reading can mend.
std::optional<std::string> mendedRule(const std::string& text, std::string& why) {
  static const std::set<std::string> PARTS = {
      "FREQ",     "UNTIL",     "COUNT",  "INTERVAL", "BYSECOND", "BYMINUTE", "BYHOUR", "BYDAY",
      "BYMONTHDAY", "BYYEARDAY", "BYWEEKNO", "BYMONTH", "BYSETPOS", "WKST", "RSCALE", "SKIP"};
  static const std::set<std::string> FREQUENCIES = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                                    "WEEKLY",   "MONTHLY",  "YEARLY"};
  std::vector<std::pair<std::string, std::string>> parts;
  size_t from = 0;
  // The last part has no semicolon after it: its end is the text's size, which puts `from` one
  // past that and ends the loop. Empty parts, as from a trailing semicolon, are skipped, and an
  // empty text falls through to "no valid FREQ".
  while (from <= text.size()) {
    size_t end = text.find(';', from);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(from, end - from);
    from = end + 1;
    if (part.empty()) continue;
    const size_t equals = part.find('=');
    if (equals == std::string::npos) {
      why = "part without a value: " + part;
      return std::nullopt;
    }
    const std::string name = upper(part.substr(0, equals));
    if (!PARTS.count(name)) {
      why = "unknown part " + name;
      return std::nullopt;
    }
    // Only the name is put in upper case; the value stays as written, because it goes back into
    // the mended text.
    parts.emplace_back(name, part.substr(equals + 1));
  }
  auto has = [&](const char* name) {
    return std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return p.first == name; });
  };
  auto freq = std::find_if(parts.begin(), parts.end(), [](const auto& p) { return p.first == "FREQ"; });
  if (freq == parts.end() || !FREQUENCIES.count(upper(freq->second))) {
    why = "no valid FREQ";
    return std::nullopt;
  }
  std::string mended;
  // Example: "FREQ=DAILY;COUNT=0;INTERVAL=0;UNTIL=20300101T000000Z" becomes
  // "FREQ=DAILY;UNTIL=20300101T000000Z". The remaining parts keep their order.
  for (const auto& [name, value] : parts) {
    if (name == "COUNT" && !isPositiveNumber(value)) {
      // With no UNTIL, leaving out the COUNT would turn a series meant to end into an endless one.
      if (!has("UNTIL")) {
        why = "COUNT=" + value + " and no UNTIL";
        return std::nullopt;
      }
      continue;
    }
    // An INTERVAL below 1 (or none readable) is the default, 1.
    if (name == "INTERVAL" && !isPositiveNumber(value)) continue;
    mended += (mended.empty() ? "" : ";") + name + "=" + value;
  }
  // The mended text must still pass libical, which catches bad values in the parts that were
  // copied unchanged, such as a malformed UNTIL.
  if (LibicalRule(mended).get().freq == ICAL_NO_RECURRENCE) {
    why = "unreadable";
    // libical keeps its last error in a global state; cleared so that this trial is not taken for
    // a failure of a later call.
    icalerror_clear_errno();
    return std::nullopt;
  }
  return mended;
}

void nameDroppedRule(const std::string& uid, const std::string& rule, const std::string& why) {
  const std::string line =
      "[eventkit-helper] ignoring recurrence rule " + rule + " of " + uid + " (" + why + ")\n";
  // The line is built whole and written in one call, so output from another thread cannot land in
  // the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A missing or unreadable DTSTART, or an unreadable DTEND or RECURRENCE-ID, gives none, and
// parseItem then refuses the whole text. Unreadable EXDATEs, RDATEs and alarm triggers cost only
// themselves.
std::optional<VEventData> readEvent(icalcomponent* event, ZoneResolver& zones, Diagnostics diagnostics) {
  VEventData data;
  icalproperty* start = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  if (!start) return std::nullopt;
  auto startTime = timeOfProperty(start, icalproperty_get_dtstart(start), zones);
  if (!startTime) return std::nullopt;
  data.start = *startTime;

  // DTEND wins over DURATION, so at most one of data.end and data.duration is set. With neither,
  // endFor gives one day for a date and no length for a timed event.
  if (icalproperty* end = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
    data.end = timeOfProperty(end, icalproperty_get_dtend(end), zones);
    if (!data.end) return std::nullopt;
  } else if (icalproperty* duration =
                 icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    data.duration = nominalOf(icalproperty_get_duration(duration));
  }
  if (icalproperty* id = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY)) {
    data.recurrenceId = timeOfProperty(id, icalproperty_get_recurrenceid(id), zones);
    // Dropping just the value would leave an override that names no instance, and chooseVersions
    // dereferences recurrenceId for whatever is not a series version.
    if (!data.recurrenceId) return std::nullopt;
    icalparameter* range = icalproperty_get_first_parameter(id, ICAL_RANGE_PARAMETER);
    data.thisAndFuture = range && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
  }
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_SUMMARY_PROPERTY))
    data.title = textOf(icalproperty_get_summary(p));
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_LOCATION_PROPERTY))
    data.location = textOf(icalproperty_get_location(p));
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_DESCRIPTION_PROPERTY))
    data.notes = textOf(icalproperty_get_description(p));
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_STATUS_PROPERTY)) {
    switch (icalproperty_get_status(p)) {
      case ICAL_STATUS_CONFIRMED: data.status = 1; break;
      case ICAL_STATUS_TENTATIVE: data.status = 2; break;
      case ICAL_STATUS_CANCELLED: data.status = 3; break;
      default: data.status = 0; break;
    }
  }

  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    // The _r form hands over a string the caller must free, hence the copy and the free() below.
    char* text = icalproperty_get_value_as_string_r(p);
    if (!text) continue;
    const std::string rule = withPlainWeekdays(text);
    free(text);
    // The text is kept even when ruleFromText cannot express it, so isRecurring() stays true for
    // such a series. `rules` may therefore be shorter than `rrules`, and their indexes need not
    // match.
    data.rrules.push_back(rule);
    if (auto converted = ruleFromText(rule, data.start)) data.rules.push_back(*converted);
  }
  // Read before the loop: a look-up of another property would restart the loop's iterator.
  icalproperty* uidProperty = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY);
  const std::string uid = uidProperty && icalproperty_get_uid(uidProperty) ? icalproperty_get_uid(uidProperty) : "";
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY)) {
    const char* note = icalproperty_get_xlicerror(p);
    // libical leaves such notes for other trouble as well; only those starting with the RRULE
    // message hold a rule to mend.
    if (!note || std::string_view(note).rfind(UNREADABLE_RULE, 0) != 0) continue;
    const std::string written = std::string(note).substr(UNREADABLE_RULE.size());
    std::string why;
    if (auto mended = mendedRule(written, why)) {
      // A mended rule counts like a readable one, but comes after those whatever its place in the
      // file. One that cannot be mended is in neither list, so an event with no other rule or
      // RDATE reads as a single one.
      data.rrules.push_back(withPlainWeekdays(*mended));
      if (auto converted = ruleFromText(data.rrules.back(), data.start)) data.rules.push_back(*converted);
    } else if (diagnostics == Diagnostics::named) {
      nameDroppedRule(uid, written, why);
    }
  }
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    if (auto time = timeOfProperty(p, icalproperty_get_exdate(p), zones)) data.exdates.push_back(*time);
  }
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype value = icalproperty_get_rdate(p);
    // For a PERIOD value libical leaves `time` null and fills in `period`, whose end is in turn
    // null when the file gives a duration.
    const bool period = icaltime_is_null_time(value.time);
    icaltimetype time = period ? value.period.start : value.time;
    auto parsed = timeOfProperty(p, time, zones);
    if (!parsed) continue;
    std::optional<IcsTime> end;
    if (period && !icaltime_is_null_time(value.period.end)) {
      end = timeOfProperty(p, value.period.end, zones);
    } else if (period) {
      // start/duration: the end in the start's own terms.
      end = *parsed;
      const auto length = durationOf(value.period.duration);
      // The length is exact time, so a zoned start moves to UTC before it is added. With clocks
      // jumping from 02:00 to 03:00, 01:30 plus PT2H on the wall clock would read 03:30, just one
      // hour later; through UTC the end is 04:30 local time.
      if (end->kind == IcsTime::Kind::zoned) {
        end->kind = IcsTime::Kind::utc;
        end->zone = nullptr;
        end->embedded.reset();
        end->tzid.clear();
        end->wall = date::local_seconds{instantOf(*parsed).time_since_epoch()};
      }
      end->wall += length;
    }
    data.rdates.push_back(*parsed);
    // Pushed for plain RDATEs too, as none, so rdateEnds[i] belongs to rdates[i].
    data.rdateEnds.push_back(end);
  }

  for (icalcomponent* alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT);
       alarm; alarm = icalcomponent_get_next_component(event, ICAL_VALARM_COMPONENT)) {
    icalproperty* trigger = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY);
    if (!trigger) continue;
    icaltriggertype value = icalproperty_get_trigger(trigger);
    IcsAlarm entry;
    // A trigger gives either an absolute instant or an offset, and only that one field of the
    // alarm is set here.
    if (!icaltime_is_null_time(value.time)) {
      auto when = timeOfProperty(trigger, value.time, zones);
      if (!when) continue;
      entry.alarm.absoluteDate = instantOf(*when);
    } else {
      // Negative before the reference point: -PT15M gives -900.
      entry.alarm.relativeOffset = static_cast<double>(durationOf(value.duration).count());
      icalparameter* related = icalproperty_get_first_parameter(trigger, ICAL_RELATED_PARAMETER);
      entry.relatedToEnd = related && icalparameter_get_related(related) == ICAL_RELATED_END;
    }
    data.alarms.push_back(entry);
  }
  return data;
}

}  // namespace

date::sys_seconds instantOf(const IcsTime& time) {
  switch (time.kind) {
    case IcsTime::Kind::utc:
      return date::sys_seconds{time.wall.time_since_epoch()};
    case IcsTime::Kind::zoned:
      // ZoneResolver::place sets either `embedded` or `zone`, so the system zone is used only when
      // there is no embedded one, and is then not null.
      if (time.embedded) return time.embedded->toSys(time.wall);
      return localToSys(time.zone, time.wall);
    case IcsTime::Kind::date:
    case IcsTime::Kind::floating:
      break;
  }
  // Dates and floating times depend on the process's zone: the same file gives other instants
  // under another zone.
  return localToSys(processZone(), time.wall);
}

// Undoes instantOf for a time in the same zone, except around clock changes, where a wall-clock
// time may be skipped or occur twice.
date::local_seconds wallOf(const IcsTime& like, date::sys_seconds instant) {
  switch (like.kind) {
    case IcsTime::Kind::utc:
      return date::local_seconds{instant.time_since_epoch()};
    case IcsTime::Kind::zoned:
      if (like.embedded) return like.embedded->toLocal(instant);
      return like.zone->to_local(instant);
    case IcsTime::Kind::date:
    case IcsTime::Kind::floating:
      break;
  }
  return processZone()->to_local(instant);
}

date::sys_seconds VEventData::endFor(date::sys_seconds occurrence) const {
  if (start.kind == IcsTime::Kind::date) {
    // Whole days: the occurrence's local date plus the series' length in days.
    auto days = date::days{1};
    if (end && end->kind == IcsTime::Kind::date) {
      // A DTEND date is the first day after the event: from the 1st to the 3rd is two days.
      days = date::floor<date::days>(end->wall) - date::floor<date::days>(start.wall);
    } else if (end) {
      // A date-time end (some producers write one) ends with its own date as it reads in its
      // own zone: that day is taken in when the end falls after its midnight.
      auto endDay = date::floor<date::days>(end->wall);
      // With a start on the 1st, an end on the 3rd at 10:00 takes in the 3rd and gives three days;
      // an end on the 3rd at 00:00 gives two.
      if (end->wall > date::local_seconds{endDay}) endDay += date::days{1};
      days = std::max(date::days{1}, endDay - date::floor<date::days>(start.wall));
    } else if (duration)
      days = duration->days + date::floor<date::days>(duration->exact);
    // Never shorter than one day, as a save writes it: an end on the start date (or before
    // it), or a DURATION of hours only, which RFC 5545 does not allow on a date, is one day.
    if (days < date::days{1}) days = date::days{1};
    // Steps by local date rather than by 24 hours, so the end falls on a local midnight even when
    // a day has 23 or 25 hours.
    auto firstDay = date::floor<date::days>(processZone()->to_local(occurrence));
    return localToSys(processZone(), date::local_seconds{firstDay + days});
  }
  date::sys_seconds result = occurrence;
  if (end) {
    // Start and end may be in different zones, so the length is taken between their instants and
    // then applied unchanged to each occurrence.
    result = occurrence + (instantOf(*end) - instantOf(start));
  } else if (duration) {
    // Days step in the event's wall-clock time, so P1D ends at the same time next day.
    IcsTime shifted = start;
    shifted.wall = wallOf(start, occurrence) + duration->days;
    // P1DT2H from 10:00 on the day before clocks go forward reaches 10:00 the next day, 23 hours
    // on, and then 12:00. With no days the instant is used as it is, because going through the
    // wall clock could pick the other of two equal readings when clocks go back.
    result = (duration->days == date::days{0} ? occurrence : instantOf(shifted)) + duration->exact;
  }
  // A negative length is cut to zero, so an end never comes before its start.
  return result < occurrence ? occurrence : result;
}

std::vector<Alarm> reportedAlarms(const VEventData& data, date::sys_seconds start,
                                  date::sys_seconds end) {
  std::vector<Alarm> alarms;
  for (const auto& alarm : data.alarms) {
    Alarm reported = alarm.alarm;
    // For a one-hour event, -600 from the end becomes 3000 from the start. `reported` is a copy,
    // so the same data can serve other occurrences.
    if (alarm.relatedToEnd && reported.relativeOffset)
      *reported.relativeOffset += static_cast<double>((end - start).count());
    alarms.push_back(reported);
  }
  return alarms;
}

IcsTime alignedToSeries(const IcsTime& id, const IcsTime& seriesStart) {
  using Kind = IcsTime::Kind;
  switch (seriesStart.kind) {
    case Kind::date: {
      IcsTime aligned;
      aligned.kind = Kind::date;
      // The day is taken from the reading as written, with no conversion, which could move a late
      // or early time to a neighbouring date.
      aligned.wall = date::floor<date::days>(id.wall);
      return aligned;
    }
    case Kind::floating:
      if (id.kind != Kind::zoned) return id;
      break;
    case Kind::utc:
    case Kind::zoned:
      if (id.kind == Kind::date) {
        IcsTime aligned = seriesStart;
        // Adds the series' time of day to the date: for a series starting at 09:30, a bare date
        // names that day's 09:30 instance.
        aligned.wall = id.wall + (seriesStart.wall - date::floor<date::days>(seriesStart.wall));
        return aligned;
      }
      // A UTC or zoned id already fixes an instant and can be compared with the series as it is.
      if (id.kind != Kind::floating) return id;
      break;
  }
  // Reached by a zoned id in a floating series and by a floating id in a UTC or zoned one: the
  // series gives kind and zone, the id gives the clock reading.
  IcsTime aligned = seriesStart;
  aligned.wall = id.wall;
  return aligned;
}

namespace {

// LAST-MODIFIED and DTSTAMP are UTC date-times.
std::optional<date::sys_seconds> stampOf(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(event, kind);
  if (!p) return std::nullopt;
  icaltimetype value = kind == ICAL_LASTMODIFIED_PROPERTY ? icalproperty_get_lastmodified(p)
                                                          : icalproperty_get_dtstamp(p);
  // An invalid stamp counts as missing, so versionOf goes on from a bad LAST-MODIFIED to DTSTAMP.
  if (icaltime_is_null_time(value) || !icaltime_is_valid_time(value)) return std::nullopt;
  return date::sys_seconds{seconds{icaltime_as_timet(value)}};
}

}  // namespace

// A missing SEQUENCE stays 0 and a missing stamp stays the minimum, so among equal sequences a
// copy without a stamp loses to one with a later stamp. `order` differs between the events of a
// file, so two keys from it are never equal.
VersionKey versionOf(icalcomponent* event, size_t order) {
  VersionKey key;
  key.order = order;
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY))
    key.sequence = icalproperty_get_sequence(p);
  if (auto stamp = stampOf(event, ICAL_LASTMODIFIED_PROPERTY)) key.stamp = *stamp;
  else if (auto dtstamp = stampOf(event, ICAL_DTSTAMP_PROPERTY)) key.stamp = *dtstamp;
  return key;
}

bool isSeriesVersion(icalcomponent* event) {
  return !icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) ||
         icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
}

std::string uidOf(icalcomponent* event) {
  icalproperty* uid = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY);
  // Empty when the UID is missing or blank; parseItem refuses an event like that.
  return textOf(uid ? icalproperty_get_uid(uid) : nullptr).value_or("");
}

namespace {

// One VEVENT of a UID as read, before the current versions are chosen.
struct Version {
  VEventData data;
  VersionKey key;
  // When false, data.recurrenceId holds a value: the event has a RECURRENCE-ID, and readEvent
  // fails if it cannot read it.
  bool series = false;
};

// Keeps the current version of the series and of each instance's override, in instance
// order, so the item is the same whatever order the file holds them in.
void chooseVersions(ParsedItem& owner, std::vector<Version>& versions) {
  Version* series = nullptr;
  for (auto& version : versions)
    if (version.series && (!series || series->key < version.key)) series = &version;
  if (series) {
    // Only the data is moved out; series->key is still read further down.
    owner.master = std::move(series->data);
    // A series version may carry a RECURRENCE-ID next to its rule; as the master it must not look
    // like an override.
    owner.master->recurrenceId.reset();
  }
  const VEventData* master = owner.master ? &*owner.master : nullptr;
  if (master)
    for (auto& exdate : owner.master->exdates) exdate = alignedToSeries(exdate, master->start);

  // The newest override of each instance.
  std::map<date::sys_seconds, Version*> newest;
  for (auto& version : versions) {
    if (version.series) continue;
    if (master) *version.data.recurrenceId = alignedToSeries(*version.data.recurrenceId, master->start);
    // Keyed by instant, so overrides that write the same instance in different zones share a slot.
    // A new slot starts as null and takes the first version that comes.
    Version*& kept = newest[instantOf(*version.data.recurrenceId)];
    if (!kept || kept->key < version.key) kept = &version;
  }
  std::set<date::sys_seconds> excluded;
  if (master)
    for (const auto& exdate : master->exdates) excluded.insert(instantOf(exdate));
  // Without a series this is 0, but it is then not used: the checks below need a master.
  const long seriesSequence = series ? series->key.sequence : 0;
  for (auto& [slot, version] : newest) {
    if (master) {
      // An instance the series removes, or one an older override names that the series
      // no longer gives: its producer's change left it behind.
      if (excluded.count(slot)) continue;
      // An override at least as new as the series stays even where the rule gives no start, since
      // its producer knew that rule. With the series at SEQUENCE 3, one at 2 for a day the rule no
      // longer hits is dropped, and one at 3 is kept. The one-second window asks for a start at
      // exactly this slot.
      if (version->key.sequence < seriesSequence && master->isRecurring() &&
          occurrenceStarts(*master, slot, slot + seconds{1}).empty())
        continue;
    }
    owner.overrides.push_back(std::move(version->data));
  }
}

}  // namespace

// Chooses by the same key as chooseVersions, so a caller gets the VEVENT that parseItem would make
// the master. The pointer belongs to `root`.
icalcomponent* currentSeriesVersion(icalcomponent* root, const std::string& uid) {
  icalcomponent* best = nullptr;
  VersionKey bestKey;
  size_t order = 0;
  for (icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); event;
       event = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT), ++order) {
    // Skipped events still advance `order` in the loop header, so positions match those parseItem
    // gives.
    if (!isSeriesVersion(event) || uidOf(event) != uid) continue;
    VersionKey key = versionOf(event, order);
    if (!best || bestKey < key) {
      best = event;
      bestKey = key;
    }
  }
  return best;
}

std::optional<ParsedItem> parseItem(const std::string& text, Diagnostics diagnostics) {
  ComponentPtr root{icalparser_parse_string(text.c_str())};
  // Several calendars in one text come back from libical under a root of another kind and are
  // refused here.
  if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return std::nullopt;

  ParsedItem item;
  ZoneResolver zones(root.get());
  // The VEVENTs of each UID, the file's first UID first.
  std::vector<std::pair<std::string, std::vector<Version>>> uids;
  // Collected first, so the walk over the root's single internal iterator is finished before
  // anything is looked up for an event.
  std::vector<icalcomponent*> events;
  for (icalcomponent* event = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
       event; event = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT))
    events.push_back(event);
  for (size_t order = 0; order < events.size(); ++order) {
    icalcomponent* event = events[order];
    const std::string uid = uidOf(event);
    // One event without a UID refuses the whole text, not just that event: a partial item would
    // hide what else the file holds.
    if (uid.empty()) return std::nullopt;
    // A linear search keeps the UIDs in file order, which decides whose event becomes the item
    // itself and whose go to otherUids.
    auto owner = std::find_if(uids.begin(), uids.end(),
                              [&](const auto& entry) { return entry.first == uid; });
    if (owner == uids.end()) {
      uids.emplace_back(uid, std::vector<Version>{});
      owner = uids.end() - 1;
    }
    auto data = readEvent(event, zones, diagnostics);
    if (!data) return std::nullopt;
    owner->second.push_back({std::move(*data), versionOf(event, order), isSeriesVersion(event)});
  }
  if (!uids.empty()) {
    item.uid = uids.front().first;
    item.hasEvent = true;
    // Runs only after all events are read, because the versions of one UID may be scattered
    // through the file.
    chooseVersions(item, uids.front().second);
    for (size_t i = 1; i < uids.size(); ++i) {
      item.otherUids.emplace_back();
      item.otherUids.back().uid = uids[i].first;
      item.otherUids.back().hasEvent = true;
      chooseVersions(item.otherUids.back(), uids[i].second);
    }
    return item;
  }
  // No event: a to-do or journal is still an item of the calendar.
  for (icalcomponent_kind kind : {ICAL_VTODO_COMPONENT, ICAL_VJOURNAL_COMPONENT}) {
    icalcomponent* other = icalcomponent_get_first_component(root.get(), kind);
    if (!other) continue;
    icalproperty* uid = icalcomponent_get_first_property(other, ICAL_UID_PROPERTY);
    if (!uid || !icalproperty_get_uid(uid)) return std::nullopt;
    item.uid = uidOf(other);
    // hasEvent stays false, which is how callers tell this item from one with events.
    return item;
  }
  // A calendar with none of these components, for example only a VTIMEZONE, is not an item.
  return std::nullopt;
}

}  // namespace eventkit::ical
