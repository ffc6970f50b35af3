/*
 * Turns an Event into iCalendar text in three ways: as a new item, as a change to a stored item's
 * text, or by excluding occurrences from a stored series. Each way builds or parses a libical
 * tree, edits its master VEVENT in place, rebuilds the tree in withTimeZones and serializes it.
 * The time zone step has to come after the edits, because it collects the TZIDs those edits leave
 * behind. What the edits do not touch, such as unrelated properties and other overrides, is
 * carried through from the parsed text. Input that cannot be written raises StoreError, and the
 * tree is then freed by its owning pointer.
 */
#include "ics_writer.h"

#include <libical/ical.h>

#include <cmath>
#include <climits>
#include <memory>
#include <set>

#include "ics_item.h"
#include "recurrence.h"
#include "zones.h"

namespace eventkit::vdir {
namespace {

using std::chrono::seconds;

// Written into new items only; an updated item keeps the PRODID it was stored with, since
// withTimeZones copies the calendar's properties.
constexpr const char* PRODUCT_ID = "-//QuillBeam//eventkit vdir store//EN";

// Freeing a component frees everything inside it, so a ComponentPtr may hold only a component
// without a parent. One that is handed to a parent must be released first.
struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

ComponentPtr parseCalendar(const std::string& text) {
  ComponentPtr root{icalparser_parse_string(text.c_str())};
  // Text with several top-level components comes back from libical wrapped in a root of another
  // kind, so it is refused here as well.
  if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT)
    throw StoreError("the item file cannot be parsed");
  return root;
}

std::string serialize(icalcomponent* root) {
  char* text = icalcomponent_as_ical_string_r(root);
  if (!text) throw StoreError("cannot serialize the item");
  std::string result = text;
  // The _r call returns a buffer that belongs to the caller, so it is freed once copied.
  free(text);
  return result;
}

// The master is the first VEVENT without a RECURRENCE-ID; those with one override a single
// occurrence. The pointer is borrowed from root and is valid only as long as root is.
icalcomponent* masterOf(icalcomponent* root) {
  for (icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); event;
       event = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
    if (!icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY)) return event;
  throw StoreError("the item holds no event to change");
}

void removeAll(icalcomponent* component, icalproperty_kind kind) {
  // Asks for the first match again each time, because removing a property disturbs an iteration in
  // progress. Removal only detaches the property, so it must be freed as well.
  while (icalproperty* p = icalcomponent_get_first_property(component, kind)) {
    icalcomponent_remove_property(component, p);
    icalproperty_free(p);
  }
}

// Splits the wall time into calendar fields: 2024-03-05 14:30:00 gives 20240305T143000. Zoned and
// floating times come out alike here; timeProperty adds the TZID that tells them apart.
icaltimetype icalValue(const IcsTime& time) {
  auto day = date::floor<date::days>(time.wall);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> clock{time.wall - day};
  icaltimetype value = icaltime_null_time();
  value.year = static_cast<int>(ymd.year());
  value.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  value.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  if (time.kind == IcsTime::Kind::date) {
    value.is_date = 1;
    return value;
  }
  value.hour = static_cast<int>(clock.hours().count());
  value.minute = static_cast<int>(clock.minutes().count());
  value.second = static_cast<int>(clock.seconds().count());
  // The UTC zone is what makes libical write the trailing Z.
  if (time.kind == IcsTime::Kind::utc) value.zone = icaltimezone_get_utc_timezone();
  return value;
}

// A date-time property in the form `time` has; zoned values carry the plain IANA TZID.
icalproperty* timeProperty(icalproperty* property, const IcsTime& time) {
  if (time.kind == IcsTime::Kind::zoned)
    icalproperty_add_parameter(property, icalparameter_new_tzid(time.zone->name().c_str()));
  // DATE-TIME is the default type of these properties, so a plain date has to be declared.
  if (time.kind == IcsTime::Kind::date)
    icalproperty_add_parameter(property, icalparameter_new_value(ICAL_VALUE_DATE));
  return property;
}

// Expresses an instant in the kind and zone of another time. Exclusions need this, since an EXDATE
// has to take the same form as the DTSTART of its series; for all-day series the clock part is cut
// off.
IcsTime timeLike(const IcsTime& like, date::sys_seconds instant) {
  IcsTime time = like;
  time.wall = wallOf(like, instant);
  if (like.kind == IcsTime::Kind::date) time.wall = date::floor<date::days>(time.wall);
  return time;
}

