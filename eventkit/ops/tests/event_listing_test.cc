/*
 * Checks how a stored event becomes a JSON record and how a listing request is answered, with an
 * in-memory store and a clock held at one instant. The first tests build events by hand and
 * compare whole records. The later ones send request parameters to listEvents, either directly to
 * read the records or through a helper that turns a thrown HelperError into its code. They then
 * read the calls and queries the store recorded, because what was not asked of it matters as much
 * as the answer.
 */
#include <gtest/gtest.h>

#include "fake_store.h"
#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "test_dates.h"

namespace eventkit::testing {
namespace {

// June 2024 is requested by default below, so this instant keeps that window inside the period
// listEvents serves.
const Instant now = at("2024-06-01T12:00:00.000Z");
Instant clock() { return now; }

json windowParams(json calendarIds) {
  return {{"startISO", "2024-06-01T00:00:00Z"},
          {"endISO", "2024-06-30T00:00:00Z"},
          {"calendarIds", std::move(calendarIds)}};
}

// Gives the error code, or "ok" when the listing succeeds. Only HelperError is caught, so another
// exception type still fails the test.
std::string failure(FakeStore& store, const json& params) {
  try {
    listEvents(store, params, clock);
    return "ok";
  } catch (const HelperError& e) {
    return e.code;
  }
}

TEST(StatusName, EveryCode) {
  EXPECT_EQ(statusName(0), "none");
  EXPECT_EQ(statusName(1), "confirmed");
  EXPECT_EQ(statusName(2), "tentative");
  EXPECT_EQ(statusName(3), "canceled");
  // Numbers outside 0 to 3, negative ones included, fall back to "none" instead of failing.
  EXPECT_EQ(statusName(4), "none");
  EXPECT_EQ(statusName(-7), "none");
}

TEST(EventRecord, EmptyEventFallsBackToEmptyTextsAndNulls) {
  Event bare;
  bare.calendarItemIdentifier = "item";
  bare.status = 17;
  // Two kinds of absence are pinned here: calendarId, eventIdentifier and title become "", while
  // dates, location and notes become null.
  EXPECT_EQ(eventRecord(bare), json::parse(R"({
    "calendarId": "", "eventIdentifier": "", "calendarItemIdentifier": "item",
    "externalIdentifier": null, "occurrenceStartISO": null, "startISO": null, "endISO": null,
    "isAllDay": false, "timeZone": null, "title": "", "location": null, "notes": null,
    "status": "none", "isRecurring": false})"));
  EXPECT_EQ(identifiers(bare), json::parse(R"({"calendarItemIdentifier": "item",
                                               "externalIdentifier": null})"));
}

TEST(EventRecord, FullOccurrence) {
  Event e;
  e.calendarIdentifier = "cal";
  e.calendarItemIdentifier = "item";
  e.eventIdentifier = "ev";
  e.externalIdentifier = "uid-1";
  e.occurrenceDate = at("2024-06-03T09:00:00Z");
  // The offset must be folded into UTC and the milliseconds kept: 10:00:00.250+02:00 is reported
  // as 08:00:00.250Z. It also differs from the occurrence date, so a mix-up of the two fields
  // would show.
  e.startDate = at("2024-06-03T10:00:00.250+02:00");
  e.endDate = at("2024-06-03T11:00:00Z");
  e.timeZone = "Europe/Paris";
  e.title = "Stand-up";
  e.location = "Room 1";
  // A text that is set but empty stays "" and does not turn into null.
  e.notes = "";
  e.status = 3;
  // One default rule is enough to make isRecurring true.
  e.recurrenceRules.push_back(RecurrenceRule{});
  EXPECT_EQ(eventRecord(e), json::parse(R"({
    "calendarId": "cal", "eventIdentifier": "ev", "calendarItemIdentifier": "item",
    "externalIdentifier": "uid-1", "occurrenceStartISO": "2024-06-03T09:00:00.000Z",
    "startISO": "2024-06-03T08:00:00.250Z", "endISO": "2024-06-03T11:00:00.000Z",
    "isAllDay": false, "timeZone": "Europe/Paris", "title": "Stand-up", "location": "Room 1",
    "notes": "", "status": "canceled", "isRecurring": true})"));

  e.occurrenceDate.reset();  // a single event reports its start as the occurrence start
  EXPECT_EQ(eventRecord(e)["occurrenceStartISO"], "2024-06-03T08:00:00.250Z");
}

TEST(ListEvents, OneRecordPerEntryInStoreOrderWithTrimmedWindow) {
  FakeStore store;
  store.addCalendar("a");
  store.addCalendar("b");
  store.addCalendar("c");
  // The days are out of date order on purpose, so a listing that sorted its records would fail
  // below.
  for (const char* day : {"2024-06-20", "2024-06-06", "2024-06-13"}) {
    Event occurrence;
    occurrence.calendarIdentifier = "b";
    occurrence.calendarItemIdentifier = "series";
    occurrence.occurrenceDate = at(std::string(day) + "T09:00:00Z");
    occurrence.startDate = occurrence.occurrenceDate;
    occurrence.recurrenceRules.push_back(RecurrenceRule{});
    store.entries.push_back(occurrence);
  }
  Event other;
  other.calendarIdentifier = "c";
  other.calendarItemIdentifier = "elsewhere";
  other.startDate = at("2024-06-10T09:00:00Z");
  store.entries.push_back(other);

  json params = windowParams({"b", "missing", "b"});
  params["startISO"] = "2024-01-01T00:00:00Z";  // before the served period
  // The refused call must leave no query behind, since exactly one is expected after the next
  // call.
  EXPECT_EQ(failure(store, params), "range_outside_window");

  json records = listEvents(store, windowParams({"b", "missing", "b"}), clock);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["occurrenceStartISO"], "2024-06-20T09:00:00.000Z");
  EXPECT_EQ(records[1]["occurrenceStartISO"], "2024-06-06T09:00:00.000Z");
  EXPECT_EQ(records[2]["occurrenceStartISO"], "2024-06-13T09:00:00.000Z");
  for (const json& r : records) EXPECT_TRUE(r["isRecurring"]);
  ASSERT_EQ(store.queries.size(), 1u);
  // The unknown identifier is dropped and the repeated one is asked for once.
  EXPECT_EQ(store.queries[0].calendarIds, std::vector<std::string>{"b"});
  // A window inside the served period reaches the store unchanged.
  EXPECT_EQ(iso(store.queries[0].start), "2024-06-01T00:00:00.000Z");
  EXPECT_EQ(iso(store.queries[0].end), "2024-06-30T00:00:00.000Z");
}

TEST(ListEvents, EmptySelectionNeverQueries) {
  FakeStore store;
  store.addCalendar("a");
  // An empty list selects nothing; it does not mean all calendars. A list holding just unknown
  // identifiers ends the same way.
  EXPECT_EQ(listEvents(store, windowParams(json::array()), clock), json::array());
  EXPECT_EQ(listEvents(store, windowParams({"zzz"}), clock), json::array());
  EXPECT_FALSE(store.called("eventsMatching"));
}

// Window first, then access, then the calendar list.
TEST(ListEvents, ErrorPrecedence) {
  FakeStore store;
  store.addCalendar("a");
  store.access = AccessStatus::denied;
  json farPast = windowParams({"a"});
  farPast["startISO"] = "2023-05-01T00:00:00Z";
  // Access is denied as well, so this code shows that the window is judged first.
  EXPECT_EQ(failure(store, farPast), "range_outside_window");
  EXPECT_EQ(failure(store, json::object()), "bad_params");
  EXPECT_FALSE(store.called("authorizationStatus"));

  // The null is only a placeholder: erasing the key tests a missing list, not a null one.
  json noIds = windowParams(nullptr);
  noIds.erase("calendarIds");
  EXPECT_EQ(failure(store, noIds), "no_access");
  store.access = AccessStatus::fullAccess;
  EXPECT_EQ(failure(store, noIds), "bad_params");
  // One element that is not a string spoils the whole list, although "a" is a known calendar.
  EXPECT_EQ(failure(store, windowParams({"a", 2})), "bad_params");
  EXPECT_FALSE(store.called("eventsMatching"));
}

}  // namespace
}  // namespace eventkit::testing
