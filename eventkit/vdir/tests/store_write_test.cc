// Saving, removing, pending changes, other writers and change notifications.
#include "store_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "vdir/vdir_store.h"

namespace eventkit::vdir::testing {
namespace {

// Another program's atomic replace of `path` (a temporary file renamed over it).
void replaceOutside(const std::filesystem::path& path, const std::string& text) {
  // The temporary file is in the target's own directory, so the rename stays within one file
  // system and is atomic: a reader finds the old text or the new, never a part.
  const auto temp = path.parent_path() / ".outside-writer";
  writeFile(temp, text);
  std::filesystem::rename(temp, path);
}

// The file helpers here hide the disk helpers of the same names, so the tests below act on
// whichever tree the fixture holds. The others build an event, save it, find its file and count
// what is there.
class StoreWrite : public StoreTest {
 protected:
  // The files of the store's tree, wherever it is held (see holdInMemory).
  void writeFile(const std::filesystem::path& path, const std::string& text) { writeStoreFile(path, text); }
  std::string readFile(const std::filesystem::path& path) { return readStoreFile(path); }
  bool exists(const std::filesystem::path& path) { return storeFileExists(path); }
  void replaceOutside(const std::filesystem::path& path, const std::string& text) {
    // Qualified, because the plain name would find this member again and recurse without end.
    if (!memory) return vdir::testing::replaceOutside(path, text);
    memory->writeFile(path.string(), text);  // atomic in itself
  }

  // The start and end are UTC instants; the zone decides how they are written, so 08:00Z in June
  // becomes 10:00 in Europe/Paris. No zone gives a floating event.
  Event timedEvent(const std::string& start, const std::string& end,
                   std::optional<std::string> zone = "Europe/Paris") {
    Event event = open().newEvent();
    event.calendarIdentifier = "acct/work";
    event.title = "Planning";
    event.startDate = at(start);
    event.endDate = at(end);
    event.timeZone = zone;
    return event;
  }

  // Saves and commits at once. saveEvent() fills the identifiers into the event it is given, here
  // the local copy, so a caller who needs them must take the returned event.
  Event saved(Event event) {
    open().saveEvent(event, Span::futureEvents, true);
    return event;
  }

  // An item's identifier is its path below the root without ".ics": "acct/work/x" is held in
  // root/acct/work/x.ics.
  std::filesystem::path fileOf(const Event& event) {
    return root / (event.calendarItemIdentifier + ".ics");
  }

  // Counts whatever files lie in the calendar, not just .ics files, so a temporary file left by a
  // write would show as well.
  size_t fileCount() {
    if (memory) return memory->filesUnder((root / "acct" / "work").string()).size();
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(root / "acct" / "work"), {}));
  }
};

// The store's writes, the same on the real file system and on one held in memory.
using StoreWriteOn = OnBothFileSystems<StoreWrite>;
BOTH_FILE_SYSTEMS(StoreWriteOn);

// libical writes weekday lists in its own canonical order; order carries no meaning there.
std::vector<RecurrenceRule> withSortedDays(std::vector<RecurrenceRule> rules) {
  for (auto& r : rules)
    if (r.daysOfTheWeek)
      std::sort(r.daysOfTheWeek->begin(), r.daysOfTheWeek->end(), [](const auto& a, const auto& b) {
        // Sorts by weekday, then by week number, with 0 standing for a day without one. Days given
        // as 2, 6, 4 come out as 2, 4, 6.
        return std::make_pair(a.dayOfWeek, a.weekNumber.value_or(0)) <
               std::make_pair(b.dayOfWeek, b.weekNumber.value_or(0));
      });
  return rules;
}

RecurrenceRule rule(RecurrenceFrequency frequency, std::int64_t interval = 1) {
  RecurrenceRule result;
  result.frequency = frequency;
  result.interval = interval;
  return result;
}