date::sys_seconds nowSeconds() {
  return date::floor<seconds>(std::chrono::system_clock::now());
}

// The start and end an event is written with.
std::pair<IcsTime, IcsTime> timesOf(const Event& event) {
  if (!event.startDate || !event.endDate) throw StoreError("the event needs a start and an end");
  // Equal start and end are accepted; an all-day event is then widened to one day below.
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
    // An end inside a day includes that day: 10 May 23:59:59 becomes the exclusive end 11 May,
    // while 11 May 00:00 is already exclusive and stays.
    if (date::local_seconds{lastDay} != endLocal) lastDay += date::days{1};
    // With start and end both at 10 May 00:00, the end is still 10 May at this point and is moved
    // to 11 May.
    if (lastDay < firstDay + date::days{1}) lastDay = firstDay + date::days{1};
    startTime.kind = endTime.kind = IcsTime::Kind::date;
    startTime.wall = date::local_seconds{firstDay};
    endTime.wall = date::local_seconds{lastDay};
    return {startTime, endTime};
  }
  if (!event.timeZone) {
    startTime.kind = IcsTime::Kind::floating;
  } else if (*event.timeZone == "UTC") {
    startTime.kind = IcsTime::Kind::utc;
  } else {
    startTime.kind = IcsTime::Kind::zoned;
    startTime.zone = findSystemZone(*event.timeZone);
    if (!startTime.zone) throw StoreError("unknown time zone " + *event.timeZone);
  }
  // Copies kind and zone before either wall time is set. Each end is then converted on its own, so
  // an event that spans a clock change gets the right wall time at both ends.
  endTime = startTime;
  startTime.wall = wallOf(startTime, start);
  endTime.wall = wallOf(endTime, end);
  return {startTime, endTime};
}

