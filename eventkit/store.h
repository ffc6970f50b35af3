// The calendar store: every operation the helper performs on the user's calendars.
//
// The helper never sees a concrete store. The product store is the iCalendar directory
// tree in vdir/; tests may put a store of their own behind this interface.
//
// Threading: the helper calls every operation from its serial work queue, one call at a
// time. The changed callback and the access-request completion run on threads of the
// store's choosing.
//
// Failures: an operation the store refuses (a save, removal or commit it cannot do)
// throws StoreError. Look-ups that find nothing return an empty optional or list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace eventkit {

// An absolute point in time; the protocol carries milliseconds.
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// A refusal by the store: the helper answers "eventkit_error" and resets the store.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Raw access status codes of the store. A store may report a code outside this list;
// the helper names every unknown code "denied".
enum class AccessStatus : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  fullAccess = 3,
  writeOnly = 4,
};

// Source (account) type codes: 0 local, 1 exchange, 2 calDAV, 3 mobileMe, 4 subscribed,
// 5 birthdays; any other code is unknown.
struct Source {
  std::string title;
  int sourceType = 0;
};

struct Calendar {
  std::string calendarIdentifier;
  std::string title;
  // Colour components in sRGB (red, green, blue[, alpha]), nominally 0 to 1; none when the
  // calendar has no colour. Fewer than three components means it cannot be expressed.
  std::optional<std::vector<double>> color;
  bool allowsContentModifications = true;
  std::optional<Source> source;
};

enum class RecurrenceFrequency : int { daily = 0, weekly = 1, monthly = 2, yearly = 3 };

// dayOfWeek: 1 Sunday .. 7 Saturday. weekNumber is the ordinal of the weekday within the
// month or year (negative counts from the end, 0 means every week).
struct RecurrenceDayOfWeek {
  int dayOfWeek = 1;
  std::optional<std::int64_t> weekNumber;
  bool operator==(const RecurrenceDayOfWeek&) const = default;
};

// At most one of the two is set; neither means the rule runs without end.
struct RecurrenceEnd {
  std::optional<Instant> endDate;
  std::optional<std::int64_t> occurrenceCount;
  bool operator==(const RecurrenceEnd&) const = default;
};

// Values pass through unchecked; a store refuses at save time what it cannot express.
// An absent list is none; a present list is never empty.
struct RecurrenceRule {
  RecurrenceFrequency frequency = RecurrenceFrequency::daily;
  std::int64_t interval = 1;
  std::optional<std::vector<RecurrenceDayOfWeek>> daysOfTheWeek;
  std::optional<std::vector<std::int64_t>> daysOfTheMonth;
  std::optional<std::vector<std::int64_t>> monthsOfTheYear;
  std::optional<std::vector<std::int64_t>> weeksOfTheYear;
  std::optional<std::vector<std::int64_t>> daysOfTheYear;
  std::optional<std::vector<std::int64_t>> setPositions;
  std::optional<RecurrenceEnd> end;
  bool operator==(const RecurrenceRule&) const = default;
};

// Exactly one of the two is set: an offset in seconds from the start (negative is
// before it) or an absolute instant.
struct Alarm {
  std::optional<double> relativeOffset;
  std::optional<Instant> absoluteDate;
  bool operator==(const Alarm&) const = default;
};

// One event as the store reports it: a single event, the master of a series (from an
// identifier look-up) or one occurrence of a series (from a window query), or a new
// event not yet saved. Members the store has no value for are empty.
//
// Saving writes title, all-day flag, start, end, time zone, recurrence rules, notes and
// alarms onto the stored item and keeps everything else it holds (location, status,
// overrides, properties the helper does not know).
struct Event {
  std::optional<std::string> calendarIdentifier;  // none: the event has no calendar
  std::string calendarItemIdentifier;             // empty until a new event is saved
  std::optional<std::string> externalIdentifier;
  std::optional<std::string> eventIdentifier;
  // For an occurrence of a series: the start at which the series scheduled it (an
  // overridden occurrence keeps its original start here).
  std::optional<Instant> occurrenceDate;
  std::optional<Instant> startDate;
  std::optional<Instant> endDate;
  bool isAllDay = false;
  std::optional<std::string> timeZone;  // IANA zone name; none: a floating event
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  int status = 0;  // 0 none, 1 confirmed, 2 tentative, 3 cancelled
  std::vector<RecurrenceRule> recurrenceRules;
  std::vector<Alarm> alarms;

  bool hasRecurrenceRules() const { return !recurrenceRules.empty(); }
};

// What every occurrence of one event shares: the master's for the occurrences a series
// schedules, an override's own for the occurrence it replaces. Members as in Event.
struct EventDetails {
  std::string calendarIdentifier;
  std::string calendarItemIdentifier;
  std::optional<std::string> externalIdentifier;
  std::string eventIdentifier;
  bool isAllDay = false;
  std::optional<std::string> timeZone;
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  int status = 0;
  bool isRecurring = false;  // the event has recurrence rules
};

