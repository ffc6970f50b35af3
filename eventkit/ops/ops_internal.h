// The pieces of the request operations, declared for each other and for the unit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations.h"
#include "store.h"

namespace eventkit {

// The period a listing may cover around the present.
inline constexpr double PAST_DAYS = 90.0;
inline constexpr double FUTURE_DAYS = 365.0;
inline constexpr double RANGE_TOLERANCE = 300.0;  // seconds

using Clock = std::function<Instant()>;
Instant wallClock();

struct Window {
  Instant start;
  Instant end;
};

// The listing window of "startISO" / "endISO", trimmed to the served period. `now` is
// called once, after both dates are read.
Window readRange(const json& params, const Clock& now);

// Calendar listing.
json colorHex(const Calendar& calendar);
std::string sourceTypeName(const std::optional<Source>& source);
std::vector<Calendar> calendars(CalendarStore& store, const json* ids);

// Event listing.
std::string statusName(int status);
// The record of an event as a JSON value: what appendEventRecord writes, byte for byte,
// for the event's entry.
json eventRecord(const Event& event);
json identifiers(const Event& event);
std::vector<ListedEvent> listEventEntries(CalendarStore& store, const json& params,
                                          const Clock& now);
// The whole answer, read back from the written records.
json listEvents(CalendarStore& store, const json& params, const Clock& now);
// Appends `text` as a JSON string, as nlohmann::json writes it with invalid UTF-8 replaced.
void appendJsonString(std::string& out, std::string_view text);

// Request decoding.
std::optional<std::int64_t> integerValue(const json& value);
std::optional<RecurrenceRule> recurrenceRule(const json* value);
std::vector<Alarm> alarmList(const json* value);
void apply(const json& params, Event& event);

// Removes, without committing, the occurrences of item `itemId` in `calendar` that start
// at the instants of "exdatesISO".
void removeExcluded(CalendarStore& store, const json& params, const std::string& itemId,
                    const Calendar& calendar);

std::optional<Event> resolve(CalendarStore& store, const json& params);

}  // namespace eventkit