// The caller owns the result and has to attach it to a parent. Every check runs before the
// component is allocated, so a throw leaves nothing to free.
icalcomponent* alarmComponent(const Alarm& alarm, const std::string& description) {
  icaltriggertype trigger;
  // Both halves start out null and exactly one is filled in; libical writes the duration when the
  // time is null.
  trigger.time = icaltime_null_time();
  trigger.duration = icaldurationtype_null_duration();
  if (alarm.absoluteDate && !alarm.relativeOffset) {
    auto when = date::floor<seconds>(*alarm.absoluteDate);
    trigger.time = icaltime_from_timet_with_zone(static_cast<time_t>(when.time_since_epoch().count()),
                                                 0, icaltimezone_get_utc_timezone());
  } else if (alarm.relativeOffset && !alarm.absoluteDate) {
    double offset = std::round(*alarm.relativeOffset);
    // Checked before the cast, because converting a double that an int cannot hold is undefined.
    // An offset of -900.4 has been rounded to -900 by now, which is 15 minutes before the start.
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
  // A TRIGGER is a duration unless declared otherwise, so an absolute date needs its type spelled
  // out.
  if (alarm.absoluteDate)
    icalproperty_add_parameter(property, icalparameter_new_value(ICAL_VALUE_DATETIME));
  icalcomponent_add_property(component, property);
  return component;
}

// Writes the fields an Event carries onto the master VEVENT.
void applyEvent(icalcomponent* master, const Event& event) {
  // Times and rule texts are worked out before the first removal, so an event refused by either
  // leaves the master untouched.
  auto [start, end] = timesOf(event);
  std::vector<std::string> rules;
  for (const auto& rule : event.recurrenceRules) rules.push_back(ruleText(rule, start));

  removeAll(master, ICAL_DTSTART_PROPERTY);
  removeAll(master, ICAL_DTEND_PROPERTY);
  // A VEVENT may not hold both DTEND and DURATION, so a stored DURATION has to go when DTEND is
  // written.
  removeAll(master, ICAL_DURATION_PROPERTY);
  icalcomponent_add_property(master, timeProperty(icalproperty_new_dtstart(icalValue(start)), start));
  icalcomponent_add_property(master, timeProperty(icalproperty_new_dtend(icalValue(end)), end));

  removeAll(master, ICAL_SUMMARY_PROPERTY);
  // An event without a title ends up with no SUMMARY, as the old one is already removed; notes
  // work the same way.
  if (event.title) icalcomponent_add_property(master, icalproperty_new_summary(event.title->c_str()));
  removeAll(master, ICAL_DESCRIPTION_PROPERTY);
  if (event.notes)
    icalcomponent_add_property(master, icalproperty_new_description(event.notes->c_str()));

  removeAll(master, ICAL_RRULE_PROPERTY);
  for (const auto& text : rules) {
    icalrecurrencetype rule = icalrecurrencetype_from_string(text.c_str());
    // libical reports a rule it cannot parse through this frequency. The master is half changed by
    // now, but the throw discards the whole tree.
    if (rule.freq == ICAL_NO_RECURRENCE) throw StoreError("recurrence rule cannot be written");
    icalcomponent_add_property(master, icalproperty_new_rrule(rule));
  }

  // Stored alarms are replaced, not merged: an event without alarms leaves none.
  while (icalcomponent* alarm = icalcomponent_get_first_component(master, ICAL_VALARM_COMPONENT)) {
    icalcomponent_remove_component(master, alarm);
    icalcomponent_free(alarm);
  }
  // A DISPLAY alarm must have a DESCRIPTION, so a missing or empty title needs a substitute.
  const std::string description = event.title && !event.title->empty() ? *event.title : "Reminder";
  for (const auto& alarm : event.alarms)
    icalcomponent_add_component(master, alarmComponent(alarm, description));

  // Taken once, so that DTSTAMP and LAST-MODIFIED agree.
  auto now = icaltime_from_timet_with_zone(
      static_cast<time_t>(nowSeconds().time_since_epoch().count()), 0, icaltimezone_get_utc_timezone());
  removeAll(master, ICAL_DTSTAMP_PROPERTY);
  icalcomponent_add_property(master, icalproperty_new_dtstamp(now));
  removeAll(master, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(master, icalproperty_new_lastmodified(now));
  // Raises a stored SEQUENCE, for instance from 2 to 3. An item without one, such as a new item,
  // stays without.
  if (icalproperty* sequence = icalcomponent_get_first_property(master, ICAL_SEQUENCE_PROPERTY))
    icalproperty_set_sequence(sequence, icalproperty_get_sequence(sequence) + 1);
}

// Gathers the TZID parameters of a component and those nested in it, each name once. VTIMEZONE
// components are skipped, so a definition does not count as a use of itself.
void collectTzids(icalcomponent* component, std::set<std::string>& tzids) {
  for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY))
    if (icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
      if (const char* name = icalparameter_get_tzid(tzid)) tzids.insert(name);
  for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child;
       child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
    if (icalcomponent_isa(child) != ICAL_VTIMEZONE_COMPONENT) collectTzids(child, tzids);
}

// Starts one year before the master's DTSTART, but not before 1970: 2024 gives 2023, while 1965 or
// a missing DTSTART gives 1970.
int firstYearOf(icalcomponent* master) {
  icalproperty* start = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
  int year = start ? icalproperty_get_dtstart(start).year - 1 : 1970;
  return year < 1970 ? 1970 : year;
}

// Gives every TZID a VTIMEZONE: the system database's for plain IANA names (replacing what was
// there), the stored one for names the system does not know; unused ones are dropped. The
// result lists the time zones first.
ComponentPtr withTimeZones(ComponentPtr root) {
  std::set<std::string> used;
  collectTzids(root.get(), used);
  int fromYear = firstYearOf(masterOf(root.get()));

  // The properties are cloned because root still owns its own; the components are moved over
  // further down.
  ComponentPtr result{icalcomponent_new(ICAL_VCALENDAR_COMPONENT)};
  for (icalproperty* p = icalcomponent_get_first_property(root.get(), ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(root.get(), ICAL_ANY_PROPERTY))
    icalcomponent_add_property(result.get(), icalproperty_new_clone(p));

  std::set<std::string> provided;
  for (const auto& tzid : used) {
    const date::time_zone* zone = findSystemZone(tzid);
    // A lookup may yield a zone under another name than the one asked for. Its VTIMEZONE would not
    // match the TZID in use, so such a name relies on the stored definition.
    if (!zone || zone->name() != tzid) continue;
    ComponentPtr vtimezone{icalparser_parse_string(vtimezoneText(zone, fromYear).c_str())};
    if (!vtimezone) continue;
    icalcomponent_add_component(result.get(), vtimezone.release());
    provided.insert(tzid);
  }
  // A detached child has no owner until it is added to the result or freed, so each path through
  // the loop does one of the two.
  while (icalcomponent* child = icalcomponent_get_first_component(root.get(), ICAL_ANY_COMPONENT)) {
    icalcomponent_remove_component(root.get(), child);
    if (icalcomponent_isa(child) == ICAL_VTIMEZONE_COMPONENT) {
      icalproperty* tzid = icalcomponent_get_first_property(child, ICAL_TZID_PROPERTY);
      const char* name = tzid ? icalproperty_get_tzid(tzid) : nullptr;
      // Drops a stored definition that has no name, that nothing uses, or whose name is already
      // provided.
      if (!name || !used.count(name) || provided.count(name)) {
        icalcomponent_free(child);
        continue;
      }
      // Recorded so that a second stored definition of the same name is dropped.
      provided.insert(name);
    }
    icalcomponent_add_component(result.get(), child);
  }
  // Time zones before events, as most readers expect.
  std::vector<icalcomponent*> others;
  while (icalcomponent* child = icalcomponent_get_first_component(result.get(), ICAL_ANY_COMPONENT)) {
    icalcomponent_remove_component(result.get(), child);
    others.push_back(child);
  }
  // The first pass adds the time zones and the second everything else, keeping the order within
  // each group.
  for (int pass = 0; pass < 2; ++pass)
    for (icalcomponent* child : others)
      if ((icalcomponent_isa(child) == ICAL_VTIMEZONE_COMPONENT) == (pass == 0))
        icalcomponent_add_component(result.get(), child);
  return result;
}

}  // namespace

std::string newItemText(const Event& event, const std::string& uid) {
  ComponentPtr root{icalcomponent_new(ICAL_VCALENDAR_COMPONENT)};
  icalcomponent_add_property(root.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(root.get(), icalproperty_new_prodid(PRODUCT_ID));
  icalcomponent* master = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  // Attached before it is filled, so root frees it if applyEvent throws.
  icalcomponent_add_component(root.get(), master);
  icalcomponent_add_property(master, icalproperty_new_uid(uid.c_str()));
  applyEvent(master, event);
  return serialize(withTimeZones(std::move(root)).get());
}

// Only the master takes the event's fields; its UID and the overrides stay as stored. Throws when
// the text does not parse or holds no master.
std::string updatedItemText(const std::string& text, const Event& event) {
  ComponentPtr root = parseCalendar(text);
  applyEvent(masterOf(root.get()), event);
  return serialize(withTimeZones(std::move(root)).get());
}

std::string textWithExclusions(const std::string& text,
                               const std::vector<date::sys_seconds>& occurrences) {
  ComponentPtr root = parseCalendar(text);
  icalcomponent* master = masterOf(root.get());
  // The text is read a second time for its start and exclusions as IcsTime values, while the
  // libical tree is the one that gets edited.
  auto parsed = parseItem(text);
  if (!parsed || !parsed->master) throw StoreError("the item file cannot be parsed");
  const IcsTime& start = parsed->master->start;

  // Compared as instants, so an exclusion stored in another form still counts: 09:00 in Berlin in
  // winter equals 08:00 UTC.
  std::set<date::sys_seconds> excluded;
  for (const auto& exdate : parsed->master->exdates) excluded.insert(instantOf(exdate));
  for (auto occurrence : occurrences) {
    // Skips an occurrence that is already excluded or that the list repeats, so no EXDATE is
    // written twice.
    if (!excluded.insert(occurrence).second) continue;
    IcsTime time = timeLike(start, occurrence);
    icalcomponent_add_property(master, timeProperty(icalproperty_new_exdate(icalValue(time)), time));
  }

  // Drop the overrides of excluded occurrences.
  std::vector<icalcomponent*> dropped;
  for (icalcomponent* event = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
       event; event = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
    icalproperty* id = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
    // The master has no RECURRENCE-ID and so cannot be dropped.
    if (!id) continue;
    auto idTime = timeOfProperty(id, icalproperty_get_recurrenceid(id));
    if (!idTime) continue;
    // Matched against the occurrences passed in, not against the exclusions already stored.
    auto instant = instantOf(*idTime);
    for (auto occurrence : occurrences)
      if (occurrence == instant) dropped.push_back(event);
  }
  for (icalcomponent* event : dropped) {
    icalcomponent_remove_component(root.get(), event);
    icalcomponent_free(event);
  }
  return serialize(withTimeZones(std::move(root)).get());
}

}  // namespace eventkit::vdir
