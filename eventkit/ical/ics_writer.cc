#include "ics_writer.h"

#include <libical/ical.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "ics_item.h"
#include "recurrence.h"
#include "zones.h"

namespace eventkit::ical {
namespace {

using std::chrono::seconds;

constexpr const char* PRODUCT_ID = "-//QuillBeam//eventkit vdir store//EN";

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

ComponentPtr parseCalendar(const std::string& text) {
  ComponentPtr root{icalparser_parse_string(text.c_str())};
  if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT)
    throw StoreError("the item file cannot be parsed");
  return root;
}

std::string serialize(icalcomponent* root) {
  char* text = icalcomponent_as_ical_string_r(root);
  if (!text) throw StoreError("cannot serialize the item");
  std::string result = text;
  free(text);
  return result;
}

// The version of the item's series that a listing shows, the one a change is made to. Older
// versions stay in the file as their producer wrote them.
icalcomponent* masterOf(icalcomponent* root, const std::string& uid) {
  if (icalcomponent* master = currentSeriesVersion(root, uid)) return master;
  throw StoreError("the item holds no event to change");
}

void removeAll(icalcomponent* component, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(component, kind)) {
    icalcomponent_remove_property(component, p);
    icalproperty_free(p);
  }
}

// Year 0 reads back as no time at all, and libical writes a date or date-time after the year
// 3000 as 00000000T000000, which reads back as none either.
constexpr int FIRST_YEAR = 1;
constexpr int LAST_YEAR = 3000;

void requireWritableYear(int year) {
  if (year < FIRST_YEAR || year > LAST_YEAR)
    throw StoreError("a date of the event falls outside the years iCalendar can hold");
}

icaltimetype icalValue(const IcsTime& time) {
  auto day = date::floor<date::days>(time.wall);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> clock{time.wall - day};
  icaltimetype value = icaltime_null_time();
  value.year = static_cast<int>(ymd.year());
  requireWritableYear(value.year);
  value.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  value.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  if (time.kind == IcsTime::Kind::date) {
    value.is_date = 1;
    return value;
  }
  value.hour = static_cast<int>(clock.hours().count());
  value.minute = static_cast<int>(clock.minutes().count());
  value.second = static_cast<int>(clock.seconds().count());
  if (time.kind == IcsTime::Kind::utc) value.zone = icaltimezone_get_utc_timezone();
  return value;
}

// A date-time property in the form `time` has; zoned values carry the TZID the file uses for
// that zone (a plain IANA name for zones the helper chose).
icalproperty* timeProperty(icalproperty* property, const IcsTime& time) {
  if (time.kind == IcsTime::Kind::zoned) {
    const std::string tzid = time.tzid.empty() ? time.zone->name() : time.tzid;
    icalproperty_add_parameter(property, icalparameter_new_tzid(tzid.c_str()));
  }
  if (time.kind == IcsTime::Kind::date)
    icalproperty_add_parameter(property, icalparameter_new_value(ICAL_VALUE_DATE));
  return property;
}

IcsTime timeLike(const IcsTime& like, date::sys_seconds instant) {
  IcsTime time = like;
  time.wall = wallOf(like, instant);
  if (like.kind == IcsTime::Kind::date) time.wall = date::floor<date::days>(time.wall);
  return time;
}

date::sys_seconds nowSeconds() {
  return date::floor<seconds>(std::chrono::system_clock::now());
}

// The zone a timed event is written in. A zone the event already has keeps the form the file
// gives it (a Windows TZID, the file's own VTIMEZONE).
IcsTime zoneFor(const Event& event, const VEventData* previous) {
  IcsTime time;
  if (!event.timeZone) {
    time.kind = IcsTime::Kind::floating;
    return time;
  }
  if (*event.timeZone == "UTC") {
    time.kind = IcsTime::Kind::utc;
    return time;
  }
  const date::time_zone* zone = findSystemZone(*event.timeZone);
  if (previous && previous->start.kind == IcsTime::Kind::zoned &&
      ((zone && zone == previous->start.zone) ||
       reportedZoneName(previous->start) == *event.timeZone)) {
    time = previous->start;
    return time;
  }
  if (!zone) throw StoreError("unknown time zone " + *event.timeZone);
  time.kind = IcsTime::Kind::zoned;
  time.zone = zone;
  return time;
}

