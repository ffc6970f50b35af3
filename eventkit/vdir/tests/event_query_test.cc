// Window queries and look-ups over hand-written items (process zone America/New_York).
#include "store_fixture.h"

#include <cstdio>

namespace eventkit::vdir::testing {
namespace {

class EventQuery : public StoreTest {};

// Every event passed in must carry a start date, since it is dereferenced unchecked. The order of
// the events is kept, so comparing the result tests the sorting as well as the times.
std::vector<std::string> startsOf(const std::vector<Event>& events) {
  std::vector<std::string> starts;
  for (const auto& event : events) starts.push_back(iso(*event.startDate));
  return starts;
}

TEST_F(EventQuery, OverridesAndExclusionsReplaceOccurrences) {
  // Five daily starts, 06-03 to 06-07, at 10:00 in Paris, which is 08:00Z in summer. The EXDATE
  // removes 06-04 and the two overrides take the place of 06-05 and 06-07, so only 06-03 and 06-06
  // come straight from the rule.
  writeItem("series",
            {"UID:series\r\nDTSTART;TZID=Europe/Paris:20240603T100000\r\n"
             "DTEND;TZID=Europe/Paris:20240603T110000\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
             "EXDATE;TZID=Europe/Paris:20240604T100000\r\nSUMMARY:Stand-up\r\nLOCATION:Room 1\r\n",
             // The 06-05 occurrence moved to 15:00 and retitled.
             "UID:series\r\nRECURRENCE-ID;TZID=Europe/Paris:20240605T100000\r\n"
             "DTSTART;TZID=Europe/Paris:20240605T150000\r\nDTEND;TZID=Europe/Paris:20240605T153000\r\n"
             "SUMMARY:Moved\r\nSTATUS:TENTATIVE\r\n",
             // The 06-07 occurrence moved to the day before the window's first day.
             "UID:series\r\nRECURRENCE-ID;TZID=Europe/Paris:20240607T100000\r\n"
             "DTSTART;TZID=Europe/Paris:20240602T090000\r\nDTEND;TZID=Europe/Paris:20240602T093000\r\n"
             "SUMMARY:Early\r\n"});
  auto events = query("2024-06-02T00:00:00Z", "2024-06-10T00:00:00Z");
  ASSERT_EQ(events.size(), 4u);
  // Sorting goes by where an occurrence takes place, not by its slot in the series: the one moved
  // from 06-07 comes first, at 09:00 Paris or 07:00Z on 06-02. Its old slot lies inside the window
  // too and must not yield a second event.
  EXPECT_EQ(startsOf(events), (std::vector<std::string>{"2024-06-02T07:00:00Z", "2024-06-03T08:00:00Z",
                                                        "2024-06-05T13:00:00Z", "2024-06-06T08:00:00Z"}));
  // Overridden occurrences keep their original start as the occurrence date.
  EXPECT_EQ(iso(*events[0].occurrenceDate), "2024-06-07T08:00:00Z");
  EXPECT_EQ(events[0].title, "Early");
  EXPECT_EQ(iso(*events[2].occurrenceDate), "2024-06-05T08:00:00Z");
  EXPECT_EQ(iso(*events[2].endDate), "2024-06-05T13:30:00Z");
  EXPECT_EQ(events[2].title, "Moved");
  EXPECT_EQ(events[2].status, 2);
  EXPECT_EQ(events[1].title, "Stand-up");
  EXPECT_EQ(events[1].location, "Room 1");
  EXPECT_EQ(events[1].timeZone, "Europe/Paris");
  for (const auto& event : events) {
    EXPECT_EQ(event.calendarItemIdentifier, "acct/work/series");
    EXPECT_EQ(event.externalIdentifier, "series");
    // The override components hold no RRULE of their own, yet their events must still report the
    // rules of the series they belong to.
    EXPECT_TRUE(event.hasRecurrenceRules());
  }
}

TEST_F(EventQuery, AllDayFloatingAndUtcEvents) {
  writeItem("holiday", {"UID:holiday\r\nDTSTART;VALUE=DATE:20241103\r\nDTEND;VALUE=DATE:20241105\r\n"});
  writeItem("one-day", {"UID:one-day\r\nDTSTART;VALUE=DATE:20241104\r\nSUMMARY:No end\r\n"});
  writeItem("floating", {"UID:floating\r\nDTSTART:20241104T090000\r\nDTEND:20241104T093000\r\n"});
  writeItem("utc", {"UID:utc\r\nDTSTART:20241104T150000Z\r\nDURATION:PT45M\r\n"});
  // A UTC day is 19:00 to 19:00 in New York in November. The holiday begins before it and is
  // listed because it overlaps the window.
  auto events = query("2024-11-04T00:00:00Z", "2024-11-05T00:00:00Z");
  ASSERT_EQ(events.size(), 4u);

  // All-day: local midnights of the process zone, across the 11-03 DST change.
  EXPECT_EQ(events[0].externalIdentifier, "holiday");
  EXPECT_TRUE(events[0].isAllDay);
  // All-day and floating events both report no zone, so isAllDay is what tells them apart. A time
  // written with Z reports UTC instead.
  EXPECT_FALSE(events[0].timeZone);
  // Midnight on 11-03 is still daylight time, UTC-4, while midnight on 11-05 is standard time,
  // UTC-5. The two-day event therefore lasts 49 hours, which adding 24 hours per day would get
  // wrong.
  EXPECT_EQ(iso(*events[0].startDate), "2024-11-03T04:00:00Z");
  EXPECT_EQ(iso(*events[0].endDate), "2024-11-05T05:00:00Z");
  EXPECT_EQ(events[1].externalIdentifier, "one-day");
  // A date without DTEND lasts one day, here up to local midnight on 11-05.
  EXPECT_EQ(iso(*events[1].endDate), "2024-11-05T05:00:00Z");

  EXPECT_EQ(events[2].externalIdentifier, "floating");
  EXPECT_FALSE(events[2].isAllDay);
  EXPECT_FALSE(events[2].timeZone);
  // 09:00 with no zone is read as New York standard time, five hours behind UTC.
  EXPECT_EQ(iso(*events[2].startDate), "2024-11-04T14:00:00Z");

  EXPECT_EQ(events[3].externalIdentifier, "utc");
  EXPECT_EQ(events[3].timeZone, "UTC");
  EXPECT_EQ(iso(*events[3].endDate), "2024-11-04T15:45:00Z");

  // Floating times follow the process zone.
  store.reset();
  // The zone changes after the earlier store is dropped, so no state resolved under New York
  // carries over into the next query.
  setZone("Asia/Tokyo");
  auto tokyo = query("2024-11-03T00:00:00Z", "2024-11-05T00:00:00Z");
  // Without this flag the loop would pass without checking anything if the floating event were not
  // listed at all.
  bool sawFloating = false;
  for (const auto& event : tokyo)
    if (event.externalIdentifier == "floating") {
      sawFloating = true;
      // The same 09:00 is now read at UTC+9, which gives midnight UTC.
      EXPECT_EQ(iso(*event.startDate), "2024-11-04T00:00:00Z");
    }
  EXPECT_TRUE(sawFloating);
}

TEST_F(EventQuery, OverlapRuleAndOrderAcrossCalendars) {
  std::filesystem::create_directories(root / "acct" / "home");
  writeItem("b-zero", {"UID:zero\r\nDTSTART:20240701T120000Z\r\nDTEND:20240701T120000Z\r\n"});
  writeItem("a-before", {"UID:before\r\nDTSTART:20240701T100000Z\r\nDTEND:20240701T120000Z\r\n"});
  writeItem("c-late", {"UID:late\r\nDTSTART:20240701T130000Z\r\nDTEND:20240701T140000Z\r\n"});
  writeItem("same", {"UID:home-same\r\nDTSTART:20240701T120000Z\r\nDTEND:20240701T123000Z\r\n"}, "acct/home");
  writeItem("spans", {"UID:spans\r\nDTSTART:20240701T110000Z\r\nDTEND:20240701T121000Z\r\n"});
  auto& opened = open();
  // The calendars are passed with work first, while the result has home first. This shows that
  // ties follow the store's own calendar order, not the order of the argument.
  auto events = opened.eventsMatching(at("2024-07-01T12:00:00Z"), at("2024-07-01T13:00:00Z"),
                                     {calendar("acct/work"), calendar("acct/home")});
  std::vector<std::string> uids;
  for (const auto& event : events) uids.push_back(*event.externalIdentifier);
  // An event ending at the window start is out, one of no length at it is in, one starting at
  // the window end is out; equal starts go in calendar order (home before work).
  EXPECT_EQ(uids, (std::vector<std::string>{"spans", "home-same", "zero"}));
}

TEST_F(EventQuery, SystemZoneWinsOverEmbeddedTimeZoneAndPrefixesAreStripped) {
  // A VTIMEZONE that claims Berlin never leaves +01:00; the system database knows better.
  writeFile(root / "acct" / "work" / "berlin.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
            "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
            "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
            "BEGIN:VEVENT\r\nUID:berlin\r\nDTSTART;TZID=Europe/Berlin:20300715T100000\r\n"
            "DTEND;TZID=Europe/Berlin:20300715T110000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  writeItem("prefixed", {"UID:prefixed\r\nDTSTART;TZID=/freeassociation.sourceforge.net/Europe/Paris:20300715T100000\r\n"});
  auto events = query("2030-07-15T00:00:00Z", "2030-07-16T00:00:00Z");
  ASSERT_EQ(events.size(), 2u);
  // 10:00 in July is 08:00Z at the real summer offset of +02:00. Had the embedded +01:00 been
  // used, the Berlin event would start at 09:00Z.
  for (const auto& event : events) EXPECT_EQ(iso(*event.startDate), "2030-07-15T08:00:00Z");
  EXPECT_EQ(events[0].timeZone, "Europe/Berlin");
  // The zone is reported by its plain system name, without the prefix written in the file. Both
  // events start together, so file names put "berlin" before "prefixed".
  EXPECT_EQ(events[1].timeZone, "Europe/Paris");
}

TEST_F(EventQuery, FieldsStatusAndAlarmsAreRead) {
  writeItem("full", {"UID:full@example.com\r\nDTSTART;TZID=Europe/Paris:20240910T100000\r\n"
                     "DTEND;TZID=Europe/Paris:20240910T113000\r\nSUMMARY:Review\r\n"
                     "DESCRIPTION:Line one\\nLine two\r\nSTATUS:CANCELLED\r\n"
                     "RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=2TU,-1FR;BYMONTH=9,11;BYSETPOS=1;UNTIL=20251231T230000Z\r\n"
                     "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
                     "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER;RELATED=END:PT5M\r\nEND:VALARM\r\n"
                     "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER;VALUE=DATE-TIME:20240909T120000Z\r\nEND:VALARM\r\n"});
  // A look-up by identifier involves no window, so what comes back is the series as written, with
  // its own start as the occurrence date.
  auto item = open().calendarItemWithIdentifier("acct/work/full");
  ASSERT_TRUE(item && item->event);
  const Event& event = *item->event;
  EXPECT_EQ(event.externalIdentifier, "full@example.com");
  // The file holds a backslash followed by the letter n, the iCalendar escape for a line break,
  // and reading must turn it into a real one.
  EXPECT_EQ(event.notes, "Line one\nLine two");
  EXPECT_EQ(event.status, 3);
  EXPECT_EQ(event.occurrenceDate, event.startDate);
  ASSERT_EQ(event.recurrenceRules.size(), 1u);
  const RecurrenceRule& rule = event.recurrenceRules[0];
  EXPECT_EQ(rule.frequency, RecurrenceFrequency::monthly);
  EXPECT_EQ(rule.interval, 2);
  // Each pair is a weekday, counted from Sunday as 1, and its position in the month: 2TU becomes
  // {3, 2}, the second Tuesday, and -1FR becomes {6, -1}, the last Friday.
  EXPECT_EQ(rule.daysOfTheWeek, (std::vector<RecurrenceDayOfWeek>{{3, 2}, {6, -1}}));
  EXPECT_EQ(rule.monthsOfTheYear, (std::vector<std::int64_t>{9, 11}));
  EXPECT_EQ(rule.setPositions, (std::vector<std::int64_t>{1}));
  // Both levels are optional and are checked before the date is read. UNTIL fills in the end date.
  ASSERT_TRUE(rule.end && rule.end->endDate);
  EXPECT_EQ(iso(*rule.end->endDate), "2025-12-31T23:00:00Z");
  ASSERT_EQ(event.alarms.size(), 3u);
  // Offsets are in seconds from the start of the event, negative before it, so -PT15M is -900. The
  // trigger related to the end is converted to the same base.
  EXPECT_EQ(event.alarms[0].relativeOffset, -900.0);
  EXPECT_EQ(event.alarms[1].relativeOffset, 5700.0);  // 5 min after a 90 min event's end
  EXPECT_EQ(iso(*event.alarms[2].absoluteDate), "2024-09-09T12:00:00Z");
}

TEST_F(EventQuery, LookUpsByIdentifierAndByUid) {
  std::filesystem::create_directories(root / "acct" / "home");
  // vdirsyncer names files by UUID when the UID holds "@": the file name is not the UID.
  writeItem("5f0c", {"UID:shared@example.com\r\nDTSTART:20240801T100000Z\r\n"});
  writeItem("b", {"UID:shared@example.com\r\nDTSTART:20240802T100000Z\r\n"}, "acct/home");
  writeItem("a", {"UID:shared@example.com\r\nDTSTART:20240803T100000Z\r\n"}, "acct/home");
  writeFile(root / "acct" / "work" / "task.ics",
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VTODO\r\nUID:task-1\r\n"
            "SUMMARY:Do it\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  auto& opened = open();
  auto items = opened.calendarItemsWithExternalIdentifier("shared@example.com");
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.calendarItemIdentifier);
  // All three files share one UID, so each match is returned rather than just the first. They come
  // in calendar order, then by file name, although "b" was written before "a".
  EXPECT_EQ(ids, (std::vector<std::string>{"acct/home/a", "acct/home/b", "acct/work/5f0c"}));

  auto task = opened.calendarItemWithIdentifier("acct/work/task");
  ASSERT_TRUE(task);
  // A to-do is found by identifier and by UID like other items, but it carries no event, so
  // callers must test for one before using it.
  EXPECT_FALSE(task->event);
  EXPECT_EQ(opened.calendarItemsWithExternalIdentifier("task-1").size(), 1u);
  // Three events start in August, two of them in acct/home. The single result shows that this
  // helper's query does not take in that calendar, and that the to-do is not listed.
  EXPECT_TRUE(query("2024-07-01T00:00:00Z", "2024-09-01T00:00:00Z").size() == 1u);
  // The last part of an identifier is the file name without its ending. Putting the UID there
  // finds nothing, even though a file with that UID exists.
  EXPECT_FALSE(opened.calendarItemWithIdentifier("acct/work/shared@example.com"));
}

TEST_F(EventQuery, MalformedFilesAreSkippedAndNamedOnce) {
  writeItem("good", {"UID:good\r\nDTSTART:20240801T100000Z\r\n"});
  writeFile(root / "acct" / "work" / "garbage.ics", "this is not iCalendar\n");
  writeFile(root / "acct" / "work" / "no-start.ics", calendarText({"UID:no-start\r\nSUMMARY:x\r\n"}));
  // The text is well formed, but February has no 31st day, so the start cannot be resolved to a
  // date.
  writeFile(root / "acct" / "work" / "bad-date.ics", calendarText({"UID:bad\r\nDTSTART:20240231T100000Z\r\n"}));
  writeFile(root / "acct" / "work" / "notes.txt", "ignored");
  // Neither this directory nor the text file is an item: one has the right ending but is no file,
  // the other is a file with a different ending.
  std::filesystem::create_directories(root / "acct" / "work" / "sub.ics");

  ::testing::internal::CaptureStderr();
  auto first = query("2024-07-01T00:00:00Z", "2024-09-01T00:00:00Z");
  // The second query, the reset and the calendar listing all run while stderr is captured, so a
  // warning repeated by any of them would be noticed.
  auto second = query("2024-07-01T00:00:00Z", "2024-09-01T00:00:00Z");
  open().reset();
  open().calendars();
  std::string errors = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].externalIdentifier, "good");
  EXPECT_EQ(second.size(), 1u);
  for (const char* name : {"garbage.ics", "no-start.ics", "bad-date.ics"}) {
    const std::string line = "[eventkit-helper] skipping unreadable " + (root / "acct" / "work" / name).string() + "\n";
    auto found = errors.find(line);
    EXPECT_NE(found, std::string::npos) << name;
    // The search resumes one character past the first match. If there was no match, npos + 1 wraps
    // to 0 and the search again finds nothing, so only the check above fails.
    EXPECT_EQ(errors.find(line, found + 1), std::string::npos) << name << " named twice";
  }
  EXPECT_EQ(errors.find("good"), std::string::npos);
}

}  // namespace
}  // namespace eventkit::vdir::testing
