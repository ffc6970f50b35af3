// Files as other calendar programs write them list the events their authors meant: several
// versions of one event, Exchange's all-day overrides, overrides of no instance, zones nobody
// defines, mixed DATE and DATE-TIME values, sloppy rules, period RDATEs and calendar-wide
// zones. Each table lists a file over a window and compares every occurrence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ical/ics_item.h"
#include "ical/ics_writer.h"
#include "ical/occurrences.h"
#include "ical/recurrence.h"

namespace eventkit::ical {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  // Puts `zone` in place for everything this process reads from TZ until the object goes out of
  // scope. Nested or repeated use works as long as the objects end in reverse order, which block
  // scope ensures.
  explicit ScopedTz(const char* zone) {
    // The old value is copied before setenv runs, because the pointer getenv returns may go stale
    // as soon as the environment changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
  }
  // A TZ that was not set is removed rather than set to an empty text, since the two can mean
  // different zones.
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
  }

 private:
  // None when TZ was not set at all; a TZ set to an empty text is held as an empty string.
  std::optional<std::string> old_;
};

// Prints in UTC whatever TZ says, down to the minute, so seconds do not show in a listing.
std::string iso(date::sys_seconds time) { return date::format("%Y-%m-%dT%H:%M", time); }

// "YYYY-MM-DDTHH:MM" in UTC.
Instant at(const std::string& text) {
  // The parts start at zero so that a text sscanf cannot read leaves known values behind.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  // Five is the number of fields that must be read. EXPECT is used because ASSERT returns without
  // a value, which a function with a result cannot do; a bad text fails the test but the function
  // still goes on.
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d", &year, &month, &day, &hour, &minute), 5) << text;
  const date::sys_days days{date::year{year} / month / day};
  // The sum is counted in minutes, so the cast to milliseconds loses nothing.
  return std::chrono::time_point_cast<std::chrono::milliseconds>(
      days + std::chrono::hours{hour} + std::chrono::minutes{minute});
}

// Wraps each event body in its BEGIN and END lines. Nothing here adds a line break after `head` or
// a body, so each must end in CRLF itself or it runs into the next line. `head` comes before the
// events and carries what belongs to the whole calendar, such as a VTIMEZONE or X-WR-TIMEZONE.
std::string calendar(const std::vector<std::string>& events, const std::string& head = "") {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + head;
  for (const auto& event : events) text += "BEGIN:VEVENT\r\n" + event + "END:VEVENT\r\n";
  return text + "END:VCALENDAR\r\n";
}

// Every occurrence of `text` in [from, to) as "slot start/end title", sorted (UTC).
std::vector<std::string> listing(const std::string& text, const std::string& from,
                                 const std::string& to) {
  auto item = parseItem(text);
  // A text that cannot be parsed gives a line no table expects, so it shows up as a mismatch
  // instead of passing for an empty listing.
  if (!item) return {"unreadable"};
  SeriesExpansion expansion;
  std::vector<Occurrence> found;
  // With `overlapping`, an occurrence that starts before `from` but still runs into the window
  // counts. The ten-day period from March 5th is found this way in a window holding only March
  // 12th.
  appendOccurrences(*item, at(from), at(to), WindowMatch::overlapping, expansion, found);
  std::vector<std::string> lines;
  // The slot is the time the series gives the instance, and the start is where it really takes
  // place. They differ for a moved instance: slot 2024-01-15T11:00 with start 2024-01-15T16:00. An
  // event without a SUMMARY leaves a trailing space.
  for (const auto& occurrence : found)
    lines.push_back(iso(occurrence.slot) + " " + iso(occurrence.start) + "/" + iso(occurrence.end) +
                    " " + occurrence.data->title.value_or(""));
  // The fields have fixed widths and run from year to minute, so sorting the text sorts by slot
  // first, then by start. Expected lists must be written in that order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The listing of `events` in every order of its components; they must all agree.
std::vector<std::string> listingInAnyOrder(std::vector<std::string> events, const std::string& from,
                                           const std::string& to, const std::string& head = "") {
  // next_permutation only moves forward from the order it is given and stops at the last one, so
  // starting from the sorted order is what makes it reach them all: 2 orders for two events, 24
  // for four.
  std::sort(events.begin(), events.end());
  const auto first = listing(calendar(events, head), from, to);
  while (std::next_permutation(events.begin(), events.end())) {
    const auto other = listing(calendar(events, head), from, to);
    // Each order is held against the first one only, which is enough to show that all agree. The
    // calendar text is printed because the failing order cannot be told from the case's name.
    EXPECT_EQ(other, first) << calendar(events, head);
    // EXPECT does not stop the loop, so it is left here after the first difference; otherwise four
    // events could report up to 23 of them.
    if (other != first) break;
  }
  return first;
}

// One row of a table: the VEVENT bodies of a calendar, without their BEGIN and END lines, and the
// sorted lines `listing` must give for them.
struct Case {
  const char* name;
  std::vector<std::string> events;
  std::vector<std::string> expected;
  // The default lets a row leave out its last field when the calendar needs nothing before its
  // events.
  std::string head = "";
};

// All rows share one window, so it has to be wide enough for every expected line and for any wrong
// occurrence that should be noticed. The trace names the row in a failure.
void runTable(const std::vector<Case>& cases, const std::string& from, const std::string& to) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listingInAnyOrder(c.events, from, to, c.head), c.expected);
  }
}