// The start and end an event is written with.
std::pair<IcsTime, IcsTime> timesOf(const Event& event, const VEventData* previous) {
  if (!event.startDate || !event.endDate) throw StoreError("the event needs a start and an end");
  if (*event.endDate < *event.startDate) throw StoreError("the event ends before it starts");
  auto start = date::floor<seconds>(*event.startDate);
  auto end = date::floor<seconds>(*event.endDate);

  IcsTime startTime;
  IcsTime endTime;
  if (event.isAllDay) {
    // Local dates in the process zone; the end date is exclusive and at least a day later.
    auto zone = processZone();
    auto firstDay = date::floor<date::days>(zone->to_local(start));
    auto endLocal = zone->to_local(end);
    auto lastDay = date::floor<date::days>(endLocal);
    if (date::local_seconds{lastDay} != endLocal) lastDay += date::days{1};
    if (lastDay < firstDay + date::days{1}) lastDay = firstDay + date::days{1};
    startTime.kind = endTime.kind = IcsTime::Kind::date;
    startTime.wall = date::local_seconds{firstDay};
    endTime.wall = date::local_seconds{lastDay};
    return {startTime, endTime};
  }
  startTime = zoneFor(event, previous);
  endTime = startTime;
  startTime.wall = wallOf(startTime, start);
  endTime.wall = wallOf(endTime, end);
  return {startTime, endTime};
}

icalcomponent* alarmComponent(const Alarm& alarm, const std::string& description) {
  icaltriggertype trigger;
  trigger.time = icaltime_null_time();
  trigger.duration = icaldurationtype_null_duration();
  if (alarm.absoluteDate && !alarm.relativeOffset) {
    auto when = date::floor<seconds>(*alarm.absoluteDate);
    requireWritableYear(static_cast<int>(date::year_month_day{date::floor<date::days>(when)}.year()));
    trigger.time = icaltime_from_timet_with_zone(static_cast<time_t>(when.time_since_epoch().count()),
                                                 0, icaltimezone_get_utc_timezone());
  } else if (alarm.relativeOffset && !alarm.absoluteDate) {
    double offset = std::round(*alarm.relativeOffset);
    if (!std::isfinite(offset) || offset < INT_MIN || offset > INT_MAX)
      throw StoreError("alarm offset out of range");
    trigger.duration = icaldurationtype_from_int(static_cast<int>(offset));
  } else {
    throw StoreError("an alarm needs exactly one of an offset and a date");
  }
  icalcomponent* component = icalcomponent_new(ICAL_VALARM_COMPONENT);
  icalcomponent_add_property(component, icalproperty_new_action(ICAL_ACTION_DISPLAY));
  icalcomponent_add_property(component, icalproperty_new_description(description.c_str()));
  icalproperty* property = icalproperty_new_trigger(trigger);
  if (alarm.absoluteDate)
    icalproperty_add_parameter(property, icalparameter_new_value(ICAL_VALUE_DATETIME));
  icalcomponent_add_property(component, property);
  return component;
}

// The overriding VEVENTs of the master's UID.
std::vector<icalcomponent*> overridesOf(icalcomponent* root, icalcomponent* master) {
  const std::string uid = uidOf(master);
  std::vector<icalcomponent*> result;
  for (icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); event;
       event = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
    if (event != master && !isSeriesVersion(event) && uidOf(event) == uid)
      result.push_back(event);
  return result;
}

// The slot `slot` names after DTSTART moved from `from` to `to`: shifted by the same
// wall-clock change, in the form DTSTART now has.
IcsTime shiftedSlot(const IcsTime& slot, const IcsTime& from, const IcsTime& to) {
  IcsTime result = to;
  result.wall = wallOf(from, instantOf(slot)) + (to.wall - from.wall);
  if (to.kind == IcsTime::Kind::date) result.wall = date::floor<date::days>(result.wall);
  return result;
}

