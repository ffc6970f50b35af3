// The occurrences of one item over a window: its single event, its overrides and what its
// series schedules. Nothing is copied out of the item; an occurrence points at the VEVENT it
// comes from and carries its own times.
#pragma once

#include <date/tz.h>

#include <vector>

#include "ics_item.h"
#include "store.h"

namespace eventkit::ical {

struct Occurrence {
  const VEventData* data;  // the master, or the override that replaced this occurrence
  date::sys_seconds start;
  date::sys_seconds end;
  date::sys_seconds slot;  // where the series scheduled it (an override's RECURRENCE-ID)
};

// The occurrence starts of one series over a span, kept for the windows that follow: a host
// lists the same days again and again. Belongs to one VEventData; a changed series needs a
// new one.
class SeriesExpansion {
 public:
  // The sorted starts of `master` covering at least [from, to), expanded again only when
  // the span kept does not cover it.
  const std::vector<date::sys_seconds>& covering(const VEventData& master, date::sys_seconds from,
                                                 date::sys_seconds to);

 private:
  bool expanded_ = false;
  date::sys_seconds from_{};
  date::sys_seconds to_{};
  std::vector<date::sys_seconds> starts_;
};

// Which occurrences a window takes: those whose time meets it (an occurrence of no length
// at the window start counts), or those the series scheduled in it, wherever they moved.
enum class WindowMatch { overlapping, scheduled };

// Appends the occurrences of `item` that the window [start, end) takes, in no particular
// order. `expansion` is the item's own, kept between calls.
void appendOccurrences(const ParsedItem& item, Instant start, Instant end, WindowMatch match,
                       SeriesExpansion& expansion, std::vector<Occurrence>& out);

}  // namespace eventkit::ical