// Gives Mondays January 1st, 8th and 15th at 10:00 in Berlin, which is 09:00 UTC in winter. No
// expected line has that time, so any trace of this version in a listing is an error.
const std::string WEEKLY_MASTER_V0 =
    "UID:w\r\nSEQUENCE:0\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:old\r\n"
    "DTSTART;TZID=Europe/Berlin:20240101T100000\r\nDTEND;TZID=Europe/Berlin:20240101T110000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=3\r\n";
// Same UID, but moved to noon in Berlin, 11:00 UTC. COUNT=3 still counts the instance the EXDATE
// takes out, so January 1st and 15th are left and no fourth Monday replaces the 8th.
const std::string WEEKLY_MASTER_V1 =
    "UID:w\r\nSEQUENCE:1\r\nDTSTAMP:20240102T000000Z\r\nSUMMARY:new\r\n"
    "DTSTART;TZID=Europe/Berlin:20240101T120000\r\nDTEND;TZID=Europe/Berlin:20240101T130000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=3\r\nEXDATE;TZID=Europe/Berlin:20240108T120000\r\n";

// Pins how one version is picked among components that share a UID: SEQUENCE first, then
// LAST-MODIFIED, then DTSTAMP. The same ranking holds between two overrides of one instance and
// between a master and a component that has both a RECURRENCE-ID and an RRULE.
TEST(ReadingTest, TheVersionWithTheHighestSequenceIsTheEvent) {
  // No event here names this zone, so a Berlin time read in the process zone by mistake would
  // show: 12:00 would come out as 17:00 UTC instead of 11:00.
  ScopedTz tz("America/New_York");
  // The stale override has SEQUENCE 0 against the master's 1, and its RECURRENCE-ID of 10:00 fits
  // only the old master's slots, so it is left out. In the row with two overrides, SEQUENCE 3
  // beats 1 and the start becomes 17:00 in Berlin, 16:00 UTC, while the slot stays at 11:00 UTC.
  // Events without a DTEND are listed with equal start and end.
  runTable(
      {
          {"two masters: the higher SEQUENCE wins",
           {WEEKLY_MASTER_V0, WEEKLY_MASTER_V1},
           {"2024-01-01T11:00 2024-01-01T11:00/2024-01-01T12:00 new",
            "2024-01-15T11:00 2024-01-15T11:00/2024-01-15T12:00 new"}},
          {"equal SEQUENCE: the later LAST-MODIFIED wins over DTSTAMP order",
           {"UID:w\r\nSEQUENCE:2\r\nLAST-MODIFIED:20240105T000000Z\r\nDTSTAMP:20240101T000000Z\r\n"
            "SUMMARY:later\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\n",
            "UID:w\r\nSEQUENCE:2\r\nLAST-MODIFIED:20240104T000000Z\r\nDTSTAMP:20240109T000000Z\r\n"
            "SUMMARY:earlier\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\n"},
           {"2024-01-01T10:00 2024-01-01T10:00/2024-01-01T11:00 later"}},
          {"equal SEQUENCE, no LAST-MODIFIED: the later DTSTAMP wins",
           {"UID:w\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:a\r\nDTSTART:20240101T100000Z\r\n",
            "UID:w\r\nDTSTAMP:20240102T000000Z\r\nSUMMARY:b\r\nDTSTART:20240101T100000Z\r\n"},
           {"2024-01-01T10:00 2024-01-01T10:00/2024-01-01T10:00 b"}},
          {"two overrides of one instance: one is listed, the newer",
           {WEEKLY_MASTER_V1,
            "UID:w\r\nSEQUENCE:1\r\nSUMMARY:moved\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240115T120000\r\n"
            "DTSTART;TZID=Europe/Berlin:20240115T150000\r\nDTEND;TZID=Europe/Berlin:20240115T160000\r\n",
            "UID:w\r\nSEQUENCE:3\r\nSUMMARY:moved again\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240115T120000\r\n"
            "DTSTART;TZID=Europe/Berlin:20240115T170000\r\nDTEND;TZID=Europe/Berlin:20240115T180000\r\n"},
           {"2024-01-01T11:00 2024-01-01T11:00/2024-01-01T12:00 new",
            "2024-01-15T11:00 2024-01-15T16:00/2024-01-15T17:00 moved again"}},
          {"an override of an instance the current master excludes is not listed",
           {WEEKLY_MASTER_V1,
            "UID:w\r\nSEQUENCE:1\r\nSUMMARY:moved\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240108T120000\r\n"
            "DTSTART;TZID=Europe/Berlin:20240108T150000\r\n"},
           {"2024-01-01T11:00 2024-01-01T11:00/2024-01-01T12:00 new",
            "2024-01-15T11:00 2024-01-15T11:00/2024-01-15T12:00 new"}},
          {"an override older than the master, of an instance the rule no longer gives",
           {WEEKLY_MASTER_V1,
            "UID:w\r\nSEQUENCE:0\r\nSUMMARY:stale\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240115T100000\r\n"
            "DTSTART;TZID=Europe/Berlin:20240115T150000\r\n"},
           {"2024-01-01T11:00 2024-01-01T11:00/2024-01-01T12:00 new",
            "2024-01-15T11:00 2024-01-15T11:00/2024-01-15T12:00 new"}},
          {"a split copy of the master with a RECURRENCE-ID loses to the newer master",
           {WEEKLY_MASTER_V1,
            "UID:w\r\nSEQUENCE:0\r\nSUMMARY:split\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240101T100000\r\n"
            "DTSTART;TZID=Europe/Berlin:20240101T100000\r\nDTEND;TZID=Europe/Berlin:20240101T110000\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=3\r\n"},
           {"2024-01-01T11:00 2024-01-01T11:00/2024-01-01T12:00 new",
            "2024-01-15T11:00 2024-01-15T11:00/2024-01-15T12:00 new"}},
      },
      "2023-12-25T00:00", "2024-02-01T00:00");
}

