#include <date/tz.h>

#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "protocol/iso_date.h"
#include "protocol/json_member.h"

namespace eventkit {

namespace {

bool zoneExists(const std::string& name) {
  try {
    date::locate_zone(name);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

// An update replaces every field but notes and alarms, which change only when the request
// carries them. The steps run in a fixed order, so the first bad field decides the code.
void apply(const json& params, Event& event) {
  const json* title = member(params, "title");
  event.title = title && title->is_string() ? title->get<std::string>() : std::string();

  const json* allDay = member(params, "isAllDay");
  event.isAllDay = allDay && allDay->is_boolean() && allDay->get<bool>();

  event.startDate = parseDate(member(params, "startISO"));
  event.endDate = parseDate(member(params, "endISO"));

  // An all-day event floats; its zone text is not even looked at. The zone the event already
  // has is accepted even when the system database does not know it (a zone that only the
  // calendar file defines, as the listing reported it).
  const json* zone = member(params, "timeZone");
  std::optional<std::string> previousZone = std::move(event.timeZone);
  event.timeZone.reset();
  if (zone && zone->is_string() && !event.isAllDay) {
    const std::string& name = zone->get_ref<const std::string&>();
    if (name != previousZone && !zoneExists(name)) throw HelperError("bad_time_zone");
    event.timeZone = name;
  }

  event.recurrenceRules.clear();
  if (auto rule = recurrenceRule(member(params, "recurrence")))
    event.recurrenceRules.push_back(std::move(*rule));

  const json* notes = member(params, "notes");
  if (notes && notes->is_string()) {
    if (notes->get_ref<const std::string&>().empty())
      event.notes.reset();
    else
      event.notes = notes->get<std::string>();
  }

  if (const json* alarms = member(params, "alarms")) event.alarms = alarmList(alarms);
}

}  // namespace eventkit