// Re-dates the EXDATEs, RDATEs and overrides of a series whose DTSTART moved.
void shiftSlots(icalcomponent* root, icalcomponent* master, const IcsTime& from, const IcsTime& to,
                ZoneResolver& zones) {
  struct Kind {
    icalproperty_kind kind;
    icalproperty* (*make)(icaltimetype);
  };
  auto newExdate = [](icaltimetype t) { return icalproperty_new_exdate(t); };
  auto newRdate = [](icaltimetype t) {
    icaldatetimeperiodtype value;
    value.time = t;
    value.period = icalperiodtype_null_period();
    return icalproperty_new_rdate(value);
  };
  for (const Kind& kind : {Kind{ICAL_EXDATE_PROPERTY, +newExdate}, Kind{ICAL_RDATE_PROPERTY, +newRdate}}) {
    std::vector<IcsTime> slots;
    for (icalproperty* p = icalcomponent_get_first_property(master, kind.kind); p;
         p = icalcomponent_get_next_property(master, kind.kind)) {
      icaltimetype value;
      if (kind.kind == ICAL_EXDATE_PROPERTY) {
        value = icalproperty_get_exdate(p);
      } else {
        icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
        value = icaltime_is_null_time(rdate.time) ? rdate.period.start : rdate.time;
      }
      if (auto time = timeOfProperty(p, value, zones)) slots.push_back(*time);
    }
    removeAll(master, kind.kind);
    std::set<date::local_seconds> written;
    for (const auto& slot : slots) {
      IcsTime moved = shiftedSlot(slot, from, to);
      if (!written.insert(moved.wall).second) continue;
      icalcomponent_add_property(master, timeProperty(kind.make(icalValue(moved)), moved));
    }
  }
  for (icalcomponent* override : overridesOf(root, master)) {
    icalproperty* id = icalcomponent_get_first_property(override, ICAL_RECURRENCEID_PROPERTY);
    auto slot = timeOfProperty(id, icalproperty_get_recurrenceid(id), zones);
    if (!slot) continue;
    IcsTime moved = shiftedSlot(*slot, from, to);
    icalcomponent_remove_property(override, id);
    icalproperty_free(id);
    icalcomponent_add_property(
        override, timeProperty(icalproperty_new_recurrenceid(icalValue(moved)), moved));
  }
}

// libical's parser leaves this note where an RRULE it could not read was; the file's own line
// is put back for it on writing (withOriginalLines) unless the rules are rewritten.
constexpr std::string_view UNREADABLE_RULE =
    "Can't parse as RECUR value in RRULE property. Removing entire property: ";

void removeUnreadableRules(icalcomponent* master) {
  std::vector<icalproperty*> notes;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_XLICERROR_PROPERTY)) {
    const char* note = icalproperty_get_xlicerror(p);
    if (note && std::string_view(note).rfind(UNREADABLE_RULE, 0) == 0) notes.push_back(p);
  }
  for (icalproperty* p : notes) {
    icalcomponent_remove_property(master, p);
    icalproperty_free(p);
  }
}

// A series made single loses everything that made it a series. The RECURRENCE-ID of a split
// copy goes too: left without its rule, it would make the event an override of an older copy.
void dropSeries(icalcomponent* root, icalcomponent* master) {
  for (icalproperty_kind kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY,
                                 ICAL_EXRULE_PROPERTY, ICAL_RECURRENCEID_PROPERTY})
    removeAll(master, kind);
  removeUnreadableRules(master);
  for (icalcomponent* override : overridesOf(root, master)) {
    icalcomponent_remove_component(root, override);
    icalcomponent_free(override);
  }
}

void replaceText(icalcomponent* master, icalproperty_kind kind, const std::optional<std::string>& text,
                 icalproperty* (*make)(const char*)) {
  removeAll(master, kind);
  if (text) icalcomponent_add_property(master, make(text->c_str()));
}