// An override of an all-day series may name its day as midnight in some zone. What must count is
// the date as written, April 16th, and not the instant that midnight stands for.
TEST(ReadingTest, ExchangeOverridesOfAllDaySeriesMatchTheirDay) {
  // Gives the five days from April 13th to 17th.
  const std::string master =
      "UID:x\r\nSUMMARY:day\r\nDTSTART;VALUE=DATE:20200413\r\nDTEND;VALUE=DATE:20200414\r\n"
      "RRULE:FREQ=DAILY;COUNT=5\r\n";
  // In April this zone is an hour ahead of UTC, so its midnight on the 16th is 23:00 UTC on the
  // 15th. Matching by the UTC date would replace the wrong day. The Pacific name used below has no
  // definition in this calendar.
  const std::string gmt =
      "BEGIN:VTIMEZONE\r\nTZID:GMT Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T020000\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
      "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T010000\r\nTZOFFSETFROM:+0000\r\n"
      "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  // The zones lie on both sides of UTC, so a date taken from a converted instant slips in at least
  // one of them: 2020-04-16T00:00Z is still the 15th in Los Angeles.
  for (const char* zone : {"UTC", "Europe/London", "America/Los_Angeles", "Asia/Tokyo"}) {
    ScopedTz tz(zone);
    SCOPED_TRACE(zone);
    // Four ways to name the same day: in a zone the file defines, in UTC, in a zone it does not
    // define, and as a plain date. All must give the same result.
    for (const std::string& id :
         {std::string("RECURRENCE-ID;TZID=GMT Standard Time:20200416T000000\r\n"),
          std::string("RECURRENCE-ID:20200416T000000Z\r\n"),
          std::string("RECURRENCE-ID;TZID=Pacific Standard Time:20200416T000000\r\n"),
          std::string("RECURRENCE-ID;VALUE=DATE:20200416\r\n")}) {
      SCOPED_TRACE(id);
      const std::string moved = "UID:x\r\nSUMMARY:moved\r\n" + id +
                                "DTSTART;VALUE=DATE:20200420\r\nDTEND;VALUE=DATE:20200421\r\n";
      auto item = parseItem(calendar({master, moved}, gmt));
      ASSERT_TRUE(item);
      SeriesExpansion expansion;
      std::vector<Occurrence> found;
      // The window is in UTC and leaves more than a week on each side of the days expected, so no
      // process zone can push one of them out.
      appendOccurrences(*item, at("2020-04-01T00:00"), at("2020-05-01T00:00"),
                        WindowMatch::overlapping, expansion, found);
      std::vector<std::string> days;
      // All-day events begin at midnight in the process zone, so the days are read there. In Tokyo
      // the 16th begins at 15:00 UTC on the 15th, and the UTC date would be a day early. The part
      // before ">" is the instance's own day, the part after it the day it moved to.
      for (const auto& o : found)
        days.push_back(date::format("%F", date::floor<date::days>(processZone()->to_local(o.slot))) +
                       ">" + date::format("%F", date::floor<date::days>(processZone()->to_local(o.start))));
      std::sort(days.begin(), days.end());
      EXPECT_EQ(days, (std::vector<std::string>{"2020-04-13>2020-04-13", "2020-04-14>2020-04-14",
                                                "2020-04-15>2020-04-15", "2020-04-16>2020-04-20",
                                                "2020-04-17>2020-04-17"}));
    }
  }
}

