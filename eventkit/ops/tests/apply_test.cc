/*
 * Checks how apply writes a request's JSON over an event that already has content. Cases start
 * from storedEvent, so a field that is cleared can be told from one that is kept. applyCode
 * reduces the outcome to a text, either "ok" or the code of the thrown HelperError. One table
 * varies single fields on top of valid times, and another shows which bad field is reported.
 */
#include <gtest/gtest.h>

#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "test_dates.h"

namespace eventkit::testing {
namespace {

Event storedEvent() {
  Event e;
  e.calendarIdentifier = "cal";
  e.calendarItemIdentifier = "item";
  e.title = "Old title";
  e.isAllDay = false;
  e.startDate = at("2024-01-01T09:00:00Z");
  e.endDate = at("2024-01-01T10:00:00Z");
  e.timeZone = "Europe/Paris";
  e.location = "Room";
  e.notes = "old notes";
  // Only its presence matters here: an update has to empty this list or put one new rule in its
  // place.
  e.recurrenceRules.push_back(RecurrenceRule{});
  e.alarms.push_back(Alarm{-600.0, {}});
  return e;
}

// The end lies an hour before the start, so the tests built on these times also depend on a
// reversed range being accepted.
json times() {
  return {{"startISO", "2024-06-03T09:00:00Z"}, {"endISO", "2024-06-03T08:00:00Z"}};
}

// Catches HelperError alone; another exception type would escape and fail the test. The event is
// changed in place, so it can be examined after "ok".
std::string applyCode(const json& params, Event& event) {
  try {
    apply(params, event);
    return "ok";
  } catch (const HelperError& e) {
    return e.code;
  }
}

// An update is a full replacement of six fields; notes, alarms and what the request does
// not describe (location) are kept. An end before the start is written as given.
TEST(Apply, MinimalRequestReplacesSixFieldsAndKeepsTheRest) {
  Event e = storedEvent();
  ASSERT_EQ(applyCode(times(), e), "ok");
  EXPECT_EQ(e.title, "");
  EXPECT_FALSE(e.isAllDay);
  EXPECT_EQ(e.startDate, at("2024-06-03T09:00:00Z"));
  EXPECT_EQ(e.endDate, at("2024-06-03T08:00:00Z"));
  EXPECT_FALSE(e.timeZone);
  EXPECT_TRUE(e.recurrenceRules.empty());
  EXPECT_EQ(e.notes, "old notes");
  // Compared with a fresh copy, because apply has already changed e.
  EXPECT_EQ(e.alarms, storedEvent().alarms);
  EXPECT_EQ(e.location, "Room");
}

TEST(Apply, FieldTable) {
  struct Case {
    const char* name;
    json extra;
    std::function<void(const Event&)> check;
  };
  // The text "true" and the number 1 do not switch on all-day. Null and empty notes are different
  // requests: null keeps the old notes, empty text clears them.
  const Case cases[] = {
      {"isAllDay as text", {{"isAllDay", "true"}}, [](const Event& e) { EXPECT_FALSE(e.isAllDay); }},
      {"isAllDay as 1", {{"isAllDay", 1}}, [](const Event& e) { EXPECT_FALSE(e.isAllDay); }},
      {"all-day ignores an unknown zone",
       {{"isAllDay", true}, {"timeZone", "Mars/Olympus"}},
       [](const Event& e) {
         // An unknown zone does not fail an all-day event, and the stored Europe/Paris is cleared
         // as well.
         EXPECT_TRUE(e.isAllDay);
         EXPECT_FALSE(e.timeZone);
       }},
      {"timed event takes the zone", {{"timeZone", "America/New_York"}, {"title", "T"}},
       [](const Event& e) {
         EXPECT_EQ(e.timeZone, "America/New_York");
         EXPECT_EQ(e.title, "T");
       }},
      {"null zone clears", {{"timeZone", nullptr}}, [](const Event& e) { EXPECT_FALSE(e.timeZone); }},
      {"empty notes clear", {{"notes", ""}}, [](const Event& e) { EXPECT_FALSE(e.notes); }},
      {"null notes keep", {{"notes", nullptr}},
       [](const Event& e) { EXPECT_EQ(e.notes, "old notes"); }},
      {"new notes", {{"notes", "n"}}, [](const Event& e) { EXPECT_EQ(e.notes, "n"); }},
      {"empty alarms remove all", {{"alarms", json::array()}},
       [](const Event& e) { EXPECT_TRUE(e.alarms.empty()); }},
      {"alarms replace", {{"alarms", {{{"relativeSeconds", 30}}}}},
       [](const Event& e) { EXPECT_EQ(e.alarms, (std::vector<Alarm>{{30.0, {}}})); }},
      {"recurrence as text clears", {{"recurrence", "weekly"}},
       [](const Event& e) { EXPECT_TRUE(e.recurrenceRules.empty()); }},
      {"recurrence decoded", {{"recurrence", {{"frequency", "monthly"}}}},
       [](const Event& e) {
         // ASSERT leaves only this lambda, which is enough to keep the next line from indexing an
         // empty list.
         ASSERT_EQ(e.recurrenceRules.size(), 1u);
         EXPECT_EQ(e.recurrenceRules[0].frequency, RecurrenceFrequency::monthly);
       }},
  };
  for (const Case& c : cases) {
    Event e = storedEvent();
    json params = times();
    // update stores a null member as null, where merge_patch would remove the key; the rows with a
    // null zone and null notes depend on that.
    params.update(c.extra);
    ASSERT_EQ(applyCode(params, e), "ok") << c.name;
    SCOPED_TRACE(c.name);
    c.check(e);
  }
}

// Start, end, zone, recurrence, alarms: the first bad field decides.
TEST(Apply, FailureOrder) {
  struct Case {
    json params;
    const char* code;
  };
  // Rows with two bad fields pin the order: a bad zone beside an empty recurrence object gives
  // bad_time_zone, and the same recurrence beside null alarms gives unsupported_rrule.
  const Case cases[] = {
      {{{"endISO", "2024-06-03T08:00:00Z"}}, "bad_params"},
      {{{"startISO", "2024-06-03T08:00:00Z"}, {"timeZone", "Nowhere/City"}}, "bad_params"},
      {{{"startISO", "2024-06-03T08:00:00Z"}, {"endISO", "x"}, {"timeZone", "Nowhere"}},
       "bad_params"},
      {{{"startISO", "2024-06-03T08:00:00Z"}, {"endISO", "2024-06-03T09:00:00Z"},
        {"timeZone", "Nowhere/City"}, {"recurrence", json::object()}},
       "bad_time_zone"},
      {{{"startISO", "2024-06-03T08:00:00Z"}, {"endISO", "2024-06-03T09:00:00Z"},
        {"timeZone", ""}},
       "bad_time_zone"},
      {{{"startISO", "2024-06-03T08:00:00Z"}, {"endISO", "2024-06-03T09:00:00Z"},
        {"recurrence", json::object()}, {"alarms", nullptr}},
       "unsupported_rrule"},
      {{{"startISO", "2024-06-03T08:00:00Z"}, {"endISO", "2024-06-03T09:00:00Z"},
        {"alarms", nullptr}},
       "bad_params"},
  };
  for (const Case& c : cases) {
    Event e = storedEvent();
    EXPECT_EQ(applyCode(c.params, e), c.code) << c.params;
  }
}

}  // namespace
}  // namespace eventkit::testing