// Writes the fields an Event carries onto the master VEVENT. With `previous` (the master as
// the file holds it now), a field whose value the save does not change keeps its property as
// it is, parameters and all. Returns whether anything changed.
bool applyEvent(icalcomponent* root, icalcomponent* master, const Event& event,
                const VEventData* previous, ZoneResolver& zones) {
  auto [start, end] = timesOf(event, previous);
  std::vector<std::string> rules;
  for (const auto& rule : event.recurrenceRules) rules.push_back(ruleText(rule, start));
  bool changed = previous == nullptr;

  const bool startKept = previous && sameZone(start, previous->start) &&
                         start.wall == previous->start.wall;
  if (!startKept) {
    changed = true;
    removeAll(master, ICAL_DTSTART_PROPERTY);
    icalcomponent_add_property(master,
                               timeProperty(icalproperty_new_dtstart(icalValue(start)), start));
  }
  const bool endKept =
      startKept && instantOf(end) == previous->endFor(instantOf(previous->start)) &&
      (!previous->end || (sameZone(end, *previous->end) && end.wall == previous->end->wall));
  if (!endKept) {
    changed = true;
    removeAll(master, ICAL_DTEND_PROPERTY);
    removeAll(master, ICAL_DURATION_PROPERTY);
    icalcomponent_add_property(master, timeProperty(icalproperty_new_dtend(icalValue(end)), end));
  }

  if (!previous || previous->title.value_or("") != event.title.value_or("")) {
    changed = true;
    replaceText(master, ICAL_SUMMARY_PROPERTY, event.title, icalproperty_new_summary);
  }
  if (!previous || previous->notes.value_or("") != event.notes.value_or("")) {
    changed = true;
    replaceText(master, ICAL_DESCRIPTION_PROPERTY, event.notes, icalproperty_new_description);
  }

  if (event.recurrenceRules.empty()) {
    if (previous && (previous->isRecurring() || !previous->exdates.empty())) changed = true;
    dropSeries(root, master);
  } else {
    const bool rulesKept = previous && previous->start.kind == start.kind &&
                           previous->rrules.size() == previous->rules.size() &&
                           previous->rules == event.recurrenceRules;
    if (!rulesKept) {
      changed = true;
      removeAll(master, ICAL_RRULE_PROPERTY);
      removeUnreadableRules(master);
      for (const auto& text : rules) {
        icalrecurrencetype rule = icalrecurrencetype_from_string(text.c_str());
        if (rule.freq == ICAL_NO_RECURRENCE) throw StoreError("recurrence rule cannot be written");
        icalcomponent_add_property(master, icalproperty_new_rrule(rule));
      }
    }
    if (previous && !startKept) shiftSlots(root, master, previous->start, start, zones);
  }

  // Alarms the save does not change stay as written (actions, attachments, attendees,
  // RELATED=END, X- properties); a new list replaces them all.
  const bool alarmsKept =
      previous && reportedAlarms(*previous, instantOf(previous->start),
                                 previous->endFor(instantOf(previous->start))) == event.alarms;
  if (!alarmsKept) {
    changed = true;
    while (icalcomponent* alarm = icalcomponent_get_first_component(master, ICAL_VALARM_COMPONENT)) {
      icalcomponent_remove_component(master, alarm);
      icalcomponent_free(alarm);
    }
    const std::string description =
        event.title && !event.title->empty() ? *event.title : "Reminder";
    for (const auto& alarm : event.alarms)
      icalcomponent_add_component(master, alarmComponent(alarm, description));
  }
  if (!changed) return false;

  auto now = icaltime_from_timet_with_zone(
      static_cast<time_t>(nowSeconds().time_since_epoch().count()), 0, icaltimezone_get_utc_timezone());
  removeAll(master, ICAL_DTSTAMP_PROPERTY);
  icalcomponent_add_property(master, icalproperty_new_dtstamp(now));
  removeAll(master, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(master, icalproperty_new_lastmodified(now));
  // The changed version must stay the current one: above every other version of the series.
  // Its new stamps do not see to that (another copy may be stamped later than now, by a clock
  // that is ahead), so beside another version it gets a SEQUENCE above theirs, an absent one
  // counting as 0.
  int sequence = -1;
  if (icalproperty* own = icalcomponent_get_first_property(master, ICAL_SEQUENCE_PROPERTY))
    sequence = icalproperty_get_sequence(own) + 1;
  const std::string uid = uidOf(master);
  int newest = -1;
  for (icalcomponent* other = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); other;
       other = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
    if (other != master && isSeriesVersion(other) && uidOf(other) == uid) {
      icalproperty* p = icalcomponent_get_first_property(other, ICAL_SEQUENCE_PROPERTY);
      newest = std::max(newest, p ? icalproperty_get_sequence(p) : 0);
    }
  if (newest >= 0 && sequence <= newest) sequence = newest + 1;
  if (sequence >= 0) {
    removeAll(master, ICAL_SEQUENCE_PROPERTY);
    icalcomponent_add_property(master, icalproperty_new_sequence(sequence));
  }
  return true;
}

void collectTzids(icalcomponent* component, std::set<std::string>& tzids) {
  for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY))
    if (icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
      if (const char* name = icalparameter_get_tzid(tzid)) tzids.insert(name);
  for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child;
       child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
    if (icalcomponent_isa(child) != ICAL_VTIMEZONE_COMPONENT) collectTzids(child, tzids);
}

int firstYearOf(icalcomponent* master) {
  icalproperty* start = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
  int year = start ? icalproperty_get_dtstart(start).year - 1 : 1970;
  return year < 1970 ? 1970 : year;
}

