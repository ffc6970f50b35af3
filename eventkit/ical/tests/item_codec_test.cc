// Items through the cache's bytes and back: what a store lists from a decoded item must be
// what it lists from a parse of the text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "ical/item_codec.h"
#include "ical/recurrence.h"

namespace eventkit::ical {
namespace {

using namespace std::chrono;
using date::sys_days;
using date::sys_seconds;
using date::days;

// `body` goes in as it is, so it must end its own lines with CRLF, and may open with calendar
// properties such as X-WR-TIMEZONE.
std::string calendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// No IANA zone has this TZID, so its offsets can come only from this definition: +0300 from the
// last Sunday of March to the last Sunday of October, +0200 otherwise. It must stay above CASES,
// which copies it while globals are set up in order of definition.
const std::string CUSTOM_ZONE =
    "BEGIN:VTIMEZONE\r\nTZID:Office Time\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0300\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// Instants either side of the DST changes of 2026, to tell zones apart by their offsets.
const sys_seconds PROBES[] = {sys_days{date::year{2026} / 1 / 15}, sys_days{date::year{2026} / 7 / 15}};

void expectSameTime(const IcsTime& decoded, const IcsTime& parsed) {
  EXPECT_EQ(decoded.kind, parsed.kind);
  EXPECT_EQ(decoded.wall, parsed.wall);
  EXPECT_EQ(decoded.tzid, parsed.tzid);
  EXPECT_EQ(decoded.zone, parsed.zone);
  // Only presence is compared, as the two items need not share one definition object. sameZone()
  // and the readings below tell whether the definitions agree.
  EXPECT_EQ(decoded.embedded != nullptr, parsed.embedded != nullptr);
  EXPECT_TRUE(sameZone(decoded, parsed));
  EXPECT_EQ(instantOf(decoded), instantOf(parsed));
  EXPECT_EQ(reportedZoneName(decoded), reportedZoneName(parsed));
  for (auto probe : PROBES) EXPECT_EQ(wallOf(decoded, probe), wallOf(parsed, probe));
}

void expectSameTimes(const std::vector<IcsTime>& decoded, const std::vector<IcsTime>& parsed) {
  // ASSERT returns from this helper alone: the loop cannot run past the shorter list, while the
  // caller goes on with its other checks.
  ASSERT_EQ(decoded.size(), parsed.size());
  for (size_t i = 0; i < parsed.size(); ++i) expectSameTime(decoded[i], parsed[i]);
}

void expectSameEvent(const VEventData& decoded, const VEventData& parsed) {
  // A mismatch has to stop here, because the next line dereferences the decoded value whenever the
  // parsed one is present. The other optional fields follow the same pattern.
  ASSERT_EQ(decoded.recurrenceId.has_value(), parsed.recurrenceId.has_value());
  if (parsed.recurrenceId) expectSameTime(*decoded.recurrenceId, *parsed.recurrenceId);
  expectSameTime(decoded.start, parsed.start);
  ASSERT_EQ(decoded.end.has_value(), parsed.end.has_value());
  if (parsed.end) expectSameTime(*decoded.end, *parsed.end);
  ASSERT_EQ(decoded.duration.has_value(), parsed.duration.has_value());
  if (parsed.duration) {
    // A day by the calendar and 24 exact hours differ across a DST change, so each part of a
    // duration such as P1DT2H is compared by itself.
    EXPECT_EQ(decoded.duration->days, parsed.duration->days);
    EXPECT_EQ(decoded.duration->exact, parsed.duration->exact);
  }
  EXPECT_EQ(decoded.title, parsed.title);
  EXPECT_EQ(decoded.location, parsed.location);
  EXPECT_EQ(decoded.notes, parsed.notes);
  EXPECT_EQ(decoded.status, parsed.status);
  EXPECT_EQ(decoded.rrules, parsed.rrules);
  EXPECT_EQ(decoded.rules, parsed.rules);
  expectSameTimes(decoded.exdates, parsed.exdates);
  expectSameTimes(decoded.rdates, parsed.rdates);
  ASSERT_EQ(decoded.rdateEnds.size(), parsed.rdateEnds.size());
  for (size_t i = 0; i < parsed.rdateEnds.size(); ++i) {
    ASSERT_EQ(decoded.rdateEnds[i].has_value(), parsed.rdateEnds[i].has_value());
    if (parsed.rdateEnds[i]) expectSameTime(*decoded.rdateEnds[i], *parsed.rdateEnds[i]);
  }
  EXPECT_EQ(decoded.thisAndFuture, parsed.thisAndFuture);
  ASSERT_EQ(decoded.alarms.size(), parsed.alarms.size());
  for (size_t i = 0; i < parsed.alarms.size(); ++i) {
    EXPECT_EQ(decoded.alarms[i].alarm, parsed.alarms[i].alarm);
    EXPECT_EQ(decoded.alarms[i].relatedToEnd, parsed.alarms[i].relatedToEnd);
  }
  // What a listing derives from the event: its occurrences and their ends.
  auto from = instantOf(parsed.start) - days{400};
  // The window has to be closed, as a rule such as FREQ=YEARLY never ends. 400 days reach past one
  // full year, so the yearly case lists both 28 March 2026 and 28 March 2027.
  auto to = instantOf(parsed.start) + days{400};
  auto starts = occurrenceStarts(parsed, from, to);
  EXPECT_EQ(occurrenceStarts(decoded, from, to), starts);
  // Ends are asked for each start, since they may come from an end time, a duration or an extra
  // date's own period.
  for (auto start : starts) EXPECT_EQ(decoded.endFor(start), parsed.endFor(start));
}

// Calls itself for otherUids, whose entries are whole items too, so events of a second UID are
// compared as closely as those of the first.
void expectSameItem(const ParsedItem& decoded, const ParsedItem& parsed) {
  EXPECT_EQ(decoded.uid, parsed.uid);
  EXPECT_EQ(decoded.hasEvent, parsed.hasEvent);
  ASSERT_EQ(decoded.master.has_value(), parsed.master.has_value());
  if (parsed.master) expectSameEvent(*decoded.master, *parsed.master);
  ASSERT_EQ(decoded.overrides.size(), parsed.overrides.size());
  for (size_t i = 0; i < parsed.overrides.size(); ++i)
    expectSameEvent(decoded.overrides[i], parsed.overrides[i]);
  ASSERT_EQ(decoded.otherUids.size(), parsed.otherUids.size());
  for (size_t i = 0; i < parsed.otherUids.size(); ++i)
    expectSameItem(decoded.otherUids[i], parsed.otherUids[i]);
}

struct Case {
  const char* name;
  std::string text;
};

// Each case combines several features, so that a field lost in the bytes shows up in a listing as
// well as in the field checks. The first rule gives ten weekly starts from 2 March; without the
// excluded 9 March nine remain, three before the zone's change on 29 March and six after it, so a
// wrong offset on either side would show.
const Case CASES[] = {
    {"zone known only from the file, shared by start, end and exclusions",
     calendar(CUSTOM_ZONE +
              "BEGIN:VEVENT\r\nUID:custom\r\nDTSTART;TZID=Office Time:20260302T090000\r\n"
              "DTEND;TZID=Office Time:20260302T100000\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n"
              "EXDATE;TZID=Office Time:20260309T090000\r\nSUMMARY:Custom\r\nEND:VEVENT\r\n")},
    {"Windows zone name and an IANA name with a prefix",
     calendar("BEGIN:VEVENT\r\nUID:windows\r\nDTSTART;TZID=W. Europe Standard Time:20260302T090000\r\n"
              "DTEND;TZID=/freeassociation.sourceforge.net/Europe/Paris:20260302T100000\r\n"
              "RRULE:FREQ=MONTHLY;BYDAY=-1FR;UNTIL=20261231T000000Z\r\nEND:VEVENT\r\n")},
    {"dates, a nominal duration and extra dates",
     calendar("BEGIN:VEVENT\r\nUID:allday\r\nDTSTART;VALUE=DATE:20260328\r\nDURATION:P1DT2H\r\n"
              "RRULE:FREQ=YEARLY\r\nRDATE;VALUE=DATE:20260401,20260402\r\n"
              "STATUS:TENTATIVE\r\nEND:VEVENT\r\n")},
    {"overrides and alarms of every kind",
     calendar("BEGIN:VEVENT\r\nUID:series\r\nDTSTART:20260302T090000Z\r\nDTEND:20260302T093000Z\r\n"
              "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Stand-up\r\nLOCATION:Room, 1\r\n"
              "DESCRIPTION:Line one\\nline two\r\n"
              "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT5M\r\nEND:VALARM\r\n"
              "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20260301T080000Z\r\nEND:VALARM\r\n"
              "END:VEVENT\r\n"
              "BEGIN:VEVENT\r\nUID:series\r\nRECURRENCE-ID:20260303T090000Z\r\n"
              "DTSTART:20260303T110000Z\r\nDTEND:20260303T113000Z\r\nSUMMARY:Moved\r\n"
              "STATUS:CANCELLED\r\nEND:VEVENT\r\n")},
    {"several UIDs in one file, floating times and a TZID nothing defines",
     calendar("BEGIN:VEVENT\r\nUID:first\r\nDTSTART:20260302T090000\r\nEND:VEVENT\r\n"
              "BEGIN:VEVENT\r\nUID:second\r\nDTSTART;TZID=Nowhere/Special:20260302T090000\r\n"
              "DTEND;TZID=Nowhere/Special:20260302T100000\r\nEND:VEVENT\r\n"
              "BEGIN:VEVENT\r\nUID:second\r\nRECURRENCE-ID:20260309T090000\r\n"
              "DTSTART:20260309T090000\r\nEND:VEVENT\r\n")},
    {"periods, a this-and-future override and a calendar zone",
     calendar("X-WR-TIMEZONE:Europe/Berlin\r\n"
              "BEGIN:VEVENT\r\nUID:periods\r\nDTSTART:20260302T090000\r\nDTEND:20260302T100000\r\n"
              "RRULE:FREQ=WEEKLY;COUNT=6\r\n"
              "RDATE;VALUE=PERIOD:20260304T120000Z/20260304T170000Z,20260305T080000Z/PT90M\r\n"
              "END:VEVENT\r\n"
              "BEGIN:VEVENT\r\nUID:periods\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20260316T090000\r\n"
              "DTSTART:20260316T113000\r\nDTEND:20260316T120000\r\nEND:VEVENT\r\n")},
    {"a to-do", calendar("BEGIN:VTODO\r\nUID:todo\r\nSUMMARY:Later\r\nEND:VTODO\r\n")},
};

class ItemCodec : public ::testing::Test {
 protected:
  // Floating times take their meaning from the local zone, so it is fixed here rather than left to
  // the machine. New York is not a zone the cases name, which helps a time that wrongly fell back
  // to local stand out.
  void SetUp() override { setenv("TZ", "America/New_York", 1); }
};

// The expected values are the parse itself, not fixed results, so this holds the codec to the
// parser and says nothing about whether the parser is right.
TEST_F(ItemCodec, DecodedItemsListAsTheirTextParses) {
  for (const auto& [name, text] : CASES) {
    // The comparisons fail inside shared helpers; the trace adds which case was running.
    SCOPED_TRACE(name);
    auto parsed = parseItem(text);
    ASSERT_TRUE(parsed);
    auto decoded = decodeItem(encodeItem(*parsed));
    ASSERT_TRUE(decoded);
    expectSameItem(*decoded, *parsed);
  }
}

TEST_F(ItemCodec, BytesCutShortOrFromAnotherVersionNeverDecode) {
  for (const auto& [name, text] : CASES) {
    SCOPED_TRACE(name);
    const std::string bytes = encodeItem(*parseItem(text));
    // Tries each shorter length from empty to one byte less than the whole. The full length is
    // left out because it must decode.
    for (size_t size = 0; size < bytes.size(); ++size)
      EXPECT_FALSE(decodeItem(std::string_view(bytes).substr(0, size))) << size;
    // One byte too many must fail as well: a decoder that stopped after the last field and ignored
    // the rest would pass the loop above.
    EXPECT_FALSE(decodeItem(bytes + '\0'));
    std::string otherVersion = bytes;
    // Relies on the format version being in the first byte. If the encoder puts it elsewhere, this
    // has to change with it.
    otherVersion[0] = static_cast<char>(otherVersion[0] + 1);
    EXPECT_FALSE(decodeItem(otherVersion));
  }
}

}  // namespace
}  // namespace eventkit::ical