TEST_P(StoreWriteOn, NewEventRoundTripsEveryField) {
  Event event = timedEvent("2024-06-03T08:00:00Z", "2024-06-03T09:30:00Z");
  // Line breaks, commas and semicolons have to be escaped in iCalendar text, so the notes survive
  // only if writing and reading agree.
  event.notes = "Agenda:\nitems, more; and \"quotes\"";
  RecurrenceRule weekly = rule(RecurrenceFrequency::weekly, 2);
  // Weekdays count from Sunday as 1, so these are Monday and Friday.
  weekly.daysOfTheWeek = std::vector<RecurrenceDayOfWeek>{{2, std::nullopt}, {6, std::nullopt}};
  // The end is an instant or a count, with the other part left empty. This one is 23:59:59 on 31
  // December in Paris.
  weekly.end = RecurrenceEnd{at("2024-12-31T22:59:59Z"), std::nullopt};
  event.recurrenceRules = {weekly};
  event.alarms = {Alarm{-600.0, std::nullopt}, Alarm{std::nullopt, at("2024-06-02T18:00:00Z")}};
  event = saved(event);

  // Identifiers: a fresh UUID is the file name and the UID.
  const std::string uid = event.externalIdentifier.value_or("");
  EXPECT_EQ(uid.size(), 36u);
  EXPECT_EQ(event.calendarItemIdentifier, "acct/work/" + uid);
  const std::string text = readFile(fileOf(event));
  EXPECT_NE(text.find("UID:" + uid), std::string::npos);
  // 08:00Z is 10:00 in Paris summer time. The next check has a colon after TZID, which is the zone
  // definition's own property rather than the parameter of DTSTART.
  EXPECT_NE(text.find("DTSTART;TZID=Europe/Paris:20240603T100000"), std::string::npos) << text;
  EXPECT_NE(text.find("TZID:Europe/Paris\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("UNTIL=20241231T225959Z"), std::string::npos) << text;
  // The identifiers of libical's built-in zones carry this word in a prefix; the file must name
  // the zone plainly so that other programs know it.
  EXPECT_EQ(text.find("freeassociation"), std::string::npos);

  auto item = open().calendarItemWithIdentifier(event.calendarItemIdentifier);
  ASSERT_TRUE(item && item->event);
  const Event& back = *item->event;
  EXPECT_EQ(back.startDate, event.startDate);
  EXPECT_EQ(back.endDate, event.endDate);
  EXPECT_EQ(back.timeZone, "Europe/Paris");
  EXPECT_EQ(back.title, "Planning");
  EXPECT_EQ(back.notes, event.notes);
  EXPECT_EQ(back.recurrenceRules, event.recurrenceRules);
  EXPECT_EQ(back.alarms, event.alarms);
  EXPECT_EQ(back.externalIdentifier, uid);
  EXPECT_EQ(open().calendarItemsWithExternalIdentifier(uid).size(), 1u);

  // Every other Tuesday and Friday, 10:00 Paris time.
  auto events = query("2024-06-01T00:00:00Z", "2024-06-20T00:00:00Z");
  std::vector<std::string> starts;
  for (const auto& occurrence : events) starts.push_back(iso(*occurrence.startDate));
  // 3 June 2024 is a Monday. Its week gives the 3rd and the 7th, the next week is skipped, and the
  // 17th follows; Friday the 21st lies past the end of the query.
  EXPECT_EQ(starts, (std::vector<std::string>{"2024-06-03T08:00:00Z", "2024-06-07T08:00:00Z",
                                              "2024-06-17T08:00:00Z"}));
}

TEST_P(StoreWriteOn, RulesSurviveSaveAndReread) {
  std::vector<RecurrenceRule> rules;
  {
    // The first Monday, the last Friday and Wednesdays without a week number, in every third
    // month: numbered and plain days in one rule, narrowed by position and ended by a count.
    RecurrenceRule r = rule(RecurrenceFrequency::monthly, 3);
    r.daysOfTheWeek = std::vector<RecurrenceDayOfWeek>{{2, 1}, {6, -1}, {4, std::nullopt}};
    r.setPositions = std::vector<std::int64_t>{1, -1};
    r.end = RecurrenceEnd{std::nullopt, 12};
    rules.push_back(r);
  }
  {
    RecurrenceRule r = rule(RecurrenceFrequency::yearly);
    r.monthsOfTheYear = std::vector<std::int64_t>{1, 12};
    r.daysOfTheMonth = std::vector<std::int64_t>{1, -1, 31};
    rules.push_back(r);
  }
  {
    RecurrenceRule r = rule(RecurrenceFrequency::yearly);
    // Values at the edge: 53 is the last week number accepted, as 54 is refused in
    // RefusalsWriteNothing, and day -366 exists only in leap years, where it is 1 January.
    r.weeksOfTheYear = std::vector<std::int64_t>{1, 53, -1};
    r.daysOfTheYear = std::vector<std::int64_t>{100, -366};
    r.daysOfTheWeek = std::vector<RecurrenceDayOfWeek>{{1, 53}, {7, -53}};
    rules.push_back(r);
  }
  {
    RecurrenceRule r = rule(RecurrenceFrequency::daily, 32767);
    r.end = RecurrenceEnd{at("2030-01-01T00:00:00Z"), std::nullopt};
    rules.push_back(r);
  }
  for (const auto& original : rules) {
    // The zone changes the form in which the start is written: local time with a zone, plain local
    // time, or UTC. The rule, its end included, must read back the same in each form.
    for (std::optional<std::string> zone : {std::optional<std::string>("Asia/Kolkata"),
                                            std::optional<std::string>(), std::optional<std::string>("UTC")}) {
      SCOPED_TRACE(zone.value_or("floating"));
      Event event = timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z", zone);
      event.recurrenceRules = {original};
      event = saved(event);
      auto back = open().calendarItemWithIdentifier(event.calendarItemIdentifier);
      ASSERT_TRUE(back && back->event);
      EXPECT_EQ(withSortedDays(back->event->recurrenceRules), withSortedDays(event.recurrenceRules))
          << readFile(fileOf(event));
      // A floating event must come back without a zone, not with that of the process.
      EXPECT_EQ(back->event->timeZone, zone);
    }
  }
}

TEST_P(StoreWriteOn, AllDayAndFloatingAreWrittenInTheProcessZone) {
  // The fixture sets TZ to America/New_York. The start is midnight there on 3 November, still in
  // summer time (UTC-4); the end is noon on 4 November, by then UTC-5.
  Event allDay = timedEvent("2024-11-03T04:00:00Z", "2024-11-04T17:00:00Z", std::nullopt);
  allDay.isAllDay = true;
  RecurrenceRule daily = rule(RecurrenceFrequency::daily);
  daily.end = RecurrenceEnd{at("2024-11-10T05:00:00Z"), std::nullopt};
  allDay.recurrenceRules = {daily};
  allDay = saved(allDay);
  const std::string text = readFile(fileOf(allDay));
  EXPECT_NE(text.find("DTSTART;VALUE=DATE:20241103"), std::string::npos) << text;
  // The end is rounded up to the next local midnight.
  EXPECT_NE(text.find("DTEND;VALUE=DATE:20241105"), std::string::npos) << text;
  // The check includes what follows the date, a line end or a semicolon, so "UNTIL=20241110T..."
  // would fail: an all-day start needs an end without a time.
  EXPECT_TRUE(text.find("UNTIL=20241110\r\n") != std::string::npos ||
              text.find("UNTIL=20241110;") != std::string::npos) << text;
  auto item = open().calendarItemWithIdentifier(allDay.calendarItemIdentifier);
  ASSERT_TRUE(item && item->event);
  EXPECT_TRUE(item->event->isAllDay);
  EXPECT_FALSE(item->event->timeZone);
  EXPECT_EQ(iso(*item->event->endDate), "2024-11-05T05:00:00Z");

  Event floating = saved(timedEvent("2024-07-01T13:00:00Z", "2024-07-01T14:00:00Z", std::nullopt));
  const std::string floatingText = readFile(fileOf(floating));
  // 13:00Z is 09:00 in New York in July. Without a zone or a "Z" the text is plain local time, so
  // there is no VTIMEZONE to go with it.
  EXPECT_NE(floatingText.find("DTSTART:20240701T090000\r\n"), std::string::npos) << floatingText;
  EXPECT_EQ(floatingText.find("VTIMEZONE"), std::string::npos);

  Event utc = saved(timedEvent("2024-07-01T13:00:00Z", "2024-07-01T14:00:00Z", "UTC"));
  EXPECT_NE(readFile(fileOf(utc)).find("DTSTART:20240701T130000Z"), std::string::npos);
}

TEST_P(StoreWriteOn, RefusalsWriteNothing) {
  // Starts from a valid rule and lets the case spoil one part, so that the refusal comes from that
  // part.
  auto withRule = [&](auto change) {
    Event event = timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z");
    RecurrenceRule r = rule(RecurrenceFrequency::monthly);
    change(r);
    event.recurrenceRules = {r};
    return event;
  };
  // The huge interval and count do not fit in 32 bits: 1LL << 33 cut down to 32 bits would be 0.
  // They have to be refused as given, not after narrowing.
  std::vector<std::pair<std::string, Event>> cases = {
      {"end before start", timedEvent("2024-01-01T10:00:00Z", "2024-01-01T09:59:59Z")},
      {"unknown zone", timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z", "Mars/Olympus")},
      {"interval 0", withRule([](RecurrenceRule& r) { r.interval = 0; })},
      {"interval huge", withRule([](RecurrenceRule& r) { r.interval = 1LL << 40; })},
      {"month day 0", withRule([](RecurrenceRule& r) { r.daysOfTheMonth = std::vector<std::int64_t>{0}; })},
      {"month day 32", withRule([](RecurrenceRule& r) { r.daysOfTheMonth = std::vector<std::int64_t>{-32}; })},
      {"month 13", withRule([](RecurrenceRule& r) { r.monthsOfTheYear = std::vector<std::int64_t>{13}; })},
      {"month 0", withRule([](RecurrenceRule& r) { r.monthsOfTheYear = std::vector<std::int64_t>{0}; })},
      {"set position 0", withRule([](RecurrenceRule& r) { r.setPositions = std::vector<std::int64_t>{0}; })},
      {"set position 367", withRule([](RecurrenceRule& r) { r.setPositions = std::vector<std::int64_t>{367}; })},
      {"count 0", withRule([](RecurrenceRule& r) { r.end = RecurrenceEnd{std::nullopt, 0}; })},
      {"count beyond int", withRule([](RecurrenceRule& r) { r.end = RecurrenceEnd{std::nullopt, 1LL << 33}; })},
      {"week number 54", withRule([](RecurrenceRule& r) {
         r.daysOfTheWeek = std::vector<RecurrenceDayOfWeek>{{2, 54}};
       })},
      {"weekday 8", withRule([](RecurrenceRule& r) { r.daysOfTheWeek = std::vector<RecurrenceDayOfWeek>{{8, std::nullopt}}; })},
      {"week of year 54", withRule([](RecurrenceRule& r) { r.weeksOfTheYear = std::vector<std::int64_t>{54}; })},
  };
  Event noStart = timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z");
  noStart.startDate.reset();
  cases.push_back({"no start", noStart});
  Event noEnd = timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z");
  noEnd.endDate.reset();
  cases.push_back({"no end", noEnd});
  Event noCalendar = timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z");
  noCalendar.calendarIdentifier.reset();
  cases.push_back({"no calendar", noCalendar});
  Event missingCalendar = timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z");
  missingCalendar.calendarIdentifier = "acct/missing";
  cases.push_back({"missing calendar", missingCalendar});

  for (auto& [name, event] : cases) {
    EXPECT_THROW(open().saveEvent(event, Span::futureEvents, true), StoreError) << name;
    // A refused event keeps its empty identifier; otherwise the caller would take it for a saved
    // one, and the next save would look for an item that does not exist.
    EXPECT_TRUE(event.calendarItemIdentifier.empty()) << name;
  }
  EXPECT_EQ(fileCount(), 0u);

  // A read-only calendar refuses new events and changes to existing ones.
  Event existing = saved(timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z"));
  const std::string before = readFile(fileOf(existing));
  // Added after the first save, which it would have refused. The store is already open and must
  // notice the file at the next write.
  writeFile(root / "acct" / "work" / "read-only", "");
  existing.title = "Changed";
  EXPECT_THROW(open().saveEvent(existing, Span::futureEvents, true), StoreError);
  EXPECT_THROW(open().removeEvent(existing, Span::futureEvents, true), StoreError);
  EXPECT_THROW(saved(timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z")), StoreError);
  EXPECT_EQ(readFile(fileOf(existing)), before);
}

TEST_P(StoreWriteOn, UpdateKeepsWhatTheEventDoesNotCarryAndReadsTheCurrentFile) {
  writeItem("kept", {"UID:kept@example.com\r\nDTSTART;TZID=Europe/Paris:20240603T100000\r\n"
                     "DTEND;TZID=Europe/Paris:20240603T110000\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
                     "EXDATE;TZID=Europe/Paris:20240604T100000\r\nSUMMARY:Old\r\nLOCATION:Room 7\r\n"
                     "STATUS:CONFIRMED\r\nX-CUSTOM-THING:keep me\r\nCATEGORIES:work\r\n",
                     "UID:kept@example.com\r\nRECURRENCE-ID;TZID=Europe/Paris:20240605T100000\r\n"
                     "DTSTART;TZID=Europe/Paris:20240605T140000\r\nDTEND;TZID=Europe/Paris:20240605T150000\r\n"
                     "SUMMARY:Override\r\n"});
  auto item = open().calendarItemWithIdentifier("acct/work/kept");
  ASSERT_TRUE(item && item->event);
  Event event = *item->event;

  // Another program changes the file after we read it.
  auto text = readFile(root / "acct" / "work" / "kept.ics");
  text.replace(text.find("LOCATION:Room 7"), 15, "LOCATION:Room 9\r\nX-OTHER-WRITER:yes");
  writeFile(root / "acct" / "work" / "kept.ics", text);

  // The event was read while the file still said Room 7. The save must bring in the new title
  // without writing that old location back.
  event.title = "New title";
  open().saveEvent(event, Span::futureEvents, true);
  const std::string after = readFile(root / "acct" / "work" / "kept.ics");
  for (const char* kept : {"LOCATION:Room 9", "X-OTHER-WRITER:yes", "X-CUSTOM-THING:keep me",
                           "CATEGORIES:work", "STATUS:CONFIRMED", "EXDATE;TZID=Europe/Paris:20240604T100000",
                           "RECURRENCE-ID;TZID=Europe/Paris:20240605T100000", "SUMMARY:Override",
                           "SUMMARY:New title", "UID:kept@example.com"})
    EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
  EXPECT_EQ(after.find("SUMMARY:Old"), std::string::npos);

  auto events = query("2024-06-01T00:00:00Z", "2024-06-10T00:00:00Z");
  std::vector<std::string> titles;
  for (const auto& occurrence : events) titles.push_back(occurrence.title.value_or(""));
  // COUNT=5 covers 3 to 7 June. The 4th is excluded and the 5th is the override, which keeps its
  // own title, so four remain.
  EXPECT_EQ(titles, (std::vector<std::string>{"New title", "Override", "New title", "New title"}));
  EXPECT_EQ(events[0].location, "Room 9");

  // A change by another writer shows at the next request, without waiting.
  for (int round = 0; round < 20; ++round) {
    auto current = readFile(root / "acct" / "work" / "kept.ics");
    auto at = current.find("SUMMARY:New title");
    ASSERT_NE(at, std::string::npos);
    const std::string title = "Round " + std::to_string(round);
    // 17 is the length of "SUMMARY:New title". The X-PAD line added here stays in the file, so its
    // length differs from round to round.
    current.replace(at, 17, "SUMMARY:" + title + "\r\nX-PAD:" + std::string(static_cast<size_t>(round), 'x'));
    writeFile(root / "acct" / "work" / "kept.ics", current);
    auto seen = open().calendarItemWithIdentifier("acct/work/kept");
    ASSERT_TRUE(seen && seen->event);
    EXPECT_EQ(seen->event->title, title);
    // Puts back the title that the next round searches for.
    current.replace(current.find("SUMMARY:" + title), 8 + title.size(), "SUMMARY:New title");
    writeFile(root / "acct" / "work" / "kept.ics", current);
  }
}

TEST_P(StoreWriteOn, PendingRemovalsWaitForCommitAndResetDropsThem) {
  writeItem("series", {"UID:series\r\nDTSTART;TZID=Europe/Paris:20240603T100000\r\n"
                       "DTEND;TZID=Europe/Paris:20240603T110000\r\nRRULE:FREQ=DAILY;COUNT=4\r\n",
                       "UID:series\r\nRECURRENCE-ID;TZID=Europe/Paris:20240605T100000\r\n"
                       "DTSTART;TZID=Europe/Paris:20240605T160000\r\nSUMMARY:Override\r\n"});
  writeItem("single", {"UID:single\r\nDTSTART:20240603T120000Z\r\nDTEND:20240603T130000Z\r\n"});
  const std::string original = readFile(root / "acct" / "work" / "series.ics");
  auto occurrences = [&] {
    std::vector<std::string> result;
    for (const auto& event : query("2024-06-01T00:00:00Z", "2024-06-10T00:00:00Z"))
      result.push_back(*event.externalIdentifier + "@" + iso(*event.occurrenceDate));
    return result;
  };
  // occurrenceDate is the time the rule gave: the override of 5 June starts at 14:00Z but is
  // listed as 08:00Z. The entries are in order of time, and events[i] below matches all[i].
  const std::vector<std::string> all = {"series@2024-06-03T08:00:00Z", "single@2024-06-03T12:00:00Z",
                                        "series@2024-06-04T08:00:00Z", "series@2024-06-05T08:00:00Z",
                                        "series@2024-06-06T08:00:00Z"};
  ASSERT_EQ(occurrences(), all);
  auto events = query("2024-06-01T00:00:00Z", "2024-06-10T00:00:00Z");

  // Pending: hidden from this store's queries, the file untouched; reset brings them back.
  open().removeEvent(events[2], Span::thisEvent, false);
  open().removeEvent(events[1], Span::thisEvent, false);
  EXPECT_EQ(occurrences(), (std::vector<std::string>{all[0], all[3], all[4]}));
  EXPECT_EQ(readFile(root / "acct" / "work" / "series.ics"), original);
  EXPECT_TRUE(exists(root / "acct" / "work" / "single.ics"));
  open().reset();
  EXPECT_EQ(occurrences(), all);

  // Committed: an EXDATE for a plain occurrence, the override dropped with its occurrence,
  // and the single event's file removed.
  open().removeEvent(events[2], Span::thisEvent, false);
  open().removeEvent(events[3], Span::thisEvent, false);
  open().removeEvent(events[1], Span::thisEvent, false);
  open().commit();
  EXPECT_EQ(occurrences(), (std::vector<std::string>{all[0], all[4]}));
  const std::string text = readFile(root / "acct" / "work" / "series.ics");
  EXPECT_NE(text.find("EXDATE;TZID=Europe/Paris:20240604T100000"), std::string::npos) << text;
  EXPECT_EQ(text.find("RECURRENCE-ID"), std::string::npos) << text;
  EXPECT_FALSE(exists(root / "acct" / "work" / "single.ics"));
  // Nothing comes back: commit() has written the removals and left none pending for reset() to
  // drop.
  open().reset();
  EXPECT_EQ(occurrences(), (std::vector<std::string>{all[0], all[4]}));

  // Removing the last occurrences removes the item.
  events = query("2024-06-01T00:00:00Z", "2024-06-10T00:00:00Z");
  // What is left is 3 and 6 June. With both removed the rule yields nothing, so the file goes
  // instead of staying with exclusions alone.
  for (const auto& event : events) open().removeEvent(event, Span::thisEvent, false);
  open().commit();
  EXPECT_EQ(fileCount(), 0u);
}

// Five daily occurrences, 3 to 7 June at 08:00Z. The text ends with a complete property line, so
// tests can append further lines to stand for another program's edit.
const std::string kSeries =
    "UID:series\r\nDTSTART;TZID=Europe/Paris:20240603T100000\r\n"
    "DTEND;TZID=Europe/Paris:20240603T110000\r\nRRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Daily\r\n";

TEST_P(StoreWriteOn, OccurrenceRemovalsApplyOnlyToTheVersionTheyWereChosenFrom) {
  // What another program wrote between the listing and the commit.
  const std::pair<const char*, std::string> outsideVersions[] = {
      {"a single event", calendarText({"UID:series\r\nDTSTART;TZID=Europe/Paris:20240604T100000\r\n"
                                       "DTEND;TZID=Europe/Paris:20240604T110000\r\nSUMMARY:Once\r\n"})},
      {"the series retitled", calendarText({kSeries + "LOCATION:Elsewhere\r\n"})},
  };
  const auto path = root / "acct" / "work" / "series.ics";
  for (const auto& [name, outside] : outsideVersions) {
    SCOPED_TRACE(name);
    writeItem("series", {kSeries});
    auto events = query("2024-06-01T00:00:00Z", "2024-06-10T00:00:00Z");
    ASSERT_EQ(events.size(), 5u);
    // events[1] is the occurrence of 4 June at 10:00 in Paris. The first outside version is a
    // single event with the same UID at that very instant, so a match by UID and time alone would
    // delete the other program's event. The commit has to see that the item is no longer the one
    // listed.
    open().removeEvent(events[1], Span::thisEvent, false);
    replaceOutside(path, outside);
    EXPECT_THROW(open().commit(), StoreError);
    ASSERT_TRUE(exists(path));
    EXPECT_EQ(readFile(path), outside);
    open().reset();
  }
}

TEST_P(StoreWriteOn, AFileReplacedJustBeforeItsRenameIsNeverOverwritten) {
  auto& vdir = dynamic_cast<VdirStore&>(open());
  const auto path = root / "acct" / "work" / "series.ics";
  int replaces = 0;   // outside writes the hook makes
  int stopAfter = 0;  // the hook writes while replaces < stopAfter
  vdir.setReplaceHook([&](const std::string& target) {
    EXPECT_EQ(std::filesystem::path(target), path);
    if (replaces >= stopAfter) return;
    // Counted before the write, so the rooms are numbered from 1 and the last one written carries
    // the value of replaces.
    ++replaces;
    replaceOutside(target, calendarText({kSeries + "LOCATION:Room " + std::to_string(replaces) + "\r\n"}));
  });
  auto titled = [&](const std::string& title) {
    auto item = open().calendarItemWithIdentifier("acct/work/series");
    EXPECT_TRUE(item && item->event);
    // Falls back to an empty event, since EXPECT does not stop the test and ASSERT cannot be used
    // in a lambda that returns a value.
    Event event = item && item->event ? *item->event : Event{};
    event.title = title;
    return event;
  };

  // A save starts again on the fresh file and keeps what the other program wrote.
  writeItem("series", {kSeries});
  Event event = titled("Renamed");
  // One outside write: the first attempt meets a changed file, the second finds it still and
  // succeeds.
  replaces = 0, stopAfter = 1;
  open().saveEvent(event, Span::futureEvents, true);
  std::string text = readFile(path);
  EXPECT_NE(text.find("SUMMARY:Renamed"), std::string::npos) << text;
  EXPECT_NE(text.find("LOCATION:Room 1"), std::string::npos) << text;

  // A file that never holds still is refused, and the last outside version stays.
  event = titled("Again");
  // 100 has to be above the number of attempts the store makes: if it tried longer, the hook would
  // fall still and the save would succeed.
  replaces = 0, stopAfter = 100;
  EXPECT_THROW(open().saveEvent(event, Span::futureEvents, true), StoreError);
  EXPECT_EQ(readFile(path), calendarText({kSeries + "LOCATION:Room " + std::to_string(replaces) + "\r\n"}));
  open().reset();

  // Removing occurrences: an outside write at the last moment refuses the removal, whether
  // it would add an exclusion or remove the file.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "every occurrence" : "one occurrence");
    writeItem("series", {kSeries});
    stopAfter = 0;
    auto events = query("2024-06-01T00:00:00Z", "2024-06-10T00:00:00Z");
    ASSERT_EQ(events.size(), 5u);
    // One removal leads to an exclusion in the file, all five to deletion of the file; both ways
    // must notice the outside write.
    for (size_t i = 0; i < (all ? events.size() : 1u); ++i)
      open().removeEvent(events[i], Span::thisEvent, false);
    // A single outside write is enough here. A save starts over on the fresh file, but a removal
    // was chosen from the old version and so is not tried again.
    replaces = 0, stopAfter = 1;
    EXPECT_THROW(open().commit(), StoreError);
    EXPECT_EQ(readFile(path), calendarText({kSeries + "LOCATION:Room 1\r\n"}));
    open().reset();
  }
}

TEST_P(StoreWriteOn, RemovingASeriesRemovesItsFile) {
  Event event = timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z");
  event.recurrenceRules = {rule(RecurrenceFrequency::daily)};
  event = saved(event);
  ASSERT_EQ(fileCount(), 1u);
  // The rule has no end, so the series begun in January reaches March. at(0) throws if the query
  // finds nothing.
  auto occurrence = query("2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z").at(0);
  // Span::futureEvents on a March occurrence takes the whole item, the occurrences of January and
  // February too.
  open().removeEvent(occurrence, Span::futureEvents, true);
  EXPECT_EQ(fileCount(), 0u);
  EXPECT_FALSE(open().calendarItemWithIdentifier(event.calendarItemIdentifier));
}

TEST_F(StoreWrite, ChangesByAnyProgramRaiseTheChangedCallback) {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  open().setChangedCallback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    changed.notify_all();
  });
  open().calendars();
  // Waits until the callback ran after `action`; the watcher may still be starting, so the
  // action is repeated until it is seen.
  auto seen = [&](const std::function<void()>& action) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int before;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Read before the action, so that a callback during it counts. The lock is let go first:
        // the callback needs it and would be held up for as long as the action ran.
        before = count;
      }
      action();
      std::unique_lock<std::mutex> lock(mutex);
      // Two seconds a try within a limit of 20 makes about ten tries, so an action passed in must
      // bear being repeated.
      if (changed.wait_for(lock, std::chrono::seconds(2), [&] { return count > before; })) return true;
    }
    return false;
  };
  EXPECT_TRUE(seen([&] { writeItem("external", {"UID:external\r\nDTSTART:20240603T120000Z\r\n"}); }));
  EXPECT_TRUE(seen([&] { saved(timedEvent("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z")); }));
  // A calendar that appears later is watched too.
  std::filesystem::create_directories(root / "acct" / "new");
  int round = 0;
  EXPECT_TRUE(seen([&] {
    // A new name per try makes a new file each time, late0.ics, late1.ics and so on, with the same
    // UID in them.
    writeItem("late" + std::to_string(round++), {"UID:late\r\nDTSTART:20240603T120000Z\r\n"}, "acct/new");
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    count = 0;
  }
  EXPECT_TRUE(seen([&] {
    // Appends in place, without a rename or a new name, a kind of change the watcher has to notice
    // as well.
    std::ofstream(root / "acct" / "new" / "late0.ics", std::ios::app) << "\r\n";
  }));
  // round is the number of late files written, and they share one UID, so the lookup must find
  // them all.
  EXPECT_EQ(open().calendarItemsWithExternalIdentifier("late").size(), static_cast<size_t>(round));
  // The watcher may still be calling back: stop it before the callback's locals go away.
  store.reset();
}

}  // namespace
}  // namespace eventkit::vdir::testing
