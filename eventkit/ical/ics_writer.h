// Writing events into item files: the fields an Event carries, exclusions, time zones.
#pragma once

#include <date/tz.h>

#include <string>
#include <vector>

#include "store.h"

namespace eventkit::ical {

// A new item file holding `event` under `uid`. Throws StoreError for what iCalendar cannot say.
std::string newItemText(const Event& event, const std::string& uid);

// `text` with the master's title, all-day flag, start, end, time zone, rules, notes and alarms
// replaced by those of `event`; everything else is kept. Throws StoreError.
std::string updatedItemText(const std::string& text, const Event& event);

// `text` with an EXDATE for each of `occurrences` and their overrides dropped. Throws StoreError.
std::string textWithExclusions(const std::string& text,
                               const std::vector<date::sys_seconds>& occurrences);

}  // namespace eventkit::ical
