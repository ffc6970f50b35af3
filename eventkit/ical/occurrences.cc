#include "occurrences.h"

#include <algorithm>
#include <numeric>

#include "recurrence.h"
#include "series_reach.h"

namespace eventkit::ical {

namespace {

using std::chrono::seconds;

// Series are expanded this far past the end of a window, for the windows that follow.
constexpr date::days kExpansionMargin{31};

Instant toInstant(date::sys_seconds time) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(time);
}

bool overlaps(Instant start, Instant end, Instant windowStart, Instant windowEnd) {
  return start < windowEnd && (end > windowStart || start >= windowStart);
}

// Added on both sides of a reach: the lengths of days across DST changes and of an UNTIL
// read in the series' zone make a few hours' difference at most.
constexpr date::days kReachMargin{2};

void widen(Reach& reach, date::sys_seconds from, date::sys_seconds to) {
  reach.first = std::min(reach.first, from);
  reach.last = std::max(reach.last, std::max(from, to));
}

// One VEVENT as written: where it takes place and, for an override, the slot it replaced.
void widenByEvent(Reach& reach, const VEventData& data) {
  const auto from = instantOf(data.start);
  widen(reach, from, data.endFor(from));
  if (data.recurrenceId) {
    const auto slot = instantOf(*data.recurrenceId);
    widen(reach, slot, slot);
  }
}

void widenByItem(Reach& reach, const ParsedItem& item) {
  if (item.master) {
    const VEventData& master = *item.master;
    widenByEvent(reach, master);
    if (master.isRecurring()) {
      for (size_t i = 0; i < master.rdates.size(); ++i) {
        const auto from = instantOf(master.rdates[i]);
        widen(reach, from, master.endFor(from));
        if (i < master.rdateEnds.size() && master.rdateEnds[i])
          widen(reach, from, instantOf(*master.rdateEnds[i]));
      }
      if (auto latest = latestStartBound(master))
        widen(reach, *latest, master.endFor(*latest));
      else
        reach.last = date::sys_seconds::max();
    }
  }
  for (const auto& override : item.overrides) {
    widenByEvent(reach, override);
    // The later instances this one changes move and stretch as it does.
    if (override.thisAndFuture) {
      const auto slot = instantOf(*override.recurrenceId), from = instantOf(override.start);
      const auto spread = (from > slot ? from - slot : slot - from) + (override.endFor(from) - from);
      reach.first -= spread;
      if (reach.last != date::sys_seconds::max()) reach.last += spread;
    }
  }
  for (const auto& other : item.otherUids) widenByItem(reach, other);
}

}  // namespace

bool Reach::meets(Instant start, Instant end) const {
  return first <= date::ceil<seconds>(end) && last >= date::floor<seconds>(start);
}

Reach reachOf(const ParsedItem& item) {
  Reach reach;
  if (!item.hasEvent) return reach;
  widenByItem(reach, item);
  if (reach.first > reach.last) return reach;
  reach.first -= kReachMargin;
  if (reach.last != date::sys_seconds::max()) reach.last += kReachMargin;
  return reach;
}

const std::vector<date::sys_seconds>& SeriesExpansion::covering(const VEventData& master,
                                                                date::sys_seconds from,
                                                                date::sys_seconds to) {
  if (!expanded_ || from_ > from || to_ < to) {
    // The first window is expanded as asked: a fresh helper's first answer waits for every
    // series of the day. A host that then moves on to other days gets a little more each
    // time, so its neighbouring windows reuse it.
    const auto margin = expanded_ ? kExpansionMargin : date::days{1};
    from_ = from - date::days{1};
    to_ = to + margin;
    starts_ = occurrenceStarts(master, from_, to_);
    expanded_ = true;
  }
  return starts_;
}

