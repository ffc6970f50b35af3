// How far a series may reach, found from its rules alone.
#pragma once

#include <date/date.h>

#include <optional>

#include "ics_item.h"

namespace eventkit::ical {

// A start no occurrence of `master` comes after: never earlier than the latest start its
// rules and dates give (an UNTIL counts as a start), often later. None when a rule has
// neither COUNT nor UNTIL, or the bound lies beyond what a time can hold. A COUNT rule is
// bounded by COUNT times the longest time its rule can take from one occurrence to the next,
// so a series of millions of occurrences costs no more than one of ten: it is never stepped.
std::optional<date::sys_seconds> latestStartBound(const VEventData& master);

}  // namespace eventkit::ical
