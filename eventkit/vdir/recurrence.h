// Expansion of a recurring series into occurrence starts, in the series' own zone.
#pragma once

#include <date/tz.h>

#include <optional>
#include <string>
#include <vector>

#include "ics_item.h"
#include "store.h"

namespace eventkit::vdir {

// Occurrence starts of a master from its first one up to `horizon` (exclusive).
struct SeriesCache {
  std::vector<date::sys_seconds> starts;  // sorted, EXDATEs applied
  date::sys_seconds horizon{};
  bool complete = false;  // every rule ended before the horizon
  bool valid = false;
};

// Makes `cache` hold every occurrence start of `master` before `horizon`.
void expandSeries(const VEventData& master, date::sys_seconds horizon, SeriesCache& cache);

// An RRULE value as a RecurrenceRule; none for frequencies the Event type cannot express.
std::optional<RecurrenceRule> ruleFromText(const std::string& rrule, const IcsTime& start);

// The RRULE value of `rule` for a series that starts as `start` does. Throws StoreError for
// values iCalendar cannot express.
std::string ruleText(const RecurrenceRule& rule, const IcsTime& start);

}  // namespace eventkit::vdir