void appendOccurrences(const ParsedItem& item, Instant start, Instant end, WindowMatch match,
                       SeriesExpansion& expansion, std::vector<Occurrence>& out) {
  const bool bySlot = match == WindowMatch::scheduled;
  const auto windowStart = date::floor<seconds>(start);
  const auto windowEnd = date::ceil<seconds>(end);
  auto add = [&](const VEventData& data, date::sys_seconds from, date::sys_seconds to,
                 date::sys_seconds slot) {
    if (bySlot ? !(slot >= windowStart && toInstant(slot) < end)
               : !overlaps(toInstant(from), toInstant(to), start, end))
      return;
    out.push_back({&data, from, to, slot});
  };

  if (!item.master) {
    for (const auto& override : item.overrides) {
      auto from = instantOf(override.start);
      add(override, from, override.endFor(from), instantOf(*override.recurrenceId));
    }
    return;
  }
  const VEventData& master = *item.master;
  if (!master.isRecurring()) {
    auto from = instantOf(master.start);
    add(master, from, master.endFor(from), from);
    return;
  }

  std::vector<date::sys_seconds> excluded;
  excluded.reserve(master.exdates.size());
  for (const auto& exdate : master.exdates) excluded.push_back(instantOf(exdate));
  std::sort(excluded.begin(), excluded.end());
  // Overrides of this and every later instance, by the instance they name: each later
  // instance up to the next of them takes its fields, its shift and its length.
  struct Future {
    date::sys_seconds slot;
    const VEventData* data;
    date::local_seconds::duration shift;  // in the series' wall-clock time
    seconds length;
  };
  std::vector<Future> futures;
  seconds futureSpread{0};
  for (const auto& override : item.overrides) {
    if (!override.thisAndFuture) continue;
    const auto slot = instantOf(*override.recurrenceId), from = instantOf(override.start);
    const auto shift = wallOf(master.start, from) - wallOf(master.start, slot);
    const auto overrideLength = override.endFor(from) - from;
    futures.push_back({slot, &override, shift, overrideLength});
    futureSpread = std::max(futureSpread, (shift < seconds{0} ? -shift : shift) + overrideLength);
  }
  std::sort(futures.begin(), futures.end(),
            [](const Future& a, const Future& b) { return a.slot < b.slot; });

  std::vector<date::sys_seconds> overridden;
  overridden.reserve(item.overrides.size());
  for (const auto& override : item.overrides) {
    auto slot = instantOf(*override.recurrenceId);
    overridden.push_back(slot);
    if (std::binary_search(excluded.begin(), excluded.end(), slot)) continue;
    auto from = instantOf(override.start);
    add(override, from, override.endFor(from), slot);
  }
  std::sort(overridden.begin(), overridden.end());

  // Occurrences starting this long before the window can still reach into it.
  const auto first = instantOf(master.start);
  const auto length = master.endFor(first) - first;
  const auto lower = bySlot ? windowStart : windowStart - length - date::days{1};
  // Whole days of an all-day event or of a DURATION follow the wall clock.
  const bool fixedLength = master.start.kind != IcsTime::Kind::date &&
                           !(master.duration && master.duration->days != date::days{0});
  // RDATE periods give their occurrences ends of their own.
  std::vector<std::pair<date::sys_seconds, date::sys_seconds>> periods;
  for (size_t i = 0; i < master.rdates.size() && i < master.rdateEnds.size(); ++i)
    if (master.rdateEnds[i]) {
      const auto from = instantOf(master.rdates[i]);
      periods.emplace_back(from, std::max(from, instantOf(*master.rdateEnds[i])));
    }
  std::sort(periods.begin(), periods.end());
  const auto longestPeriod = std::accumulate(
      periods.begin(), periods.end(), seconds{0},
      [](seconds longest, const auto& period) { return std::max(longest, period.second - period.first); });
  const auto reachBack = std::max(longestPeriod, futureSpread);
  const auto& starts = expansion.covering(master, std::min(lower, windowStart - reachBack),
                                          windowEnd + futureSpread);
  const auto from = bySlot ? lower : std::min(lower, windowStart - reachBack);
  const auto to = bySlot ? windowEnd : windowEnd + futureSpread;
  for (auto it = std::lower_bound(starts.begin(), starts.end(), from);
       it != starts.end() && *it < to; ++it) {
    const auto at = *it;
    if (!overridden.empty() && std::binary_search(overridden.begin(), overridden.end(), at))
      continue;
    if (!futures.empty() && futures.front().slot < at) {
      const Future& future = *std::prev(std::lower_bound(
          futures.begin(), futures.end(), at, [](const Future& f, date::sys_seconds t) { return f.slot < t; }));
      IcsTime moved = master.start;
      moved.wall = wallOf(master.start, at) + future.shift;
      const auto movedStart = instantOf(moved);
      add(*future.data, movedStart, movedStart + future.length, at);
      continue;
    }
    if (!periods.empty()) {
      auto period = std::lower_bound(periods.begin(), periods.end(), std::make_pair(at, date::sys_seconds::min()));
      if (period != periods.end() && period->first == at) {
        add(master, at, period->second, at);
        continue;
      }
    }
    add(master, at, fixedLength ? at + length : master.endFor(at), at);
  }
}

}  // namespace eventkit::ical
