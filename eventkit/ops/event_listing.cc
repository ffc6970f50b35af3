#include "helper_error.h"
#include "iso_date.h"
#include "json_member.h"
#include "ops_internal.h"

namespace eventkit {

namespace {

json textOrNull(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

std::string statusName(int status) {
  switch (status) {
    case 1: return "confirmed";
    case 2: return "tentative";
    case 3: return "canceled";
    default: return "none";
  }
}

// Identifiers and the title fall back to "", everything else to null: hosts rely on
// exactly this split.
json eventRecord(const Event& event) {
  return {
      {"calendarId", event.calendarIdentifier.value_or("")},
      {"eventIdentifier", event.eventIdentifier.value_or("")},
      {"calendarItemIdentifier", event.calendarItemIdentifier},
      {"externalIdentifier", textOrNull(event.externalIdentifier)},
      {"occurrenceStartISO",
       isoString(event.occurrenceDate ? event.occurrenceDate : event.startDate)},
      {"startISO", isoString(event.startDate)},
      {"endISO", isoString(event.endDate)},
      {"isAllDay", event.isAllDay},
      {"timeZone", textOrNull(event.timeZone)},
      {"title", event.title.value_or("")},
      {"location", textOrNull(event.location)},
      {"notes", textOrNull(event.notes)},
      {"status", statusName(event.status)},
      {"isRecurring", event.hasRecurrenceRules()},
  };
}

json identifiers(const Event& event) {
  return {
      {"calendarItemIdentifier", event.calendarItemIdentifier},
      {"externalIdentifier", textOrNull(event.externalIdentifier)},
  };
}

json listEvents(CalendarStore& store, const json& params, const Clock& now) {
  Window window = readRange(params, now);
  requireFullAccess(store);
  std::vector<Calendar> selected = calendars(store, member(params, "calendarIds"));
  json records = json::array();
  if (selected.empty()) return records;  // an empty selection never means "all"
  std::vector<Event> events = store.eventsMatching(window.start, window.end, selected);
  records.get_ref<json::array_t&>().reserve(events.size());
  for (const Event& event : events) records.push_back(eventRecord(event));
  return records;
}

json listEvents(CalendarStore& store, const json& params) {
  return listEvents(store, params, wallClock);
}

}  // namespace eventkit
