// Recurring series against occurrences computed independently (python-dateutil's rrule,
// localized with the RFC 5545 rules for spring gaps and repeated autumn times). The process
// zone is America/New_York; floating and all-day series are read in it.
#include "store_fixture.h"

namespace eventkit::vdir::testing {
namespace {

// Checks how the store expands recurrence rules by writing series as .ics items and comparing the
// starts a query returns with known answers. The first test writes the whole table into one
// calendar, queries once and separates the cases by UID. The second looks at the two edges of a
// query window on a single daily series. The third has no fixed answers: it cuts 90-day spans out
// of one long query and compares them with queries made for just those spans.
struct SeriesCase {
  // Also the file name, UID, summary and trace label, so two cases with the same name would
  // overwrite each other's item.
  const char* name;
  // The whole property line with its TZID or VALUE parameter, without the line ending; the rule
  // below, in contrast, lacks its "RRULE:" prefix.
  const char* dtstart;
  const char* rrule;
  std::vector<std::string> expected;  // occurrence starts, UTC
};

// A local time in a spring gap takes the offset from before the gap: 02:30 on 10 March 2024 in New
// York is read at UTC-5, giving 07:30Z. A time that occurs twice in autumn means the first: 01:30
// on 3 November is read at UTC-4, giving 05:30Z. UNTIL is inclusive, so the Berlin series still
// has its start at exactly 09:00Z on 29 October. Months without a day 31 are skipped, not moved to
// their last day. Each rule has a COUNT or an UNTIL, which keeps the long query finite.
const std::vector<SeriesCase> CASES = {
    {"daily_count_paris_spring", "DTSTART;TZID=Europe/Paris:20240329T090000", "FREQ=DAILY;COUNT=5",
     {"2024-03-29T08:00:00Z", "2024-03-30T08:00:00Z", "2024-03-31T07:00:00Z", "2024-04-01T07:00:00Z", "2024-04-02T07:00:00Z"}},
    {"weekly_interval_byday_until", "DTSTART;TZID=Europe/London:20240101T083000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;UNTIL=20240212T083000Z",
     {"2024-01-01T08:30:00Z", "2024-01-03T08:30:00Z", "2024-01-05T08:30:00Z", "2024-01-15T08:30:00Z", "2024-01-17T08:30:00Z", "2024-01-19T08:30:00Z", "2024-01-29T08:30:00Z", "2024-01-31T08:30:00Z", "2024-02-02T08:30:00Z", "2024-02-12T08:30:00Z"}},
    {"monthly_last_friday", "DTSTART;TZID=America/Los_Angeles:20240126T160000", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=6",
     {"2024-01-27T00:00:00Z", "2024-02-24T00:00:00Z", "2024-03-29T23:00:00Z", "2024-04-26T23:00:00Z", "2024-05-31T23:00:00Z", "2024-06-28T23:00:00Z"}},
    {"monthly_day_31", "DTSTART;TZID=Asia/Tokyo:20240131T120000", "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=5",
     {"2024-01-31T03:00:00Z", "2024-03-31T03:00:00Z", "2024-05-31T03:00:00Z", "2024-07-31T03:00:00Z", "2024-08-31T03:00:00Z"}},
    {"yearly_leap_day", "DTSTART;TZID=Australia/Sydney:20240229T070000", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=3",
     {"2024-02-28T20:00:00Z", "2028-02-28T20:00:00Z", "2032-02-28T20:00:00Z"}},
    {"monthly_last_weekday_setpos", "DTSTART;TZID=Europe/Berlin:20240131T170000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=6",
     {"2024-01-31T16:00:00Z", "2024-02-29T16:00:00Z", "2024-03-29T16:00:00Z", "2024-04-30T15:00:00Z", "2024-05-31T15:00:00Z", "2024-06-28T15:00:00Z"}},
    {"yearly_second_sunday_march", "DTSTART;TZID=America/Chicago:20240310T120000", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU;COUNT=4",
     {"2024-03-10T17:00:00Z", "2025-03-09T17:00:00Z", "2026-03-08T17:00:00Z", "2027-03-14T17:00:00Z"}},
    {"weekly_spring_gap", "DTSTART;TZID=America/New_York:20240303T023000", "FREQ=WEEKLY;COUNT=3",
     {"2024-03-03T07:30:00Z", "2024-03-10T07:30:00Z", "2024-03-17T06:30:00Z"}},
    {"daily_autumn_repeat", "DTSTART;TZID=America/New_York:20241102T013000", "FREQ=DAILY;COUNT=3",
     {"2024-11-02T05:30:00Z", "2024-11-03T05:30:00Z", "2024-11-04T06:30:00Z"}},
    {"daily_until_utc_berlin", "DTSTART;TZID=Europe/Berlin:20241025T100000", "FREQ=DAILY;UNTIL=20241029T090000Z",
     {"2024-10-25T08:00:00Z", "2024-10-26T08:00:00Z", "2024-10-27T09:00:00Z", "2024-10-28T09:00:00Z", "2024-10-29T09:00:00Z"}},
    {"floating_daily_across_dst", "DTSTART:20241101T090000", "FREQ=DAILY;COUNT=4",
     {"2024-11-01T13:00:00Z", "2024-11-02T13:00:00Z", "2024-11-03T14:00:00Z", "2024-11-04T14:00:00Z"}},
    {"all_day_weekly", "DTSTART;VALUE=DATE:20240105", "FREQ=WEEKLY;BYDAY=FR;COUNT=4",
     {"2024-01-05T05:00:00Z", "2024-01-12T05:00:00Z", "2024-01-19T05:00:00Z", "2024-01-26T05:00:00Z"}},
    {"daily_interval_three", "DTSTART:20240227T230000Z", "FREQ=DAILY;INTERVAL=3;COUNT=4",
     {"2024-02-27T23:00:00Z", "2024-03-01T23:00:00Z", "2024-03-04T23:00:00Z", "2024-03-07T23:00:00Z"}},
    {"yearly_week_20_monday", "DTSTART;TZID=Europe/Paris:20240513T080000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=3",
     {"2024-05-13T06:00:00Z", "2025-05-12T06:00:00Z", "2026-05-11T06:00:00Z"}},
    {"yearly_first_last_day", "DTSTART;TZID=Europe/Paris:20240101T100000", "FREQ=YEARLY;BYYEARDAY=1,-1;COUNT=4",
     {"2024-01-01T09:00:00Z", "2024-12-31T09:00:00Z", "2025-01-01T09:00:00Z", "2025-12-31T09:00:00Z"}},
    {"monthly_second_tuesday_interval", "DTSTART;TZID=America/Sao_Paulo:20240109T180000", "FREQ=MONTHLY;INTERVAL=2;BYDAY=2TU;COUNT=4",
     {"2024-01-09T21:00:00Z", "2024-03-12T21:00:00Z", "2024-05-14T21:00:00Z", "2024-07-09T21:00:00Z"}},
    // A start the rule does not produce is still the first of its COUNT occurrences
    // (RFC 5545: DTSTART always counts as the first); worked out by hand, not by rrule.
    {"weekly_count_unsynchronized_start", "DTSTART;TZID=Europe/Paris:20240103T100000", "FREQ=WEEKLY;BYDAY=MO;COUNT=3",
     {"2024-01-03T09:00:00Z", "2024-01-08T09:00:00Z", "2024-01-15T09:00:00Z"}},
};

class RecurrenceTable : public StoreTest {};

TEST_F(RecurrenceTable, OccurrencesMatchIndependentExpansion) {
  for (const auto& entry : CASES) {
    // The items carry no DTEND, since the table compares starts only.
    writeItem(entry.name, {std::string("UID:") + entry.name + "\r\n" + entry.dtstart + "\r\n" +
                           "RRULE:" + entry.rrule + "\r\nSUMMARY:" + entry.name + "\r\n"});
  }
  // Wide enough for every case; each case is told apart by its identifier.
  auto events = query("2023-12-01T00:00:00Z", "2033-01-01T00:00:00Z");
  for (const auto& entry : CASES) {
    SCOPED_TRACE(entry.name);
    std::vector<std::string> starts;
    for (const auto& event : events) {
      // An event without an external identifier also compares unequal to the name and is skipped.
      if (event.externalIdentifier != entry.name) continue;
      ASSERT_TRUE(event.occurrenceDate && event.startDate);
      // No item here has a RECURRENCE-ID override, so an occurrence's scheduled slot and its
      // actual start must agree.
      EXPECT_EQ(*event.occurrenceDate, *event.startDate);
      EXPECT_TRUE(event.hasRecurrenceRules());
      starts.push_back(iso(*event.startDate));
    }
    // Comparing whole vectors also catches a missing, extra, repeated or misplaced occurrence.
    EXPECT_EQ(starts, entry.expected);
  }
}

TEST_F(RecurrenceTable, WindowCutsSeriesAndKeepsOrder) {
  // Daily 09:00-10:00 New York; the window starts inside one occurrence and ends at another's
  // start, which is therefore not included.
  writeItem("daily", {"UID:daily\r\nDTSTART;TZID=America/New_York:20240301T090000\r\n"
                      "DTEND;TZID=America/New_York:20240301T100000\r\nRRULE:FREQ=DAILY\r\n"});
  // 14:30Z lies inside the March 9 occurrence, which runs from 14:00Z to 15:00Z, so that one is
  // included. 13:00Z on March 12 is 09:00 EDT, exactly a start.
  auto events = query("2024-03-09T14:30:00Z", "2024-03-12T13:00:00Z");
  std::vector<std::string> starts;
  for (const auto& event : events) starts.push_back(iso(*event.startDate));
  // 03-09 is EST (14:00Z); from 03-10 on EDT (13:00Z).
  EXPECT_EQ(starts, (std::vector<std::string>{"2024-03-09T14:00:00Z", "2024-03-10T13:00:00Z",
                                              "2024-03-11T13:00:00Z"}));
  // An occurrence cut by the window edge keeps its full hour, and so do those after the clock
  // change.
  for (const auto& event : events) EXPECT_EQ(*event.endDate - *event.startDate, std::chrono::hours{1});
}

// A window far from the start is expanded from near the window: it must hold exactly the
// occurrences a walk from the series' start finds there.
TEST_F(RecurrenceTable, WindowFarFromTheStartSeesWhatAWalkFromTheStartSees) {
  // A jump towards the window has to keep the phase of the interval counted from DTSTART. For
  // every fifth day from 1 January 2024, a window opening on 30 March 2025 must first find 31
  // March, which is day 455, or 91 steps of 5. The position in this list becomes the UID and is
  // also used below to exempt some rules, so a reordering must update those indexes.
  const std::vector<std::pair<const char*, const char*>> rules = {
      {"DTSTART;TZID=America/Los_Angeles:20240126T160000", "FREQ=MONTHLY;BYDAY=-1FR"},
      {"DTSTART;TZID=Australia/Sydney:20240229T070000", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29"},
      {"DTSTART;TZID=Europe/Berlin:20240102T170000", "FREQ=WEEKLY;INTERVAL=3;BYDAY=TU,TH"},
      {"DTSTART;TZID=Europe/Berlin:20240131T170000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"},
      {"DTSTART:20240101T230000Z", "FREQ=DAILY;INTERVAL=5"},
      {"DTSTART;TZID=America/New_York:20240101T013000", "FREQ=HOURLY;INTERVAL=7"},
      {"DTSTART;TZID=Europe/Paris:20240513T080000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO"},
      {"DTSTART;VALUE=DATE:20240105", "FREQ=WEEKLY;BYDAY=FR,SA"},
      {"DTSTART;TZID=Asia/Tokyo:20240131T120000", "FREQ=MONTHLY;BYMONTHDAY=31;UNTIL=20270101T000000Z"},
  };
  for (size_t i = 0; i < rules.size(); ++i)
    writeItem("rule" + std::to_string(i), {"UID:rule" + std::to_string(i) + "\r\n" +
                                           rules[i].first + "\r\nRRULE:" + rules[i].second + "\r\n"});
  // Keeps one series and only the starts in [from, to). A query can also return an occurrence that
  // began earlier and reaches into the window, such as the all-day Saturday of 29 March 2025 when
  // the window opens at 00:00Z on the 30th.
  auto startsOf = [](const std::vector<Event>& events, const std::string& uid, Instant from,
                     Instant to) {
    std::vector<std::string> starts;
    for (const auto& event : events)
      if (event.externalIdentifier == uid && *event.startDate >= from && *event.startDate < to)
        starts.push_back(iso(*event.startDate));
    return starts;
  };
  // The reference span begins before the earliest DTSTART and ends after the last window, which
  // closes on 30 March 2028.
  auto whole = query("2023-12-01T00:00:00Z", "2028-06-01T00:00:00Z");
  // The first window opens on the day European clocks go forward, the second at the instant they
  // go back in 2026, and the third crosses a year's end.
  for (const char* from : {"2025-03-30T00:00:00Z", "2026-10-25T01:00:00Z", "2027-12-31T12:00:00Z"}) {
    Instant start = at(from);
    Instant end = start + std::chrono::days{90};
    auto windowed = open().eventsMatching(start, end, {calendar()});
    for (size_t i = 0; i < rules.size(); ++i) {
      SCOPED_TRACE(std::string(rules[i].second) + " from " + from);
      const std::string uid = "rule" + std::to_string(i);
      auto expected = startsOf(whole, uid, start, end);
      EXPECT_EQ(startsOf(windowed, uid, start, end), expected);
      // Leap days, week 20 and the ended rule may have none here.
      if (i == 1 || i == 6 || i == 8) continue;
      // Two empty lists would compare equal and prove nothing, so the remaining rules must have at
      // least one start in each window.
      EXPECT_FALSE(expected.empty());
    }
  }
}

}  // namespace
}  // namespace eventkit::vdir::testing
