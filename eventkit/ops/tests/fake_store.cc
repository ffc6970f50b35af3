/*
 * Implements the calendar store in memory and logs operations by name before they act or refuse,
 * so a failed call still shows in the log. Identifier look-ups read items while window queries
 * read entries, and neither list is derived from the other: a saved event changes items only. A
 * removal takes its entries away at once, then counts as written if it was committed immediately,
 * or waits in pending until commit() writes it or reset() brings its event back.
 */
#include "fake_store.h"

#include <algorithm>

namespace eventkit::testing {

namespace {

// The occurrence date wins over the start, so a moved occurrence is still found at its original
// time. An event with neither date counts as starting at the epoch.
Instant entryStart(const Event& e) {
  return e.occurrenceDate ? *e.occurrenceDate : e.startDate.value_or(Instant{});
}

// The item identifier alone would match a whole series, so both dates are compared too. Two absent
// occurrence dates are equal, which lets a single event match itself.
bool sameEntry(const Event& a, const Event& b) {
  return a.calendarItemIdentifier == b.calendarItemIdentifier &&
         a.occurrenceDate == b.occurrenceDate && a.startDate == b.startDate;
}

}  // namespace

AccessStatus FakeStore::authorizationStatus() {
  calls.push_back("authorizationStatus");
  return access;
}

void FakeStore::requestFullAccess(
    std::function<void(bool, std::optional<std::string>)> completion) {
  calls.push_back("requestFullAccess");
  // The completion runs before this call returns, and the answer follows the preset access, which
  // a request does not change.
  completion(access == AccessStatus::fullAccess, std::nullopt);
}

// Pending removals come back; nothing else is pending in this store.
void FakeStore::reset() {
  calls.push_back("reset");
  ++resets;
  // Events are appended, so they may come back at a different position than they had.
  for (Removal& r : pending) entries.push_back(std::move(r.event));
  pending.clear();
}

std::vector<Calendar> FakeStore::calendars() {
  calls.push_back("calendars");
  return calendarList;
}

// The result is empty both when no default is set and when the set identifier names no calendar in
// the list.
std::optional<Calendar> FakeStore::defaultCalendarForNewEvents() {
  calls.push_back("defaultCalendarForNewEvents");
  if (!defaultCalendarId) return std::nullopt;
  for (const Calendar& c : calendarList)
    if (c.calendarIdentifier == *defaultCalendarId) return c;
  return std::nullopt;
}

std::optional<Calendar> FakeStore::calendarWithIdentifier(const std::string& id) {
  calls.push_back("calendarWithIdentifier");
  for (const Calendar& c : calendarList)
    if (c.calendarIdentifier == id) return c;
  return std::nullopt;
}

std::vector<Event> FakeStore::eventsMatching(Instant start, Instant end,
                                             const std::vector<Calendar>& wanted) {
  calls.push_back("eventsMatching");
  Query query{start, end, {}};
  for (const Calendar& c : wanted) query.calendarIds.push_back(c.calendarIdentifier);
  std::vector<Event> found;
  for (const Event& e : entries) {
    if (!e.calendarIdentifier) continue;
    if (std::find(query.calendarIds.begin(), query.calendarIds.end(), *e.calendarIdentifier) ==
        query.calendarIds.end())
      continue;
    Instant s = entryStart(e);
    // A missing end, or one before the start, makes the event zero-length at its start.
    Instant t = std::max(s, e.endDate.value_or(s));
    // The window includes its start and excludes its end. For one from 09:00 to 10:00, an event
    // from 08:00 to 09:00 is out, and so is one starting at 10:00. The last test keeps a
    // zero-length event at exactly 09:00, whose end is not after the window's start.
    if (s < end && (t > start || s >= start)) found.push_back(e);
  }
  queries.push_back(std::move(query));
  return found;
}

std::optional<CalendarItem> FakeStore::calendarItemWithIdentifier(const std::string& id) {
  calls.push_back("calendarItemWithIdentifier");
  for (const CalendarItem& item : items)
    if (item.calendarItemIdentifier == id) return item;
  return std::nullopt;
}

std::vector<CalendarItem> FakeStore::calendarItemsWithExternalIdentifier(
    const std::string& externalId) {
  calls.push_back("calendarItemsWithExternalIdentifier");
  std::vector<CalendarItem> found;
  // Items that hold no event are skipped, and an event without an external identifier matches no
  // text.
  for (const CalendarItem& item : items)
    if (item.event && item.event->externalIdentifier == externalId) found.push_back(item);
  return found;
}

Event FakeStore::newEvent() {
  calls.push_back("newEvent");
  return Event{};
}

void FakeStore::saveEvent(Event& event, Span, bool) {
  calls.push_back("saveEvent");
  // Refusing before anything changes leaves the caller's event without identifiers and the lists
  // untouched.
  if (refuseSave) throw StoreError("save refused");
  if (event.calendarItemIdentifier.empty()) {
    int n = nextItem_++;
    // The identifiers are written into the caller's event, which is how it learns them. The first
    // new event gets "item-1" and "ext-1".
    event.calendarItemIdentifier = "item-" + std::to_string(n);
    event.externalIdentifier = "ext-" + std::to_string(n);
  }
  // Recorded after the identifiers are set, so the copy holds them.
  saved.push_back(event);
  auto it = std::find_if(items.begin(), items.end(), [&](const CalendarItem& i) {
    return i.calendarItemIdentifier == event.calendarItemIdentifier;
  });
  // A known item is replaced where it stands, which keeps the order that external look-ups depend
  // on.
  if (it == items.end())
    items.push_back({event.calendarItemIdentifier, event});
  else
    it->event = event;
}

// thisEvent takes one window entry away; futureEvents takes the item and all its entries.
void FakeStore::removeEvent(const Event& event, Span span, bool commitNow) {
  calls.push_back("removeEvent");
  if (refuseRemove) throw StoreError("removal refused");
  const std::string& id = event.calendarItemIdentifier;
  if (span == Span::futureEvents) {
    std::erase_if(items, [&](const CalendarItem& i) { return i.calendarItemIdentifier == id; });
    std::erase_if(entries, [&](const Event& e) { return e.calendarItemIdentifier == id; });
  } else {
    std::erase_if(entries, [&](const Event& e) { return sameEntry(e, event); });
  }
  // The removal keeps its own copy of the event, since its entry is already gone and reset() needs
  // something to put back.
  Removal removal{event, span, commitNow};
  (commitNow ? removed : pending).push_back(std::move(removal));
}

void FakeStore::commit() {
  calls.push_back("commit");
  // A refused commit leaves the removals pending, so a later reset can still return them.
  if (refuseCommit) throw StoreError("commit refused");
  for (Removal& r : pending) removed.push_back(std::move(r));
  pending.clear();
}

bool FakeStore::called(const std::string& name) const {
  return std::find(calls.begin(), calls.end(), name) != calls.end();
}

Calendar& FakeStore::addCalendar(const std::string& id, bool writable) {
  Calendar c;
  c.calendarIdentifier = id;
  c.title = id;
  c.allowsContentModifications = writable;
  c.source = Source{"Account", 0};
  calendarList.push_back(std::move(c));
  // The reference holds until the next calendar is added, because the vector may then move its
  // elements.
  return calendarList.back();
}

Event& FakeStore::addEvent(Event event) {
  // An occurrence becomes a window entry only; its series has to be put into items separately.
  if (!event.occurrenceDate) items.push_back({event.calendarItemIdentifier, event});
  entries.push_back(std::move(event));
  return entries.back();
}

}  // namespace eventkit::testing
