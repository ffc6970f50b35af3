/*
 * Table tests for recurrenceRule and alarmList, fed with JSON text. decodeRule and decodeAlarms
 * parse the text, call the decoder and fold its result or the HelperError code into one pair. The
 * failure tables look only at the code. The decode tables require "ok" first and then compare the
 * whole decoded value, so a field that was set by mistake fails as well.
 */
#include <gtest/gtest.h>

#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "test_dates.h"

namespace eventkit::testing {
namespace {

using Days = std::vector<RecurrenceDayOfWeek>;
using Ints = std::vector<std::int64_t>;

// "ok" with the rule (or none), or the error code.
std::pair<std::string, std::optional<RecurrenceRule>> decodeRule(const char* text) {
  std::optional<json> value;
  // A null text stands for an absent member. That differs from the text "null", which parses to a
  // JSON null and reaches the decoder through a valid pointer.
  if (text) value = json::parse(text);
  try {
    return {"ok", recurrenceRule(value ? &*value : nullptr)};
  } catch (const HelperError& e) {
    return {e.code, std::nullopt};
  }
}

// The base of most expected rules. Fields not set here keep their defaults, so the rows below need
// a default interval of 1, which is what the decoder writes for a missing one.
RecurrenceRule weekly() {
  RecurrenceRule r;
  r.frequency = RecurrenceFrequency::weekly;
  return r;
}

// Builds an expected rule inside a table row: change edits a fresh weekly rule in place, and
// whatever it leaves alone must decode to the default.
template <typename F>
RecurrenceRule weeklyWith(F change) {
  RecurrenceRule r = weekly();
  change(r);
  return r;
}

TEST(RecurrenceRule, NoRuleForAbsentOrNonObjects) {
  // The cast gives the braced list one element type; a bare nullptr beside string literals would
  // not deduce. A rule wrapped in an array is not looked for and counts as no rule.
  for (const char* text : {static_cast<const char*>(nullptr), "null", "\"weekly\"", "[]",
                           "[{\"frequency\": \"weekly\"}]", "3", "true"}) {
    auto [code, rule] = decodeRule(text);
    EXPECT_EQ(code, "ok") << (text ? text : "absent");
    EXPECT_FALSE(rule) << (text ? text : "absent");
  }
}

TEST(RecurrenceRule, FailureTable) {
  struct Case {
    const char* text;
    const char* code;
  };
  // A day that is missing, a text, 2.5 or true fails like 0 or 8. Day 0 beside the end date "x"
  // gives unsupported_rrule, because weekdays are decoded before the end. A count of 0 or true
  // does not shield an unreadable end date.
  const Case cases[] = {
      {R"({})", "unsupported_rrule"},
      {R"({"frequency": "Weekly"})", "unsupported_rrule"},
      {R"({"frequency": "hourly"})", "unsupported_rrule"},
      {R"({"frequency": 1})", "unsupported_rrule"},
      {R"({"frequency": null, "daysOfWeek": [{"day": 9}]})", "unsupported_rrule"},
      {R"({"frequency": "weekly", "daysOfWeek": [{"day": 2}, {"day": 0}]})", "unsupported_rrule"},
      {R"({"frequency": "weekly", "daysOfWeek": [{"day": 8}]})", "unsupported_rrule"},
      {R"({"frequency": "weekly", "daysOfWeek": [{"week": 1}]})", "unsupported_rrule"},
      {R"({"frequency": "weekly", "daysOfWeek": [{"day": "2"}]})", "unsupported_rrule"},
      {R"({"frequency": "weekly", "daysOfWeek": [{"day": 2.5}]})", "unsupported_rrule"},
      {R"({"frequency": "weekly", "daysOfWeek": [{"day": true}]})", "unsupported_rrule"},
      {R"({"frequency": "weekly", "daysOfWeek": [{"day": 0}], "endISO": "x"})",
       "unsupported_rrule"},
      {R"({"frequency": "weekly", "endISO": "2024-13-01"})", "bad_params"},
      {R"({"frequency": "weekly", "count": 0, "endISO": "soon"})", "bad_params"},
      {R"({"frequency": "weekly", "count": true, "endISO": "soon"})", "bad_params"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeRule(c.text).first, c.code) << c.text;
}

TEST(RecurrenceRule, DecodeTable) {
  struct Case {
    const char* text;
    RecurrenceRule want;
  };
  // One row writes this instant as 02:00 at +02:00, so the offset has to be applied for the two to
  // match.
  const Instant end = at("2024-09-01T00:00:00Z");
  // Rows that expect plain weekly() hold values that are dropped quietly. As an interval, -3, "4",
  // 2.5, true, 1e300 and 2^64 - 1 all end up as 1, while 3.0 is whole and gives 3.
  const Case cases[] = {
      {R"({"frequency": "weekly"})", weekly()},
      {R"({"frequency": "daily", "interval": 2})",
       [] {
         // No frequency is set here, so this row needs daily to be the default of RecurrenceRule.
         RecurrenceRule r;
         r.interval = 2;
         return r;
       }()},
      {R"({"frequency": "monthly", "interval": 3.0})",
       [] {
         RecurrenceRule r;
         r.frequency = RecurrenceFrequency::monthly;
         r.interval = 3;
         return r;
       }()},
      {R"({"frequency": "yearly", "interval": 0})",
       [] {
         RecurrenceRule r;
         r.frequency = RecurrenceFrequency::yearly;
         return r;
       }()},
      {R"({"frequency": "weekly", "interval": -3})", weekly()},
      {R"({"frequency": "weekly", "interval": "4"})", weekly()},
      {R"({"frequency": "weekly", "interval": 2.5})", weekly()},
      {R"({"frequency": "weekly", "interval": true})", weekly()},
      {R"({"frequency": "weekly", "interval": 1e300})", weekly()},
      {R"({"frequency": "weekly", "interval": 18446744073709551615})", weekly()},
      {R"({"frequency": "weekly", "daysOfWeek": []})", weekly()},
      {R"({"frequency": "weekly", "daysOfWeek": ["MO", {"day": 0}]})", weekly()},
      {R"({"frequency": "weekly", "daysOfWeek": [{"day": 4}, {"day": 2, "week": -1},
                                                   {"day": 4}, {"day": 7, "week": 0},
                                                   {"day": 1, "week": "1"}]})",
       weeklyWith([](RecurrenceRule& r) {
         // Order and duplicates stay as sent. The ordinals -1 and 0 are kept, while the text "1"
         // leaves the ordinal empty without dropping the day.
         r.daysOfTheWeek = Days{{4, {}}, {2, -1}, {4, {}}, {7, 0}, {1, {}}};
       })},
      {R"({"frequency": "weekly", "count": 5, "endISO": "unreadable"})",
       weeklyWith([](RecurrenceRule& r) { r.end = RecurrenceEnd{{}, 5}; })},
      {R"({"frequency": "weekly", "count": -1, "endISO": "2024-09-01T02:00:00+02:00"})",
       weeklyWith([&](RecurrenceRule& r) { r.end = RecurrenceEnd{end, {}}; })},
      {R"({"frequency": "weekly", "count": 0, "endISO": null})", weekly()},
      {R"({"frequency": "weekly", "endISO": 1725148800})", weekly()},
      {R"({"frequency": "weekly", "daysOfMonth": [1, "2"], "monthsOfYear": [13, 1, 13],
           "setPositions": [-1], "weeksOfYear": [5], "daysOfYear": [100]})",
       weeklyWith([](RecurrenceRule& r) {
         // The month days are missing here because the text "2" drops their whole list. Month 13
         // stays, since months are not range-checked, and weeksOfYear and daysOfYear are not read.
         r.monthsOfTheYear = Ints{13, 1, 13};
         r.setPositions = Ints{-1};
       })},
      {R"({"frequency": "weekly", "daysOfMonth": [-1, 31], "monthsOfYear": [],
           "setPositions": [true]})",
       weeklyWith([](RecurrenceRule& r) { r.daysOfTheMonth = Ints{-1, 31}; })},
  };
  for (const Case& c : cases) {
    auto [code, rule] = decodeRule(c.text);
    ASSERT_EQ(code, "ok") << c.text;
    // Must be fatal, because the next line dereferences the rule.
    ASSERT_TRUE(rule) << c.text;
    EXPECT_EQ(*rule, c.want) << c.text;
  }
}