// An override is tied to its instance by the wall time it names as well as by the instant, and one
// that fits no instance is still listed, as an occurrence of its own.
TEST(ReadingTest, OverridesMatchHoweverTheMastersZoneWasResolved) {
  // The undefined zone "foo" falls back to this zone, so 10:00 there is 09:00 UTC in January.
  ScopedTz tz("Europe/Amsterdam");
  // In the London row the RECURRENCE-ID is 10:00 UTC but the instance is at 09:00 UTC; they match
  // on the wall time 10:00, or the 8th would be listed twice. In the New York row the floating
  // 10:00 means 15:00 UTC, as the master's zone has it; read in Amsterdam it would be 09:00 UTC
  // and miss. The window spans eleven years because the monthly row is in 2014.
  runTable(
      {
          {"an override of no instance is listed once",
           {"UID:m\r\nSUMMARY:monthly\r\nDTSTART;TZID=Europe/Amsterdam:20140701T090000\r\n"
            "DTEND;TZID=Europe/Amsterdam:20140701T100000\r\nRRULE:FREQ=MONTHLY;COUNT=2\r\n",
            "UID:m\r\nSUMMARY:stray\r\nRECURRENCE-ID;TZID=Europe/Amsterdam:20140707T070000\r\n"
            "DTSTART;TZID=Europe/Amsterdam:20140707T070000\r\nDTEND;TZID=Europe/Amsterdam:20140707T080000\r\n"},
           {"2014-07-01T07:00 2014-07-01T07:00/2014-07-01T08:00 monthly",
            "2014-07-07T05:00 2014-07-07T05:00/2014-07-07T06:00 stray",
            "2014-08-01T07:00 2014-08-01T07:00/2014-08-01T08:00 monthly"}},
          {"a master in a zone nobody defines, overrides in the same name",
           {"UID:f\r\nSUMMARY:weekly\r\nDTSTART;TZID=foo:20240101T100000\r\n"
            "DTEND;TZID=foo:20240101T110000\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n",
            "UID:f\r\nSUMMARY:moved\r\nRECURRENCE-ID;TZID=foo:20240108T100000\r\n"
            "DTSTART;TZID=foo:20240108T140000\r\nDTEND;TZID=foo:20240108T150000\r\n"},
           {"2024-01-01T09:00 2024-01-01T09:00/2024-01-01T10:00 weekly",
            "2024-01-08T09:00 2024-01-08T13:00/2024-01-08T14:00 moved"}},
          {"a master in a zone nobody defines, overrides in a known zone",
           {"UID:f\r\nSUMMARY:weekly\r\nDTSTART;TZID=foo:20240101T100000\r\n"
            "DTEND;TZID=foo:20240101T110000\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n",
            "UID:f\r\nSUMMARY:moved\r\nRECURRENCE-ID;TZID=Europe/London:20240108T100000\r\n"
            "DTSTART;TZID=Europe/London:20240108T140000\r\nDTEND;TZID=Europe/London:20240108T150000\r\n"},
           {"2024-01-01T09:00 2024-01-01T09:00/2024-01-01T10:00 weekly",
            "2024-01-08T09:00 2024-01-08T14:00/2024-01-08T15:00 moved"}},
          {"a zoned master, a floating RECURRENCE-ID read in the master's zone",
           {"UID:z\r\nSUMMARY:weekly\r\nDTSTART;TZID=America/New_York:20240101T100000\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=2\r\n",
            "UID:z\r\nSUMMARY:moved\r\nRECURRENCE-ID:20240108T100000\r\n"
            "DTSTART;TZID=America/New_York:20240108T120000\r\n"},
           {"2024-01-01T15:00 2024-01-01T15:00/2024-01-01T15:00 weekly",
            "2024-01-08T15:00 2024-01-08T17:00/2024-01-08T17:00 moved"}},
      },
      "2013-12-01T00:00", "2025-01-01T00:00");
}

// A DATE start with a DATE-TIME end still makes an all-day event. The end is the date in the end's
// own zone; a time after midnight takes that day in too, and the event lasts at least one day. The
// process zone must not change any of this.
TEST(ReadingTest, AllDayEventsWithADateTimeEndEndWithThatDate) {
  // Returns the lines listed for the event, not a duration; it is used to check that the event is
  // listed exactly once.
  const auto length = [](const std::string& end) {
    const auto lines = listing(calendar({"UID:h\r\nSUMMARY:holiday\r\nDTSTART;VALUE=DATE:20230724\r\n" + end}),
                               "2023-07-01T00:00", "2023-10-01T00:00");
    return lines;
  };
  struct DayCase {
    const char* end;
    const char* lastDay;  // the day after the event, at the helper's midnight
  };
  // The end is exclusive. 23:00 on August 16th includes the 16th, so the end is the 17th; noon on
  // the 17th gives the 18th. Midnight on July 24th is the start day itself and would leave no
  // length, so it becomes the 25th.
  const std::vector<DayCase> cases = {
      {"DTEND:20230817T000000Z\r\n", "2023-08-17"},                     // 24 days, not one
      {"DTEND;TZID=Europe/Berlin:20230817T000000\r\n", "2023-08-17"},   // its own zone's midnight
      {"DTEND:20230816T230000Z\r\n", "2023-08-17"},                     // later that day: included
      {"DTEND:20230817T120000\r\n", "2023-08-18"},                      // floating, as written
      {"DTEND;TZID=America/New_York:20230724T000000\r\n", "2023-07-25"},  // never under a day
      {"DTEND;VALUE=DATE:20230817\r\n", "2023-08-17"},
  };
  // Zones far on either side of UTC: midnight UTC on August 17th is noon that day in Auckland but
  // still the 16th in Los Angeles.
  for (const char* zone : {"UTC", "Pacific/Auckland", "America/Los_Angeles"}) {
    ScopedTz tz(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.end);
      const auto lines = length(c.end);
      // ASSERT ends the whole test here, since a wrong number of occurrences makes the checks on
      // the end pointless.
      ASSERT_EQ(lines.size(), 1u);
      auto item = parseItem(calendar({std::string("UID:h\r\nDTSTART;VALUE=DATE:20230724\r\n") + c.end}));
      ASSERT_TRUE(item);
      // The end is asked of the master directly because the listing prints UTC, while the claim is
      // about midnight in the process zone.
      const auto start = instantOf(item->master->start);
      const auto end = item->master->endFor(start);
      EXPECT_EQ(date::format("%F %T", processZone()->to_local(start)), "2023-07-24 00:00:00");
      EXPECT_EQ(date::format("%F %T", processZone()->to_local(end)), std::string(c.lastDay) + " 00:00:00");
    }
  }
}