// Gives every TZID a VTIMEZONE: the one the file has (a server's definitions stay as they
// were), else one from the system database under that TZID; unused ones are dropped. The
// result lists the time zones first.
ComponentPtr withTimeZones(ComponentPtr root) {
  std::set<std::string> used;
  collectTzids(root.get(), used);
  icalcomponent* first = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
  int fromYear = firstYearOf(masterOf(root.get(), first ? uidOf(first) : std::string()));

  ComponentPtr result{icalcomponent_new(ICAL_VCALENDAR_COMPONENT)};
  for (icalproperty* p = icalcomponent_get_first_property(root.get(), ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(root.get(), ICAL_ANY_PROPERTY))
    icalcomponent_add_property(result.get(), icalproperty_new_clone(p));

  std::vector<icalcomponent*> zones;
  std::vector<icalcomponent*> others;
  std::set<std::string> provided;
  while (icalcomponent* child = icalcomponent_get_first_component(root.get(), ICAL_ANY_COMPONENT)) {
    icalcomponent_remove_component(root.get(), child);
    if (icalcomponent_isa(child) != ICAL_VTIMEZONE_COMPONENT) {
      others.push_back(child);
      continue;
    }
    icalproperty* tzid = icalcomponent_get_first_property(child, ICAL_TZID_PROPERTY);
    const char* name = tzid ? icalproperty_get_tzid(tzid) : nullptr;
    if (!name || !used.count(name) || provided.count(name)) {
      icalcomponent_free(child);
      continue;
    }
    provided.insert(name);
    zones.push_back(child);
  }
  for (const auto& tzid : used) {
    if (provided.count(tzid)) continue;
    const date::time_zone* zone = findSystemZone(tzid);
    if (!zone) continue;
    if (icalcomponent* vtimezone = icalparser_parse_string(vtimezoneText(zone, fromYear, tzid).c_str()))
      zones.push_back(vtimezone);
  }
  // Time zones before events, as most readers expect.
  for (icalcomponent* child : zones) icalcomponent_add_component(result.get(), child);
  for (icalcomponent* child : others) icalcomponent_add_component(result.get(), child);
  return result;
}

// One content line of a file: its bytes as written (folds included) and unfolded.
struct ContentLine {
  std::string raw;
  std::string unfolded;
};

std::vector<ContentLine> contentLines(const std::string& text) {
  std::vector<ContentLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    ContentLine line;
    size_t end = at;
    // A line break followed by a space or tab continues the line.
    while (true) {
      size_t lf = text.find('\n', end);
      if (lf == std::string::npos) {
        end = text.size();
        break;
      }
      end = lf + 1;
      if (end >= text.size() || (text[end] != ' ' && text[end] != '\t')) break;
    }
    line.raw = text.substr(at, end - at);
    while (!line.raw.empty() && (line.raw.back() == '\n' || line.raw.back() == '\r'))
      line.raw.pop_back();
    for (size_t i = 0; i < line.raw.size(); ++i) {
      if (line.raw[i] == '\r' && i + 1 < line.raw.size() && line.raw[i + 1] == '\n') continue;
      if (line.raw[i] == '\n' && i + 1 < line.raw.size() &&
          (line.raw[i + 1] == ' ' || line.raw[i + 1] == '\t')) {
        ++i;
        continue;
      }
      line.unfolded += line.raw[i];
    }
    if (!line.unfolded.empty()) lines.push_back(std::move(line));
    at = end;
  }
  return lines;
}

// How libical writes the property of one unfolded line; empty for lines that are not one.
std::string libicalForm(const std::string& line) {
  if (line.rfind("BEGIN:", 0) == 0 || line.rfind("END:", 0) == 0) return {};
  icalproperty* property = icalproperty_new_from_string(line.c_str());
  if (!property && (line.rfind("RRULE:", 0) == 0 || line.rfind("RRULE;", 0) == 0)) {
    // A rule libical cannot read comes back as the note its parser leaves in its place. Only
    // an RRULE: a line whose name merely begins so ("RRULE|") is a note of another kind, and
    // taken for the rule it would put its own bytes where the rule's belong.
    const std::string note = std::string(UNREADABLE_RULE) + line.substr(line.find(':') + 1);
    property = icalproperty_vanew_xlicerror(
        note.c_str(), icalparameter_new_xlicerrortype(ICAL_XLICERRORTYPE_VALUEPARSEERROR), nullptr);
  }
  if (!property) return {};
  char* text = icalproperty_as_ical_string_r(property);
  icalproperty_free(property);
  if (!text) return {};
  auto lines = contentLines(text);
  free(text);
  return lines.size() == 1 ? lines[0].unfolded : std::string();
}

