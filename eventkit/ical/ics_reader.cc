#include <libical/ical.h>

#include <algorithm>
#include <memory>

#include "ics_item.h"
#include "recurrence.h"
#include "zones.h"

namespace eventkit::ical {
namespace {

using std::chrono::seconds;

struct ComponentFree {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

std::optional<std::string> textOf(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

}  // namespace

bool sameZone(const IcsTime& a, const IcsTime& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != IcsTime::Kind::zoned) return true;
  if (a.zone || b.zone) return a.zone == b.zone;
  return a.embedded && b.embedded && a.tzid == b.tzid;
}

std::string reportedZoneName(const IcsTime& time) {
  if (time.kind == IcsTime::Kind::utc) return "UTC";
  if (time.zone) return time.zone->name();
  return time.tzid;
}

bool ZoneResolver::place(const std::string& tzid, IcsTime& time) {
  if (tzid.empty()) return false;
  time.tzid = tzid;
  if (const date::time_zone* zone = findSystemZone(tzid)) {
    time.kind = IcsTime::Kind::zoned;
    time.zone = zone;
    return true;
  }
  auto known = embedded_.find(tzid);
  if (known == embedded_.end()) {
    std::shared_ptr<const EmbeddedZone> found;
    for (icalcomponent* c = icalcomponent_get_first_component(root_, ICAL_VTIMEZONE_COMPONENT); c;
         c = icalcomponent_get_next_component(root_, ICAL_VTIMEZONE_COMPONENT)) {
      icalproperty* id = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
      const char* name = id ? icalproperty_get_tzid(id) : nullptr;
      if (name && tzid == name) {
        found = EmbeddedZone::fromComponent(c);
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

std::optional<IcsTime> timeOfProperty(icalproperty* property, icaltimetype value,
                                      ZoneResolver& zones) {
  if (icaltime_is_null_time(value)) return std::nullopt;
  date::year_month_day day{date::year{value.year}, date::month{static_cast<unsigned>(value.month)},
                           date::day{static_cast<unsigned>(value.day)}};
  if (!day.ok()) return std::nullopt;
  IcsTime time;
  time.wall = date::local_days{day};
  if (value.is_date) {
    time.kind = IcsTime::Kind::date;
    return time;
  }
  if (value.hour < 0 || value.hour > 23 || value.minute < 0 || value.minute > 59 ||
      value.second < 0 || value.second > 60)
    return std::nullopt;
  time.wall += std::chrono::hours{value.hour} + std::chrono::minutes{value.minute} +
               seconds{value.second};
  if (icaltime_is_utc(value)) {
    time.kind = IcsTime::Kind::utc;
    return time;
  }
  icalparameter* tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  const char* name = tzid ? icalparameter_get_tzid(tzid) : nullptr;
  if (name && zones.place(name, time)) return time;
  // No TZID, or one nothing defines: floating time.
  time.kind = IcsTime::Kind::floating;
  time.tzid.clear();
  return time;
}

namespace {

seconds durationOf(icaldurationtype duration) {
  return seconds{icaldurationtype_as_int(duration)};
}

NominalDuration nominalOf(icaldurationtype duration) {
  NominalDuration result;
  result.days = date::days{static_cast<int>(duration.weeks) * 7 + static_cast<int>(duration.days)};
  result.exact = std::chrono::hours{duration.hours} + std::chrono::minutes{duration.minutes} +
                 seconds{duration.seconds};
  if (duration.is_neg) {
    result.days = -result.days;
    result.exact = -result.exact;
  }
  return result;
}

std::optional<VEventData> readEvent(icalcomponent* event, ZoneResolver& zones) {
  VEventData data;
  icalproperty* start = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  if (!start) return std::nullopt;
  auto startTime = timeOfProperty(start, icalproperty_get_dtstart(start), zones);
  if (!startTime) return std::nullopt;
  data.start = *startTime;

  if (icalproperty* end = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
    data.end = timeOfProperty(end, icalproperty_get_dtend(end), zones);
    if (!data.end) return std::nullopt;
  } else if (icalproperty* duration =
                 icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    data.duration = nominalOf(icalproperty_get_duration(duration));
  }
  if (icalproperty* id = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY)) {
    data.recurrenceId = timeOfProperty(id, icalproperty_get_recurrenceid(id), zones);
    if (!data.recurrenceId) return std::nullopt;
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
    char* text = icalproperty_get_value_as_string_r(p);
    if (!text) continue;
    std::string rule = text;
    free(text);
    data.rrules.push_back(rule);
    if (auto converted = ruleFromText(rule, data.start)) data.rules.push_back(*converted);
  }
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    if (auto time = timeOfProperty(p, icalproperty_get_exdate(p), zones)) data.exdates.push_back(*time);
  }
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype value = icalproperty_get_rdate(p);
    icaltimetype time = icaltime_is_null_time(value.time) ? value.period.start : value.time;
    if (auto parsed = timeOfProperty(p, time, zones)) data.rdates.push_back(*parsed);
  }

  for (icalcomponent* alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT);
       alarm; alarm = icalcomponent_get_next_component(event, ICAL_VALARM_COMPONENT)) {
    icalproperty* trigger = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY);
    if (!trigger) continue;
    icaltriggertype value = icalproperty_get_trigger(trigger);
    IcsAlarm entry;
    if (!icaltime_is_null_time(value.time)) {
      auto when = timeOfProperty(trigger, value.time, zones);
      if (!when) continue;
      entry.alarm.absoluteDate = instantOf(*when);
    } else {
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
      if (time.embedded) return time.embedded->toSys(time.wall);
      return localToSys(time.zone, time.wall);
    case IcsTime::Kind::date:
    case IcsTime::Kind::floating:
      break;
  }
  return localToSys(processZone(), time.wall);
}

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
    if (end && end->kind == IcsTime::Kind::date)
      days = date::floor<date::days>(end->wall) - date::floor<date::days>(start.wall);
    else if (duration)
      days = duration->days + date::floor<date::days>(duration->exact);
    if (days < date::days{0}) days = date::days{0};
    auto firstDay = date::floor<date::days>(processZone()->to_local(occurrence));
    return localToSys(processZone(), date::local_seconds{firstDay + days});
  }
  date::sys_seconds result = occurrence;
  if (end) {
    result = occurrence + (instantOf(*end) - instantOf(start));
  } else if (duration) {
    // Days step in the event's wall-clock time, so P1D ends at the same time next day.
    IcsTime shifted = start;
    shifted.wall = wallOf(start, occurrence) + duration->days;
    result = (duration->days == date::days{0} ? occurrence : instantOf(shifted)) + duration->exact;
  }
  return result < occurrence ? occurrence : result;
}

std::vector<Alarm> reportedAlarms(const VEventData& data, date::sys_seconds start,
                                  date::sys_seconds end) {
  std::vector<Alarm> alarms;
  for (const auto& alarm : data.alarms) {
    Alarm reported = alarm.alarm;
    if (alarm.relatedToEnd && reported.relativeOffset)
      *reported.relativeOffset += static_cast<double>((end - start).count());
    alarms.push_back(reported);
  }
  return alarms;
}

std::optional<ParsedItem> parseItem(const std::string& text) {
  ComponentPtr root{icalparser_parse_string(text.c_str())};
  if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return std::nullopt;

  ParsedItem item;
  ZoneResolver zones(root.get());
  for (icalcomponent* event = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
       event; event = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
    icalproperty* uid = icalcomponent_get_first_property(event, ICAL_UID_PROPERTY);
    const char* uidText = uid ? icalproperty_get_uid(uid) : nullptr;
    if (!uidText || !*uidText) return std::nullopt;
    if (item.uid.empty()) item.uid = uidText;
    ParsedItem* owner = &item;
    if (item.uid != uidText) {
      auto other = std::find_if(item.otherUids.begin(), item.otherUids.end(),
                                [&](const ParsedItem& o) { return o.uid == uidText; });
      if (other == item.otherUids.end()) {
        item.otherUids.emplace_back();
        item.otherUids.back().uid = uidText;
        item.otherUids.back().hasEvent = true;
        other = item.otherUids.end() - 1;
      }
      owner = &*other;
    }
    auto data = readEvent(event, zones);
    if (!data) return std::nullopt;
    if (data->recurrenceId) {
      owner->overrides.push_back(std::move(*data));
    } else if (!owner->master) {
      owner->master = std::move(*data);
    }
  }
  if (!item.uid.empty()) {
    item.hasEvent = true;
    return item;
  }
  // No event: a to-do or journal is still an item of the calendar.
  for (icalcomponent_kind kind : {ICAL_VTODO_COMPONENT, ICAL_VJOURNAL_COMPONENT}) {
    icalcomponent* other = icalcomponent_get_first_component(root.get(), kind);
    if (!other) continue;
    icalproperty* uid = icalcomponent_get_first_property(other, ICAL_UID_PROPERTY);
    if (!uid || !icalproperty_get_uid(uid)) return std::nullopt;
    item.uid = icalproperty_get_uid(uid);
    return item;
  }
  return std::nullopt;
}

}  // namespace eventkit::ical