// One entry of a window listing: an event or occurrence as its times and the details it
// shares with the rest of its series, so a listing of a long series holds its text once.
struct ListedEvent {
  std::shared_ptr<const EventDetails> details;
  std::optional<Instant> occurrenceDate;
  std::optional<Instant> startDate;
  std::optional<Instant> endDate;
};

// The entry of an event a store reported as a whole.
inline ListedEvent listedEventOf(const Event& event) {
  auto details = std::make_shared<EventDetails>();
  details->calendarIdentifier = event.calendarIdentifier.value_or("");
  details->calendarItemIdentifier = event.calendarItemIdentifier;
  details->externalIdentifier = event.externalIdentifier;
  details->eventIdentifier = event.eventIdentifier.value_or("");
  details->isAllDay = event.isAllDay;
  details->timeZone = event.timeZone;
  details->title = event.title;
  details->location = event.location;
  details->notes = event.notes;
  details->status = event.status;
  details->isRecurring = event.hasRecurrenceRules();
  return {std::move(details), event.occurrenceDate, event.startDate, event.endDate};
}

// What an identifier look-up finds: an event, or an item of another kind (a to-do, say),
// which the helper passes over.
struct CalendarItem {
  std::string calendarItemIdentifier;
  std::optional<Event> event;
};

enum class Span : int { thisEvent = 0, futureEvents = 1 };

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;

  virtual AccessStatus authorizationStatus() = 0;
  // Starts a request for full access and returns at once. `completion` runs exactly
  // once, on a thread of the store's, with the granted flag and an error text if the
  // request itself failed.
  virtual void requestFullAccess(
      std::function<void(bool granted, std::optional<std::string> error)> completion) = 0;

  // Drops pending changes and cached objects; the next read sees the saved state.
  virtual void reset() = 0;
  // `onChanged` runs on a thread of the store's each time calendar data changed, by any
  // program, from the moment this returns. Set once, before the first request.
  virtual void setChangedCallback(std::function<void()> onChanged) = 0;

  // Event calendars, in the store's order.
  virtual std::vector<Calendar> calendars() = 0;
  virtual std::optional<Calendar> defaultCalendarForNewEvents() = 0;
  virtual std::optional<Calendar> calendarWithIdentifier(const std::string& id) = 0;

  // One entry per event or occurrence of the given calendars that overlaps [start, end),
  // in the store's order. `calendars` is never empty.
  virtual std::vector<Event> eventsMatching(Instant start, Instant end,
                                            const std::vector<Calendar>& calendars) = 0;
  // One entry per occurrence of the given calendars that its series scheduled in
  // [start, end): an occurrence moved elsewhere is found at its original slot (its
  // occurrenceDate). A store whose occurrences never move answers as eventsMatching does.
  virtual std::vector<Event> occurrencesScheduled(Instant start, Instant end,
                                                  const std::vector<Calendar>& calendars) {
    return eventsMatching(start, end, calendars);
  }
  // Says that a listing of [start, end) from the calendars named `calendarIds` (as a request
  // gave them, unchecked) comes next. A store may start reading what it will take; nothing
  // else changes, and a listing that never comes costs only that work.
  virtual void expectListing(Instant /*start*/, Instant /*end*/,
                             const std::vector<std::string>& /*calendarIds*/) {}
  // What eventsMatching finds, as listing entries. A store that expands series overrides it
  // to share each series' text among its occurrences instead of copying it into each.
  virtual std::vector<ListedEvent> listingMatching(Instant start, Instant end,
                                                   const std::vector<Calendar>& calendars) {
    std::vector<ListedEvent> entries;
    for (const Event& event : eventsMatching(start, end, calendars))
      entries.push_back(listedEventOf(event));
    return entries;
  }
  virtual std::optional<CalendarItem> calendarItemWithIdentifier(const std::string& id) = 0;
  // Items with that external identifier, in a stable store order.
  virtual std::vector<CalendarItem> calendarItemsWithExternalIdentifier(
      const std::string& externalId) = 0;

  // A new, unsaved event; the caller places it with `calendarIdentifier`.
  virtual Event newEvent() = 0;
  // Saves the event (new or changed); fills in the identifiers of a new event. With
  // futureEvents on a series, changes the whole series.
  virtual void saveEvent(Event& event, Span span, bool commit) = 0;
  // futureEvents removes the item (a series as a whole); thisEvent removes one
  // occurrence, named by its occurrenceDate (or the item when it has only one).
  virtual void removeEvent(const Event& event, Span span, bool commit) = 0;
  // Writes every pending change.
  virtual void commit() = 0;
};

// The product store: the iCalendar directory tree named by the environment.
std::unique_ptr<CalendarStore> openDefaultStore();

}  // namespace eventkit
