// The bound of a counted series, found without stepping it, is never before its last
// occurrence: rules of every frequency, with and without filters, in a zone with DST.
#include "ical/series_reach.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ical/ics_item.h"
#include "ical/recurrence.h"

namespace eventkit::ical {
namespace {

ParsedItem seriesOf(const std::string& start, const std::string& rule) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:series\r\n"
      "DTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:" + start + "\r\nDURATION:PT1H\r\n"
      "RRULE:" + rule + "\r\nSUMMARY:Series\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto item = parseItem(text);
  EXPECT_TRUE(item && item->master) << rule;
  return item ? std::move(*item) : ParsedItem{};
}

TEST(SeriesReach, ACountedSeriesEndsBeforeItsBound) {
  ::setenv("TZ", "UTC", 1);
  const char* const rules[] = {
      "FREQ=SECONDLY;COUNT=5000",
      "FREQ=MINUTELY;INTERVAL=7;COUNT=3000",
      "FREQ=HOURLY;INTERVAL=5;BYDAY=MO;COUNT=40",
      "FREQ=HOURLY;BYHOUR=9;BYMINUTE=30;COUNT=40",
      "FREQ=DAILY;COUNT=400",
      "FREQ=DAILY;BYMONTH=2;COUNT=90",
      "FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,FR;COUNT=50",
      "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=30",
      "FREQ=MONTHLY;BYDAY=-1FR;COUNT=30",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=30",
      "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=4",
      "FREQ=YEARLY;BYWEEKNO=53;BYDAY=MO;COUNT=4",
      "FREQ=YEARLY;BYYEARDAY=366;COUNT=3",
  };
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    // Over the change to summer time, and across 2100, which has no February 29th.
    const ParsedItem item = seriesOf("20960301T093000", rule);
    if (!item.master) continue;
    const auto from = instantOf(item.master->start);
    const auto starts = occurrenceStarts(*item.master, from, from + date::years{60});
    ASSERT_FALSE(starts.empty());
    const auto bound = latestStartBound(*item.master);
    ASSERT_TRUE(bound.has_value());
    EXPECT_GE(*bound, starts.back());
  }
}

TEST(SeriesReach, OneWithoutEndOrBeyondEveryTimeHasNone) {
  for (const char* rule : {"FREQ=DAILY", "FREQ=YEARLY;INTERVAL=30000;BYMONTHDAY=1;COUNT=2000000000"}) {
    SCOPED_TRACE(rule);
    const ParsedItem item = seriesOf("20260301T093000", rule);
    ASSERT_TRUE(item.master);
    EXPECT_FALSE(latestStartBound(*item.master).has_value());
  }
  // An UNTIL is a bound as it is written.
  const ParsedItem until = seriesOf("20260301T093000", "FREQ=MINUTELY;UNTIL=20260302T000000Z");
  ASSERT_TRUE(until.master);
  const auto bound = latestStartBound(*until.master);
  ASSERT_TRUE(bound.has_value());
  EXPECT_GE(*bound, date::sys_days{date::year{2026} / 3 / 2});
}

}  // namespace
}  // namespace eventkit::ical