// A bad number is ignored when the rule still says clearly what it means, and otherwise the rule
// goes and only DTSTART is left. A dropped rule is reported on standard error; one that was mended
// is not.
TEST(ReadingTest, RulesWithOneBadNumberAreMendedOthersDropped) {
  // In UTC an all-day event starts on the UTC date of the same name, so the days below can be
  // taken without converting to local time.
  ScopedTz tz("UTC");
  struct RuleCase {
    const char* rule;
    std::vector<std::string> days;  // the instances, by day
    bool named;                     // dropped, and named on standard error
  };
  // COUNT=-1 can be ignored beside an UNTIL: every fourth Monday runs to March 25th, and April
  // 22nd is past the end. Without an UNTIL, ignoring it would leave a rule with no end, so that
  // rule is dropped. INTERVAL 0 and -2 are read as 1; taken as 2, the third rule would lose
  // January 2nd. An unknown part, a missing FREQ and an unknown FREQ drop the rule too.
  const std::vector<RuleCase> cases = {
      {"FREQ=WEEKLY;UNTIL=20240331;COUNT=-1;INTERVAL=4;BYDAY=MO",
       {"2024-01-01", "2024-01-29", "2024-02-26", "2024-03-25"}, false},
      {"FREQ=DAILY;INTERVAL=0;COUNT=3", {"2024-01-01", "2024-01-02", "2024-01-03"}, false},
      {"FREQ=DAILY;INTERVAL=-2;UNTIL=20240102", {"2024-01-01", "2024-01-02"}, false},
      {"FREQ=WEEKLY;UNTL=20240331", {"2024-01-01"}, true},
      {"FREQ=WEEKLY;COUNT=-1", {"2024-01-01"}, true},
      {"COUNT=3;INTERVAL=0", {"2024-01-01"}, true},
      {"FREQ=FORTNIGHTLY;COUNT=3", {"2024-01-01"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string text = calendar({std::string("UID:r\r\nSUMMARY:r\r\nDTSTART;VALUE=DATE:20240101\r\nRRULE:") +
                                       c.rule + "\r\n"});
    // The capture must begin before the parse, and reading it also ends it; googletest allows one
    // capture of a stream at a time, so the second one below can only start after this one is
    // read.
    testing::internal::CaptureStderr();
    auto item = parseItem(text);
    const std::string named = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(item);
    // The message must hold the rule's text exactly when the rule is dropped.
    EXPECT_EQ(named.find(c.rule) != std::string::npos, c.named) << named;
    // The first and the last place found are the same when the rule is named once. When it is not
    // named both are npos, so the check holds there as well.
    EXPECT_EQ(named.find(c.rule) == named.rfind(c.rule), true) << named;
    SeriesExpansion expansion;
    std::vector<Occurrence> found;
    appendOccurrences(*item, at("2023-12-01T00:00"), at("2024-12-01T00:00"), WindowMatch::overlapping,
                      expansion, found);
    std::vector<std::string> days;
    for (const auto& o : found) days.push_back(date::format("%F", date::floor<date::days>(o.start)));
    std::sort(days.begin(), days.end());
    EXPECT_EQ(days, c.days);
    testing::internal::CaptureStderr();
    // Only the output matters here, so the parsed item is thrown away. Quiet must silence the
    // dropped rules, the ones that do print above.
    parseItem(text, Diagnostics::quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// A period in an RDATE brings its own end, given as a time or as a duration. A plain RDATE takes
// the length of the master.
TEST(ReadingTest, RdatePeriodsGiveTheirOccurrencesTheirOwnEnds) {
  ScopedTz tz("Asia/Kolkata");
  // One hour long and without a rule, so DTSTART gives one occurrence and the others can come only
  // from the RDATE lines added to it.
  const std::string master =
      "UID:p\r\nSUMMARY:talk\r\nDTSTART:20240301T090000Z\r\nDTEND:20240301T100000Z\r\n";
  // In the first row PT45M from 08:00 ends at 08:45, while the plain RDATE at 09:00 gets the
  // master's hour and ends at 10:00. In the second, the period's times are in Paris: 10:00 to
  // 18:00 is 09:00 to 17:00 UTC, and the weekly instances around it keep their one hour.
  runTable(
      {
          {"start/end and start/duration periods, and a plain RDATE",
           {master + "RDATE;VALUE=PERIOD:20240305T140000Z/20240305T173000Z,20240307T080000Z/PT45M\r\n"
                     "RDATE:20240309T090000Z\r\n"},
           {"2024-03-01T09:00 2024-03-01T09:00/2024-03-01T10:00 talk",
            "2024-03-05T14:00 2024-03-05T14:00/2024-03-05T17:30 talk",
            "2024-03-07T08:00 2024-03-07T08:00/2024-03-07T08:45 talk",
            "2024-03-09T09:00 2024-03-09T09:00/2024-03-09T10:00 talk"}},
          {"a zoned period beside a weekly rule",
           {"UID:p\r\nSUMMARY:talk\r\nDTSTART;TZID=Europe/Paris:20240301T100000\r\n"
            "DTEND;TZID=Europe/Paris:20240301T110000\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n"
            "RDATE;VALUE=PERIOD;TZID=Europe/Paris:20240304T100000/20240304T180000\r\n"},
           {"2024-03-01T09:00 2024-03-01T09:00/2024-03-01T10:00 talk",
            "2024-03-04T09:00 2024-03-04T09:00/2024-03-04T17:00 talk",
            "2024-03-08T09:00 2024-03-08T09:00/2024-03-08T10:00 talk"}},
      },
      "2024-02-01T00:00", "2024-04-01T00:00");
  // A long period that starts before a window still meets it.
  EXPECT_EQ(listing(calendar({master + "RDATE;VALUE=PERIOD:20240305T140000Z/P10D\r\n"}),
                    "2024-03-12T00:00", "2024-03-13T00:00"),
            std::vector<std::string>{"2024-03-05T14:00 2024-03-05T14:00/2024-03-15T14:00 talk"});
}

TEST(ReadingTest, FloatingTimesOfACalendarWithXWrTimezoneAreInThatZone) {
  // The times carry neither a Z nor a TZID, so the zone has to come from elsewhere: the calendar's
  // header or the process.
  const std::string weekly =
      "UID:g\r\nSUMMARY:standup\r\nDTSTART:20240102T090000\r\nDTEND:20240102T093000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=2\r\n";
  // Two process zones show whether the header is used: with it both give the same UTC times, and
  // without it they differ.
  for (const char* zone : {"UTC", "America/Chicago"}) {
    ScopedTz tz(zone);
    SCOPED_TRACE(zone);
    // 09:00 in Berlin is 08:00 UTC under either process zone. The Tokyo event has its own zone and
    // stays at 00:00 UTC. With an unknown zone in the header the process zone decides: 09:00 UTC,
    // or 15:00 UTC for Chicago, which is why that row's expected lines depend on `zone`.
    runTable({{"floating times in the calendar's zone",
               {weekly},
               {"2024-01-02T08:00 2024-01-02T08:00/2024-01-02T08:30 standup",
                "2024-01-09T08:00 2024-01-09T08:00/2024-01-09T08:30 standup"},
               "X-WR-TIMEZONE:Europe/Berlin\r\n"},
              {"zoned times keep their own zone",
               {"UID:g\r\nSUMMARY:call\r\nDTSTART;TZID=Asia/Tokyo:20240102T090000\r\n"},
               {"2024-01-02T00:00 2024-01-02T00:00/2024-01-02T00:00 call"},
               "X-WR-TIMEZONE:Europe/Berlin\r\n"},
              {"a zone nobody knows changes nothing",
               {weekly},
               {std::string(zone) == "UTC" ? "2024-01-02T09:00 2024-01-02T09:00/2024-01-02T09:30 standup"
                                           : "2024-01-02T15:00 2024-01-02T15:00/2024-01-02T15:30 standup",
                std::string(zone) == "UTC" ? "2024-01-09T09:00 2024-01-09T09:00/2024-01-09T09:30 standup"
                                           : "2024-01-09T15:00 2024-01-09T15:00/2024-01-09T15:30 standup"},
               "X-WR-TIMEZONE:Mars/Olympus\r\n"}},
             "2023-12-01T00:00", "2024-02-01T00:00");
  }
}

// A range override passes on its shift and its length, not its fixed times, to each instance from
// its own onwards, until a later range override takes over.
TEST(ReadingTest, ThisAndFutureOverridesChangeEveryLaterInstance) {
  ScopedTz tz("America/Sao_Paulo");
  // Six Mondays from January 1st to February 5th, each at 09:00 UTC for an hour.
  const std::string master =
      "UID:t\r\nSUMMARY:weekly\r\nDTSTART;TZID=Europe/Berlin:20240101T100000\r\n"
      "DTEND;TZID=Europe/Berlin:20240101T110000\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n";
  // Moves the third instance from 10:00 to 14:00 and makes it ninety minutes long, so later ones
  // become four hours later too: slot 09:00 UTC on the 22nd starts at 13:00 and ends at 14:30.
  const std::string later =
      "UID:t\r\nSUMMARY:later\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20240115T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20240115T140000\r\nDTEND;TZID=Europe/Berlin:20240115T153000\r\n";
  // Has no RANGE, so it wins on January 22nd alone, though that day lies in the range of `later`.
  const std::string single =
      "UID:t\r\nSUMMARY:single\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240122T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20240122T090000\r\nDTEND;TZID=Europe/Berlin:20240122T100000\r\n";
  // Two hours earlier and half an hour long from January 29th on. The shift counts from the slot
  // and is not added to that of `later`: February 5th goes from 09:00 to 07:00 UTC, not to 11:00.
  const std::string latest =
      "UID:t\r\nSUMMARY:latest\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20240129T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20240129T080000\r\nDTEND;TZID=Europe/Berlin:20240129T083000\r\n";
  // The slots stay at 09:00 UTC in every line, because a moved instance keeps the identity the
  // series gave it. The four components of the second row are tried in all 24 orders, so the range
  // that applies must follow from the dates and not from the place in the file.
  runTable(
      {
          {"one override from the third instance on",
           {master, later},
           {"2024-01-01T09:00 2024-01-01T09:00/2024-01-01T10:00 weekly",
            "2024-01-08T09:00 2024-01-08T09:00/2024-01-08T10:00 weekly",
            "2024-01-15T09:00 2024-01-15T13:00/2024-01-15T14:30 later",
            "2024-01-22T09:00 2024-01-22T13:00/2024-01-22T14:30 later",
            "2024-01-29T09:00 2024-01-29T13:00/2024-01-29T14:30 later",
            "2024-02-05T09:00 2024-02-05T13:00/2024-02-05T14:30 later"}},
          {"a single override and a later range override take their own instances",
           {master, later, single, latest},
           {"2024-01-01T09:00 2024-01-01T09:00/2024-01-01T10:00 weekly",
            "2024-01-08T09:00 2024-01-08T09:00/2024-01-08T10:00 weekly",
            "2024-01-15T09:00 2024-01-15T13:00/2024-01-15T14:30 later",
            "2024-01-22T09:00 2024-01-22T08:00/2024-01-22T09:00 single",
            "2024-01-29T09:00 2024-01-29T07:00/2024-01-29T07:30 latest",
            "2024-02-05T09:00 2024-02-05T07:00/2024-02-05T07:30 latest"}},
      },
      "2023-12-01T00:00", "2024-03-01T00:00");
  // A window holding only a moved instance finds it.
  EXPECT_EQ(listing(calendar({master, later}), "2024-02-05T12:00", "2024-02-05T14:00"),
            std::vector<std::string>{"2024-02-05T09:00 2024-02-05T13:00/2024-02-05T14:30 later"});
}

// The VEVENT blocks of `text` whose lines include `marker`, joined.
std::string blocksWith(const std::string& text, const std::string& marker) {
  std::string found;
  // Each search starts one character past the last hit; from the hit itself it would find the same
  // block forever.
  for (size_t at = text.find("BEGIN:VEVENT"); at != std::string::npos; at = text.find("BEGIN:VEVENT", at + 1)) {
    // The block ends just before its END line. If there is none, the length is past the end and
    // substr takes the rest of the text.
    const std::string block = text.substr(at, text.find("END:VEVENT", at) - at);
    if (block.find(marker) != std::string::npos) found += block;
  }
  return found;
}

// Saving an item whose file holds several versions must change the one that counts and leave the
// others as they were. The new SEQUENCE is one above that version's, with a missing one taken as
// 0, so it stays ahead whatever the stamps say.
TEST(ReadingTest, AnUpdateChangesTheCurrentVersionAndKeepsTheOthers) {
  ScopedTz tz("UTC");
  // A file with two versions of one event and what the update may and must do to it.
  struct WriteCase {
    const char* name;
    std::vector<std::string> events;
    const char* superseded;  // a line only the superseded copy has
    const char* sequence;    // the SEQUENCE the update must write
  };
  // SEQUENCE 5 becomes 6. In the rows where the current version has none, it becomes 1 and so
  // beats the other copy's 0 or missing number. In the last row the current version has a
  // RECURRENCE-ID with a range and an hourly rule, and the update must turn it into a plain single
  // event.
  const std::vector<WriteCase> cases = {
      {"an older master written last",
       {"UID:u\r\nSEQUENCE:5\r\nSUMMARY:current\r\nDTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n",
        "UID:u\r\nSEQUENCE:3\r\nSUMMARY:older\r\nDTSTART:20240101T080000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"},
       "SUMMARY:older", "SEQUENCE:6"},
      {"a split copy of equal SEQUENCE but an older stamp",
       {"UID:u\r\nSEQUENCE:2\r\nLAST-MODIFIED:20240301T000000Z\r\nSUMMARY:current\r\n"
        "DTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n",
        "UID:u\r\nSEQUENCE:2\r\nLAST-MODIFIED:20240201T000000Z\r\nSUMMARY:split\r\n"
        "RECURRENCE-ID:20240101T100000Z\r\nDTSTART:20240101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=9\r\n"},
       "SUMMARY:split", "SEQUENCE:3"},
      {"a current version without SEQUENCE beside an older one with SEQUENCE 0",
       {"UID:u\r\nDTSTAMP:20240301T000000Z\r\nSUMMARY:current\r\nDTSTART:20240101T100000Z\r\n",
        "UID:u\r\nSEQUENCE:0\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:older\r\nDTSTART:20240101T080000Z\r\n"},
       "SUMMARY:older", "SEQUENCE:1"},
      // The save stamps the version it changes with the current time, which does not put it
      // above a copy stamped later than that (by a device whose clock is ahead).
      {"no SEQUENCE at all, and the superseded copy stamped in the future",
       {"UID:u\r\nDTSTAMP:20990301T000000Z\r\nSUMMARY:current\r\nDTSTART:20240101T100000Z\r\n",
        "UID:u\r\nDTSTAMP:20990101T000000Z\r\nSUMMARY:older\r\nDTSTART:20240101T080000Z\r\n"},
       "SUMMARY:older", "SEQUENCE:1"},
      {"the current version a split copy, made single",
       {"UID:u\r\nSEQUENCE:3\r\nSUMMARY:current\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20240101T100000Z\r\n"
        "DTSTART:20240101T100000Z\r\nRRULE:FREQ=HOURLY;COUNT=9\r\n",
        "UID:u\r\nSEQUENCE:2\r\nSUMMARY:older\r\nDTSTART:20240101T080000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"},
       "SUMMARY:older", "SEQUENCE:4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the file reversed, the current version is once the first and once the last component,
    // so picking by position fails in one of the two.
    for (bool reversed : {false, true}) {
      auto events = c.events;
      if (reversed) std::reverse(events.begin(), events.end());
      const std::string text = calendar(events);
      // The event sets no recurrence rules, so the update also has to take the RRULE away. Its new
      // times fit neither version, which shows that they come from the update.
      Event event;
      event.title = "changed";
      event.startDate = at("2024-01-01T12:00");
      event.endDate = at("2024-01-01T13:00");
      event.timeZone = "UTC";
      const std::string updated = updatedItemText(text, event);
      // The superseded copy is kept as it was, and stays superseded.
      EXPECT_EQ(blocksWith(updated, c.superseded), blocksWith(text, c.superseded));
      // The line break is part of the search so that SEQUENCE:1 does not also match SEQUENCE:10.
      EXPECT_NE(blocksWith(updated, "SUMMARY:changed").find(std::string(c.sequence) + "\r\n"), std::string::npos)
          << updated;
      auto item = parseItem(updated);
      ASSERT_TRUE(item);
      ASSERT_TRUE(item->master);
      EXPECT_EQ(item->master->title, "changed");
      // The slot has moved to 12:00 along with the start, since a single event's slot is its own
      // start. One line also proves that neither the old rule nor the superseded copy gives an
      // occurrence.
      EXPECT_EQ(listing(updated, "2023-12-01T00:00", "2024-02-01T00:00"),
                std::vector<std::string>{"2024-01-01T12:00 2024-01-01T12:00/2024-01-01T13:00 changed"});
    }
  }
}

// A rule that was read with a bad number ignored is still written back exactly as it stood, as
// long as the update does not change the rules.
TEST(ReadingTest, AnUpdateKeepsAMendedRuleAsItsProducerWroteIt) {
  ScopedTz tz("UTC");
  const std::string rule = "RRULE:FREQ=WEEKLY;UNTIL=20240331;COUNT=-1;INTERVAL=4;BYDAY=MO\r\n";
  const std::string text = calendar({"UID:m\r\nSUMMARY:sprint\r\nDTSTART:20240101T100000Z\r\n" + rule});
  auto item = parseItem(text, Diagnostics::quiet);
  ASSERT_TRUE(item);
  Event event;
  event.title = "planning";
  event.startDate = at("2024-01-01T10:00");
  event.endDate = at("2024-01-01T11:00");
  event.timeZone = "UTC";
  // The first pass hands back the rules the item reported, so they compare as unchanged; the
  // second hands back none, which means the rule is to be removed.
  for (bool keepsRule : {true, false}) {
    SCOPED_TRACE(keepsRule ? "the same rule" : "no rule");
    event.recurrenceRules = keepsRule ? item->master->rules : std::vector<RecurrenceRule>{};
    const std::string updated = updatedItemText(text, event);
    // The search is for the whole line, COUNT=-1 included: the text must be there unaltered when
    // the rule is kept and gone when it is not.
    EXPECT_EQ(updated.find(rule) != std::string::npos, keepsRule) << updated;
    // libical adds an X-LIC-ERROR property for a value it cannot parse, and such a line must not
    // reach the saved text.
    EXPECT_EQ(updated.find("X-LIC-ERROR"), std::string::npos) << updated;
    // Kept, the rule gives January 1st and 29th, February 26th and March 25th; removed, it leaves
    // the start alone.
    EXPECT_EQ(listing(updated, "2023-12-01T00:00", "2024-06-01T00:00").size(), keepsRule ? 4u : 1u);
  }
}

// Checks that the weekdays an item reports, the occurrences it lists and the text a save writes
// all follow the same reading of a number before a weekday.
TEST(ReadingTest, NumberedWeekdaysOfDailyAndWeeklyRulesAreEveryThatWeekday) {
  ScopedTz tz("UTC");
  using Days = std::vector<RecurrenceDayOfWeek>;
  struct DayCase {
    const char* rule;
    // The first value is the weekday, counted from Sunday as 1; the second is its position, empty
    // when there is none.
    Days reported;                  // the rule's weekdays as the item reports them
    std::vector<std::string> days;  // the instances in the first three weeks, by day
  };
  // The series starts on Monday 2024-01-01.
  const std::vector<DayCase> cases = {
      {"FREQ=WEEKLY;BYDAY=-1SU", Days{{1, {}}}, {"2024-01-01", "2024-01-07", "2024-01-14", "2024-01-21"}},
      // libical alone steps this one onto Wednesdays.
      {"FREQ=WEEKLY;BYDAY=2MO,-1SU", Days{{2, {}}, {1, {}}},
       {"2024-01-01", "2024-01-07", "2024-01-08", "2024-01-14", "2024-01-15", "2024-01-21"}},
      // One weekday twice is that weekday.
      {"FREQ=DAILY;BYDAY=1TU,TU", Days{{3, {}}}, {"2024-01-01", "2024-01-02", "2024-01-09", "2024-01-16"}},
      {"FREQ=MONTHLY;BYDAY=-1SU", Days{{1, -1}}, {"2024-01-01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string text = calendar(
        {std::string("UID:w\r\nSUMMARY:w\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\nRRULE:") +
         c.rule + "\r\n"});
    auto item = parseItem(text);
    // Both are checked because the master is optional within an item that was read.
    ASSERT_TRUE(item && item->master);
    ASSERT_EQ(item->master->rules.size(), 1u);
    EXPECT_EQ(item->master->rules[0].daysOfTheWeek, c.reported);
    std::vector<std::string> days;
    // The first ten characters of a line are the date of the slot.
    for (const auto& line : listing(text, "2023-12-25T00:00", "2024-01-22T00:00")) days.push_back(line.substr(0, 10));
    EXPECT_EQ(days, c.days);

    // What the item reports is what a save writes, and reads back the same.
    Event event;
    event.startDate = at("2024-01-01T10:00");
    event.endDate = at("2024-01-01T11:00");
    event.timeZone = "UTC";
    event.recurrenceRules = item->master->rules;
    // A new item has no earlier text to copy the rule from, so its RRULE is built from the
    // reported rule alone and must read back as an equal one.
    auto written = parseItem(newItemText(event, "w2"));
    ASSERT_TRUE(written && written->master);
    EXPECT_EQ(written->master->rules, item->master->rules);
    // Only the number of lines is compared: the event has no title, so the lines themselves differ
    // from those of the file.
    EXPECT_EQ(listing(newItemText(event, "w2"), "2023-12-25T00:00", "2024-01-22T00:00").size(), c.days.size());
    // An update that keeps the rule keeps its text as its producer wrote it.
    event.title = "moved";
    // The numbers dropped from the reported rule must not make it look changed: 2MO,-1SU is still
    // in the saved text, although a new item would be written with plain weekdays.
    EXPECT_NE(updatedItemText(text, event).find(std::string("RRULE:") + c.rule + "\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace eventkit::ical