std::pair<std::string, std::vector<Alarm>> decodeAlarms(const char* text) {
  std::optional<json> value;
  if (text) value = json::parse(text);
  try {
    return {"ok", alarmList(value ? &*value : nullptr)};
  } catch (const HelperError& e) {
    return {e.code, {}};
  }
}

TEST(AlarmList, FailureTable) {
  // Unlike a recurrence, an absent or null list is an error here. One bad element fails the whole
  // list wherever it stands: the last row has two good alarms before it. Offsets given as text or
  // boolean do not count, and neither does a numeric date.
  for (const char* text : {static_cast<const char*>(nullptr), "null", R"({"relativeSeconds": 0})",
                           R"("-900")", R"([{"relativeSeconds": 0}, 5])", R"([{}])",
                           R"([{"relativeSeconds": "-900"}])",
                           R"([{"relativeSeconds": true}])",
                           R"([{"relativeSeconds": "-900", "absoluteISO": "tomorrow"}])",
                           R"([{"absoluteISO": 1725148800}])",
                           R"([{"relativeSeconds": 0}, {"relativeSeconds": 60}, {"x": 1}])"})
    EXPECT_EQ(decodeAlarms(text).first, "bad_params") << (text ? text : "absent");
}

TEST(AlarmList, DecodeTable) {
  // The rows write this instant with a +02:00 offset, with milliseconds and plainly; all three
  // must compare equal.
  const Instant when = at("2024-06-03T08:45:00Z");
  struct Case {
    const char* text;
    std::vector<Alarm> want;
  };
  // In each expected alarm, {} marks the half that is not set. A numeric relativeSeconds wins and
  // the date beside it is not read, so "garbage" passes; an offset given as text falls back to the
  // date. Fractions such as 90.5 are kept, and an empty list is valid.
  const Case cases[] = {
      {"[]", {}},
      {R"([{"relativeSeconds": -900}, {"relativeSeconds": 0}, {"relativeSeconds": 90.5}])",
       {{-900.0, {}}, {0.0, {}}, {90.5, {}}}},
      {R"([{"relativeSeconds": -60, "absoluteISO": "garbage"}])", {{-60.0, {}}}},
      {R"([{"relativeSeconds": "-900", "absoluteISO": "2024-06-03T10:45:00+02:00"}])",
       {{{}, when}}},
      {R"([{"absoluteISO": "2024-06-03T08:45:00.000Z"}, {"relativeSeconds": -300},
           {"absoluteISO": "2024-06-03T08:45:00Z"}])",
       {{{}, when}, {-300.0, {}}, {{}, when}}},
  };
  for (const Case& c : cases) {
    auto [code, alarms] = decodeAlarms(c.text);
    ASSERT_EQ(code, "ok") << c.text;
    EXPECT_EQ(alarms, c.want) << c.text;
  }
}

}  // namespace
}  // namespace eventkit::testing
