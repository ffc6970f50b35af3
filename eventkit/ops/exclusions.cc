#include <chrono>

#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "protocol/iso_date.h"
#include "protocol/json_member.h"

namespace eventkit {

namespace {

constexpr auto searchMargin = std::chrono::seconds(60);
constexpr auto matchTolerance = std::chrono::seconds(1);

// A malformed list is ignored as a whole rather than rejected.
bool isTextList(const json* value) {
  if (!value || !value->is_array() || value->empty()) return false;
  for (const json& element : *value)
    if (!element.is_string()) return false;
  return true;
}

}  // namespace

void removeExcluded(CalendarStore& store, const json& params, const std::string& itemId,
                    const Calendar& calendar) {
  const json* dates = member(params, "exdatesISO");
  if (!isTextList(dates)) return;
  const std::vector<Calendar> scope{calendar};
  for (const json& text : *dates) {
    Instant excluded = parseDate(&text);
    // By scheduled slot: an occurrence moved elsewhere is still named by its original start.
    for (const Event& entry :
         store.occurrencesScheduled(excluded - searchMargin, excluded + searchMargin, scope)) {
      if (entry.calendarItemIdentifier != itemId) continue;
      auto start = entry.occurrenceDate ? entry.occurrenceDate : entry.startDate;
      if (!start) continue;
      auto distance = *start > excluded ? *start - excluded : excluded - *start;
      if (distance < matchTolerance) store.removeEvent(entry, Span::thisEvent, false);
    }
  }
}

}  // namespace eventkit