// `produced` with every property that libical wrote exactly as it reads one of `original`
// put back in the bytes `original` has for it, so what a save did not change stays as the
// user's programs wrote it (parameter quoting, rule part order, line folding).
std::string withOriginalLines(const std::string& original, const std::string& produced) {
  std::map<std::string, std::deque<std::string>> originals;
  for (auto& line : contentLines(original)) {
    std::string form = libicalForm(line.unfolded);
    if (!form.empty()) originals[form].push_back(std::move(line.raw));
  }
  std::string result;
  for (const auto& line : contentLines(produced)) {
    auto found = originals.find(line.unfolded);
    if (found != originals.end() && !found->second.empty()) {
      result += found->second.front();
      found->second.pop_front();
    } else {
      result += line.raw;
    }
    result += "\r\n";
  }
  return result;
}

// The text of `root` (with the unchanged lines of `original`, when there is one), refused
// unless the store reads it back as an item with an event: a save never installs a file that
// listings would skip.
std::string checkedText(ComponentPtr root, const std::string* original = nullptr) {
  std::string text = serialize(withTimeZones(std::move(root)).get());
  if (original) text = withOriginalLines(*original, text);
  auto back = parseItem(text, Diagnostics::quiet);
  if (!back || !back->hasEvent) throw StoreError("the saved item would not read back");
  return text;
}

}  // namespace

std::string newItemText(const Event& event, const std::string& uid) {
  ComponentPtr root{icalcomponent_new(ICAL_VCALENDAR_COMPONENT)};
  icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(root.get(), icalproperty_new_prodid(PRODUCT_ID));
  icalcomponent* master = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_component(root.get(), master);
  icalcomponent_add_property(master, icalproperty_new_uid(uid.c_str()));
  ZoneResolver zones(root.get());
  applyEvent(root.get(), master, event, nullptr, zones);
  return checkedText(std::move(root));
}

std::string updatedItemText(const std::string& text, const Event& event) {
  ComponentPtr root = parseCalendar(text);
  auto parsed = parseItem(text, Diagnostics::quiet);
  if (!parsed || !parsed->master) throw StoreError("the item file cannot be parsed");
  if (!parsed->otherUids.empty())
    throw StoreError("the item file holds several events; it is not changed for one of them");
  ZoneResolver zones(root.get());
  if (!applyEvent(root.get(), masterOf(root.get(), parsed->uid), event, &*parsed->master, zones))
    return text;
  return checkedText(std::move(root), &text);
}

std::string textWithExclusions(const std::string& text,
                               const std::vector<date::sys_seconds>& occurrences) {
  ComponentPtr root = parseCalendar(text);
  auto parsed = parseItem(text, Diagnostics::quiet);
  if (!parsed || !parsed->master) throw StoreError("the item file cannot be parsed");
  if (!parsed->otherUids.empty())
    throw StoreError("the item file holds several events; it is not changed for one of them");
  icalcomponent* master = masterOf(root.get(), parsed->uid);
  const IcsTime& start = parsed->master->start;
  ZoneResolver zones(root.get());

  std::set<date::sys_seconds> excluded;
  for (const auto& exdate : parsed->master->exdates) excluded.insert(instantOf(exdate));
  for (auto occurrence : occurrences) {
    if (!excluded.insert(occurrence).second) continue;
    IcsTime time = timeLike(start, occurrence);
    icalcomponent_add_property(master, timeProperty(icalproperty_new_exdate(icalValue(time)), time));
  }

  // Drop the overrides of excluded occurrences.
  std::vector<icalcomponent*> dropped;
  for (icalcomponent* event : overridesOf(root.get(), master)) {
    icalproperty* id = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
    auto idTime = timeOfProperty(id, icalproperty_get_recurrenceid(id), zones);
    if (!idTime) continue;
    // Every version of the occurrence's override goes.
    auto instant = instantOf(alignedToSeries(*idTime, start));
    for (auto occurrence : occurrences)
      if (occurrence == instant) {
        dropped.push_back(event);
        break;
      }
  }
  for (icalcomponent* event : dropped) {
    icalcomponent_remove_component(root.get(), event);
    icalcomponent_free(event);
  }
  return checkedText(std::move(root), &text);
}

}  // namespace eventkit::ical
