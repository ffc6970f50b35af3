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

// The stretch of time the occurrences of an item can touch, where they take place and where
// their series scheduled them, with a margin: a window that does not meet it takes nothing
// from the item under either WindowMatch. Lets a store keep items it has not decoded, and
// decode only those a window may take. Generous, never short; empty for an item with no
// event.
struct Reach {
  date::sys_seconds first = date::sys_seconds::max();
  date::sys_seconds last = date::sys_seconds::min();  // max(): a series without end

  bool meets(Instant start, Instant end) const;
  bool operator==(const Reach&) const = default;
};
Reach reachOf(const ParsedItem& item);

// Appends the occurrences of `item` that the window [start, end) takes, in no particular
// order. `expansion` is the item's own, kept between calls.
void appendOccurrences(const ParsedItem& item, Instant start, Instant end, WindowMatch match,
                       SeriesExpansion& expansion, std::vector<Occurrence>& out);

}  // namespace eventkit::ical
