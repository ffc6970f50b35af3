/*
 * Checks creating, updating and deleting events, together with the steps they share: finding the
 * target event and removing excluded occurrences. Each test fills an in-memory store, runs one
 * operation and then compares the result or error code with the calls, saves and removals the
 * store recorded. A create or update saves first, then queues a removal for each excluded date it
 * finds, and commits last. Many checks therefore look at where this chain stopped and what was
 * left pending.
 */
#include <gtest/gtest.h>

#include "fake_store.h"
#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "test_dates.h"

namespace eventkit::testing {
namespace {

using Calls = std::vector<std::string>;

// A store with a writable and a read-only calendar and a weekly series "series" of four
// occurrences at 09:00 UTC, plus a single event "single" and an unrelated event that
// starts at the same instant as the series' second occurrence.
struct Fixture {
  FakeStore store;
  // Refills the store from nothing. The helpers used here do not log calls, so the log is still
  // empty when a test starts its operation.
  Fixture() {
    store.addCalendar("work");
    store.addCalendar("holidays", false);
    store.addCalendar("home");
    // The default is a valid, writable calendar, so a request that fails for want of a calendar
    // proves the default was not used.
    store.defaultCalendarId = "work";
    Event master;
    master.calendarIdentifier = "work";
    master.calendarItemIdentifier = "series";
    master.externalIdentifier = "uid-series";
    master.startDate = at("2024-06-03T09:00:00Z");
    master.endDate = at("2024-06-03T09:30:00Z");
    RecurrenceRule weekly;
    weekly.frequency = RecurrenceFrequency::weekly;
    master.recurrenceRules.push_back(weekly);
    // The series itself goes into items only and its occurrences into entries only, so an
    // identifier finds the series while a window query finds single occurrences.
    store.items.push_back({"series", master});
    for (const char* day : {"2024-06-03", "2024-06-10", "2024-06-17", "2024-06-24"}) {
      // The copy keeps the first day's end, which for later days lies before the start; the store
      // then treats those occurrences as zero-length at their start.
      Event occurrence = master;
      occurrence.occurrenceDate = at(std::string(day) + "T09:00:00Z");
      occurrence.startDate = occurrence.occurrenceDate;
      store.entries.push_back(occurrence);
    }
    Event single;
    single.calendarIdentifier = "work";
    single.calendarItemIdentifier = "single";
    single.startDate = at("2024-06-05T15:00:00Z");
    single.endDate = at("2024-06-05T16:00:00Z");
    store.addEvent(single);
    Event other;
    other.calendarIdentifier = "work";
    other.calendarItemIdentifier = "other";
    other.startDate = at("2024-06-10T09:00:00Z");
    store.addEvent(other);
    // Shares the identifier of the series and the start of its second occurrence, so only the
    // calendar tells the two apart in a query.
    Event elsewhere = other;
    elsewhere.calendarIdentifier = "home";
    elsewhere.calendarItemIdentifier = "series";  // cannot be found: another calendar
    store.entries.push_back(elsewhere);
  }
  // Relies on "work" being the first calendar added.
  Calendar work() { return store.calendarList[0]; }
  // Lists the starts of what is left of an item in the work calendar, in store order. Each
  // matching entry needs an occurrence date or a start, as one of them is read without a check.
  std::vector<std::string> remaining(const std::string& item) {
    std::vector<std::string> starts;
    for (const Event& e : store.entries)
      if (e.calendarItemIdentifier == item && e.calendarIdentifier == "work")
        starts.push_back(iso(e.occurrenceDate ? *e.occurrenceDate : *e.startDate));
    return starts;
  }
};

// Runs the given call and returns its error code, or "ok". Exceptions other than HelperError pass
// through, which keeps a refusal by the store distinct from a request error.
template <typename F>
std::string codeOf(F f) {
  try {
    f();
    return "ok";
  } catch (const HelperError& e) {
    return e.code;
  }
}

TEST(RemoveExcluded, MatchesOnlyThisItemWithinOneSecond) {
  struct Case {
    json dates;
    std::vector<std::string> left;
  };
  const std::vector<std::string> all = {"2024-06-03T09:00:00.000Z", "2024-06-10T09:00:00.000Z",
                                        "2024-06-17T09:00:00.000Z", "2024-06-24T09:00:00.000Z"};
  // An occurrence matches when it is less than one second from the date: 09:00:00.500 and
  // 08:59:59.001 both remove the one at 09:00, but exactly one second either way removes nothing.
  // The date with an offset, 11:00+02:00, equals 09:00 UTC, and a repeated date does no harm
  // because its occurrence is already gone. A bare string, or a list with a number in it, is
  // ignored as a whole, even where it holds a matching date.
  const Case cases[] = {
      {{"2024-06-10T09:00:00.500Z"}, {all[0], all[2], all[3]}},
      {{"2024-06-10T08:59:59.001Z"}, {all[0], all[2], all[3]}},
      {{"2024-06-10T09:00:01Z"}, all},
      {{"2024-06-10T08:59:59Z"}, all},
      {{"2024-06-10T09:00:30Z"}, all},
      {{"2024-06-11T09:00:00Z"}, all},
      {{"2024-06-24T11:00:00+02:00", "2024-06-03T09:00:00Z", "2024-06-03T09:00:00Z"},
       {all[1], all[2]}},
      {"2024-06-10T09:00:00Z", all},
      {{"2024-06-10T09:00:00Z", 5}, all},
      {json::array(), all},
  };
  for (const Case& c : cases) {
    // Removals change the store, so each case starts from a new one.
    Fixture f;
    removeExcluded(f.store, {{"exdatesISO", c.dates}}, "series", f.work());
    EXPECT_EQ(f.remaining("series"), c.left) << c.dates;
    // This event starts at the same instant as the second occurrence and in the same calendar, so
    // only its identifier protects it.
    EXPECT_EQ(f.remaining("other").size(), 1u) << c.dates;
    // removeExcluded leaves its removals uncommitted; writing them is up to the caller, which can
    // then commit once for all dates.
    for (const auto& removal : f.store.pending) {
      EXPECT_EQ(removal.span, Span::thisEvent);
      EXPECT_FALSE(removal.commit);
    }
    EXPECT_TRUE(f.store.removed.empty());
    for (const auto& query : f.store.queries) {
      EXPECT_EQ(query.calendarIds, Calls{"work"});
      // Each look-up spans two minutes, far wider than the one-second match, so what the query
      // returns still has to be checked entry by entry.
      EXPECT_EQ(query.end - query.start, std::chrono::seconds(120));
    }
  }
}

TEST(RemoveExcluded, SingleEventStartRemovesTheEvent) {
  Fixture f;
  // A single event has no occurrence date, so its start is what the excluded date is compared
  // with.
  removeExcluded(f.store, {{"exdatesISO", {"2024-06-05T15:00:00Z"}}}, "single", f.work());
  EXPECT_TRUE(f.remaining("single").empty());
}

TEST(RemoveExcluded, UnreadableLaterDateFailsAfterEarlierRemovals) {
  Fixture f;
  // Dates are handled in order and each is read when its turn comes. The first removes an
  // occurrence, the second fails, and the third is not reached, which leaves three of four
  // occurrences and one pending removal.
  json params = {{"exdatesISO", {"2024-06-10T09:00:00Z", "June 17", "2024-06-24T09:00:00Z"}}};
  EXPECT_EQ(codeOf([&] { removeExcluded(f.store, params, "series", f.work()); }), "bad_params");
  EXPECT_EQ(f.store.pending.size(), 1u);
  EXPECT_EQ(f.remaining("series").size(), 3u);
}

TEST(CreateEvent, ChecksAccessCalendarWritabilityThenFields) {
  // Both dates are unreadable and no calendar is named, so the expected code shows that the
  // calendar is checked before the dates.
  const json badDates = {{"startISO", "nope"}, {"endISO", "nope"}};
  struct Case {
    AccessStatus access;
    json params;
    const char* code;
    Calls calls;
  };
  // Each call list shows how far the request got. Write-only access is not enough and stops it
  // first. A calendar identifier that is missing or not a string fails without a look-up, while an
  // unknown one costs a look-up. Faulty dates or time zones surface only after newEvent, and still
  // before a save.
  const Case cases[] = {
      {AccessStatus::writeOnly, {{"calendarId", "work"}}, "no_access", {"authorizationStatus"}},
      {AccessStatus::fullAccess, badDates, "calendar_not_found",
       {"authorizationStatus"}},
      {AccessStatus::fullAccess, {{"calendarId", 7}}, "calendar_not_found",
       {"authorizationStatus"}},
      {AccessStatus::fullAccess, {{"calendarId", "nope"}}, "calendar_not_found",
       {"authorizationStatus", "calendarWithIdentifier"}},
      {AccessStatus::fullAccess, {{"calendarId", "holidays"}, {"startISO", "nope"}},
       "calendar_read_only", {"authorizationStatus", "calendarWithIdentifier"}},
      {AccessStatus::fullAccess,
       {{"calendarId", "work"}, {"startISO", "2024-06-03T09:00:00Z"}, {"endISO", "x"}},
       "bad_params", {"authorizationStatus", "calendarWithIdentifier", "newEvent"}},
      {AccessStatus::fullAccess,
       {{"calendarId", "work"}, {"startISO", "2024-06-03T09:00:00Z"},
        {"endISO", "2024-06-03T10:00:00Z"}, {"timeZone", "Atlantis/Capital"}},
       "bad_time_zone", {"authorizationStatus", "calendarWithIdentifier", "newEvent"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.store.access = c.access;
    EXPECT_EQ(codeOf([&] { createEvent(f.store, c.params); }), c.code) << c.params;
    EXPECT_EQ(f.store.calls, c.calls) << c.params;
  }
}

// A complete request: three weekly occurrences from July 1, an alarm 900 seconds before the start,
// and the second occurrence, July 8, excluded. The extra braces around the alarm make a list
// holding one object; with one pair fewer it would be a plain object.
json newEventParams() {
  return {{"calendarId", "work"},
          {"title", "Planning"},
          {"startISO", "2024-07-01T09:00:00Z"},
          {"endISO", "2024-07-01T10:00:00Z"},
          {"timeZone", "Europe/Berlin"},
          {"recurrence", {{"frequency", "weekly"}, {"count", 3}}},
          {"alarms", {{{"relativeSeconds", -900}}}},
          {"exdatesISO", {"2024-07-08T09:00:00Z"}}};
}

TEST(CreateEvent, SavesCommittedThenExcludesThenCommits) {
  Fixture f;
  json result = createEvent(f.store, newEventParams());
  EXPECT_EQ(result, json::parse(R"({"calendarItemIdentifier": "item-1",
                                    "externalIdentifier": "ext-1"})"));
  // The save has to come before the exclusion, which looks for stored occurrences of the new item.
  // This store does not expand a saved series into entries, so the query finds nothing here, yet
  // the commit still follows.
  EXPECT_EQ(f.store.calls, (Calls{"authorizationStatus", "calendarWithIdentifier", "newEvent",
                                  "saveEvent", "eventsMatching", "commit"}));
  ASSERT_EQ(f.store.saved.size(), 1u);
  const Event& saved = f.store.saved[0];
  EXPECT_EQ(saved.calendarIdentifier, "work");
  EXPECT_EQ(saved.title, "Planning");
  EXPECT_EQ(saved.timeZone, "Europe/Berlin");
  ASSERT_EQ(saved.recurrenceRules.size(), 1u);
  // The rule ends by count, with no end date.
  EXPECT_EQ(saved.recurrenceRules[0].end, (RecurrenceEnd{{}, 3}));
  // The alarm has a relative offset and no fixed date.
  EXPECT_EQ(saved.alarms, (std::vector<Alarm>{{-900.0, {}}}));
  ASSERT_EQ(f.store.queries.size(), 1u);
  EXPECT_EQ(f.store.queries[0].calendarIds, Calls{"work"});
}

TEST(CreateEvent, DefaultCalendarIsNoFallback) {
  Fixture f;
  json params = newEventParams();
  params.erase("calendarId");
  EXPECT_EQ(codeOf([&] { createEvent(f.store, params); }), "calendar_not_found");
  EXPECT_FALSE(f.store.called("defaultCalendarForNewEvents"));
}

// The save is the store's verdict: its refusal passes up unchanged and nothing follows.
TEST(CreateEvent, RefusedSavePropagatesStoreError) {
  Fixture f;
  f.store.refuseSave = true;
  EXPECT_THROW(createEvent(f.store, newEventParams()), StoreError);
  // With the save as the last call, no exclusion query, removal or commit came after it.
  EXPECT_EQ(f.store.calls.back(), "saveEvent");
}

// The event stays saved; removals made for the earlier dates are discarded at once rather
// than left for a later request's commit.
TEST(UpdateEvent, UnreadableExclusionDateDiscardsEarlierRemovals) {
  Fixture f;
  json params = {{"calendarItemIdentifier", "series"},
                 {"startISO", "2024-06-03T09:00:00Z"},
                 {"endISO", "2024-06-03T09:30:00Z"},
                 {"recurrence", {{"frequency", "weekly"}}},
                 {"exdatesISO", {"2024-06-10T09:00:00Z", "garbage"}}};
  EXPECT_EQ(codeOf([&] { updateEvent(f.store, params); }), "bad_params");
  // The save is not undone by the later failure; only the queued removal is.
  EXPECT_EQ(f.store.saved.size(), 1u);
  EXPECT_EQ(f.store.resets, 1);
  EXPECT_TRUE(f.store.pending.empty());
  EXPECT_TRUE(f.store.removed.empty());
  EXPECT_FALSE(f.store.called("commit"));
  // The first date had already taken an occurrence away, so four are left only because the reset
  // put it back.
  EXPECT_EQ(f.remaining("series").size(), 4u);
}

TEST(UpdateEvent, RemovesExcludedOccurrenceAndCommitsOnce) {
  Fixture f;
  // The item identifier matches nothing, so the series must be found through its external
  // identifier.
  json params = {{"externalIdentifier", "uid-series"},
                 {"calendarItemIdentifier", "no-such-item"},
                 {"title", "Weekly"},
                 {"startISO", "2024-06-03T09:00:00Z"},
                 {"endISO", "2024-06-03T09:30:00Z"},
                 {"recurrence", {{"frequency", "weekly"}}},
                 {"exdatesISO", {"2024-06-17T09:00:00.000Z"}}};
  json result = updateEvent(f.store, params);
  EXPECT_EQ(result, json::parse(R"({"calendarItemIdentifier": "series",
                                    "externalIdentifier": "uid-series"})"));
  EXPECT_EQ(f.remaining("series"), (Calls{"2024-06-03T09:00:00.000Z", "2024-06-10T09:00:00.000Z",
                                          "2024-06-24T09:00:00.000Z"}));
  ASSERT_EQ(f.store.removed.size(), 1u);
  EXPECT_EQ(f.store.removed[0].span, Span::thisEvent);
  // The commit covers the whole request and comes last, after the removal was queued.
  EXPECT_EQ(std::count(f.store.calls.begin(), f.store.calls.end(), "commit"), 1);
  EXPECT_EQ(f.store.calls.back(), "commit");
  EXPECT_EQ(f.store.saved.at(0).title, "Weekly");
}

TEST(UpdateEvent, FailureTable) {
  const json times = {{"startISO", "2024-06-03T09:00:00Z"}, {"endISO", "2024-06-03T09:30:00Z"}};
  struct Case {
    AccessStatus access;
    json params;
    const char* code;
  };
  // Access is judged before the look-up, since the first case names an event that exists. An empty
  // identifier, or a number in place of one, counts as not found and not as bad parameters. In the
  // last case the event is found but its date cannot be read, and that too must happen before the
  // save.
  const Case cases[] = {
      {AccessStatus::denied, {{"calendarItemIdentifier", "series"}}, "no_access"},
      {AccessStatus::fullAccess, {{"calendarItemIdentifier", ""}}, "not_found"},
      {AccessStatus::fullAccess, {{"calendarItemIdentifier", 5}, {"externalIdentifier", ""}},
       "not_found"},
      {AccessStatus::fullAccess, {{"calendarItemIdentifier", "nope"}}, "not_found"},
      {AccessStatus::fullAccess, {{"calendarItemIdentifier", "series"}, {"startISO", "x"}},
       "bad_params"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.store.access = c.access;
    EXPECT_EQ(codeOf([&] { updateEvent(f.store, c.params); }), c.code) << c.params;
    EXPECT_TRUE(f.store.saved.empty()) << c.params;
  }

  Fixture refused;
  // Lets the save and the removal succeed and stops only the last step, so the removal is still
  // pending when the error leaves updateEvent.
  refused.store.refuseCommit = true;
  json params = times;
  params["calendarItemIdentifier"] = "series";
  params["exdatesISO"] = {"2024-06-10T09:00:00Z"};
  EXPECT_THROW(updateEvent(refused.store, params), StoreError);
  EXPECT_EQ(refused.store.pending.size(), 1u);  // the dispatcher's reset discards it
}

TEST(Resolve, ItemIdentifierThenFirstEventByExternalIdentifier) {
  Fixture f;
  // This item has no event in it. It stands first, so a look-up that took the first item without
  // checking for an event would stumble over it.
  f.store.items.insert(f.store.items.begin(), CalendarItem{"todo", std::nullopt});
  Event twin;
  twin.calendarItemIdentifier = "twin";
  twin.externalIdentifier = "uid-series";
  // Placed after the series with the same external identifier, so the order of the items decides
  // which of the two is found.
  f.store.items.push_back({"twin", twin});

  auto found = [&](const json& params) {
    auto event = resolve(f.store, params);
    return event ? event->calendarItemIdentifier : std::string("none");
  };
  // The two identifiers name different events here, and the item identifier wins.
  EXPECT_EQ(found({{"calendarItemIdentifier", "single"}, {"externalIdentifier", "uid-series"}}),
            "single");
  // The item exists but holds no event, so the search goes on to the external identifier.
  EXPECT_EQ(found({{"calendarItemIdentifier", "todo"}, {"externalIdentifier", "uid-series"}}),
            "series");
  EXPECT_EQ(found({{"externalIdentifier", "uid-series"}}), "series");
  EXPECT_EQ(found({{"externalIdentifier", "uid-none"}}), "none");
  // An occurrence start alone does not identify an event, even though an occurrence begins at that
  // time.
  EXPECT_EQ(found({{"occurrenceStartISO", "2024-06-10T09:00:00Z"}}), "none");
}

TEST(DeleteEvent, RemovesWholeSeriesOnceThenReportsNotFound) {
  Fixture f;
  json params = {{"calendarItemIdentifier", "series"}};
  EXPECT_EQ(deleteEvent(f.store, params), json::parse(R"({"deleted": true, "notFound": false})"));
  ASSERT_EQ(f.store.removed.size(), 1u);
  // Removing with futureEvents takes the item and all its entries in one call, and it is committed
  // at once, so no separate commit is needed.
  EXPECT_EQ(f.store.removed[0].span, Span::futureEvents);
  EXPECT_TRUE(f.store.removed[0].commit);
  EXPECT_TRUE(f.remaining("series").empty());
  // A missing target is a normal answer and not an error, so a repeated delete does not fail.
  EXPECT_EQ(deleteEvent(f.store, params), json::parse(R"({"deleted": false, "notFound": true})"));

  Fixture refused;
  refused.store.refuseRemove = true;
  EXPECT_THROW(deleteEvent(refused.store, params), StoreError);
  // Removal is still set to be refused, so getting no_access shows that access is checked before
  // the store is asked to remove anything.
  refused.store.access = AccessStatus::restricted;
  EXPECT_EQ(codeOf([&] { deleteEvent(refused.store, params); }), "no_access");
}

}  // namespace
}  // namespace eventkit::testing
