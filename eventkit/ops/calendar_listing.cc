/*
 * Turns the store's calendars into JSON records and narrows them to those a request names. Listing
 * checks access first, looks up the default calendar once, then builds one record per calendar in
 * store order. Selection by identifier makes no access check itself, so its caller must.
 */
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "ops_internal.h"
#include "protocol/helper_error.h"

namespace eventkit {

namespace {

// One sRGB component as two hex digits: clamped to [0, 1], scaled to 255, halves away
// from zero.
void appendComponent(std::string& out, double c) {
  // For example, 0.5 gives 127.5, which rounds to 128 and is written as "80"; -0.2 gives "00" and
  // 1.7 gives "FF".
  long value = c <= 0 ? 0 : std::lround(std::min(c, 1.0) * 255.0);
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(value));
  out += digits;
}

json calendarRecord(const Calendar& calendar, const std::optional<std::string>& defaultId) {
  return {
      {"id", calendar.calendarIdentifier},
      {"title", calendar.title},
      {"colorHex", colorHex(calendar)},
      {"sourceTitle", calendar.source ? calendar.source->title : std::string()},
      {"sourceType", sourceTypeName(calendar.source)},
      {"writable", calendar.allowsContentModifications},
      {"isDefaultForNew", defaultId && *defaultId == calendar.calendarIdentifier},
  };
}

}  // namespace

// The store keeps colours as sRGB components already, so no conversion is needed.
json colorHex(const Calendar& calendar) {
  // Fewer than three components yield JSON null rather than a partial colour; components past the
  // third are ignored.
  if (!calendar.color || calendar.color->size() < 3) return nullptr;
  std::string hex = "#";
  for (size_t i = 0; i < 3; ++i) appendComponent(hex, (*calendar.color)[i]);
  return hex;
}

std::string sourceTypeName(const std::optional<Source>& source) {
  if (!source) return "unknown";
  switch (source->sourceType) {
    case 0: return "local";
    case 1: return "exchange";
    case 2: return "calDAV";
    case 3: return "mobileMe";
    case 4: return "subscribed";
    case 5: return "birthdays";
    default: return "unknown";
  }
}

json listCalendars(CalendarStore& store) {
  requireFullAccess(store);
  // Stays empty when the store has no default, and then every record gets isDefaultForNew false.
  std::optional<std::string> defaultId;
  if (auto found = store.defaultCalendarForNewEvents()) defaultId = found->calendarIdentifier;
  json records = json::array();
  for (const Calendar& calendar : store.calendars())
    records.push_back(calendarRecord(calendar, defaultId));
  return records;
}

// The result follows store order, not request order. Repeated identifiers select a calendar once,
// unknown ones are skipped, and an empty array selects nothing; a single non-string element
// rejects the whole list.
std::vector<Calendar> calendars(CalendarStore& store, const json* ids) {
  if (!ids || !ids->is_array()) throw HelperError("bad_params");
  std::unordered_set<std::string> wanted;
  for (const json& id : *ids) {
    if (!id.is_string()) throw HelperError("bad_params");
    wanted.insert(id.get<std::string>());
  }
  std::vector<Calendar> kept;
  for (Calendar& calendar : store.calendars())
    if (wanted.count(calendar.calendarIdentifier)) kept.push_back(std::move(calendar));
  return kept;
}

}  // namespace eventkit
