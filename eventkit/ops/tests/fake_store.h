// An in-memory calendar store for unit tests: it holds whatever shapes a test gives it,
// including ones the on-disk store never produces, and records every call made to it.
#pragma once

#include <string>
#include <vector>

#include "store.h"

namespace eventkit::testing {

class FakeStore : public CalendarStore {
 public:
  struct Query {
    Instant start;
    Instant end;
    std::vector<std::string> calendarIds;
  };
  struct Removal {
    Event event;
    Span span;
    bool commit;
  };

  // What the store holds; tests fill these directly.
  AccessStatus access = AccessStatus::fullAccess;
  std::vector<Calendar> calendarList;
  std::optional<std::string> defaultCalendarId;
  std::vector<CalendarItem> items;  // identifier look-ups, in store order
  std::vector<Event> entries;       // window queries: events and pre-expanded occurrences

  // Refusals: the named operation throws StoreError while set.
  bool refuseSave = false;
  bool refuseRemove = false;
  bool refuseCommit = false;

  // What happened.
  std::vector<std::string> calls;  // operation names in call order
  std::vector<Query> queries;
  std::vector<Event> saved;          // every successful save, as saved
  std::vector<Removal> pending;      // removals awaiting commit
  std::vector<Removal> removed;      // removals written (committed at once or by commit())
  int resets = 0;

  AccessStatus authorizationStatus() override;
  void requestFullAccess(
      std::function<void(bool, std::optional<std::string>)> completion) override;
  void reset() override;
  void setChangedCallback(std::function<void()>) override {}
  std::vector<Calendar> calendars() override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  std::optional<Calendar> calendarWithIdentifier(const std::string& id) override;
  std::vector<Event> eventsMatching(Instant start, Instant end,
                                    const std::vector<Calendar>& calendars) override;
  std::optional<CalendarItem> calendarItemWithIdentifier(const std::string& id) override;
  std::vector<CalendarItem> calendarItemsWithExternalIdentifier(
      const std::string& externalId) override;
  Event newEvent() override;
  void saveEvent(Event& event, Span span, bool commit) override;
  void removeEvent(const Event& event, Span span, bool commit) override;
  void commit() override;

  // Test helpers.
  bool called(const std::string& name) const;
  Calendar& addCalendar(const std::string& id, bool writable = true);
  // Adds a stored event as an item and as a window entry.
  Event& addEvent(Event event);

 private:
  int nextItem_ = 1;
};

}  // namespace eventkit::testing
