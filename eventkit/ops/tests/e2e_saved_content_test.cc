// What a save writes and what a listing shows, through the helper's pipes, on item files as
// other calendar programs write them.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_support.h"

namespace eventkit::testing {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

// iCalendar folds long lines: a line break followed by a space continues the line.
std::string unfolded(std::string text) {
  // Each round removes the break and the space, three characters, and searches again until no fold
  // is left.
  for (size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  return text;
}

// The unfolded lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::string all = unfolded(text);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find("\r\n", at);
    // A last line without a break runs to the end of the text; `at` then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    // With position 0, rfind can match only at the start of the line, which makes this a
    // starts-with test.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// Every "BEGIN:VALARM" .. "END:VALARM" block, unfolded, in file order.
std::vector<std::string> alarmBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::string all = unfolded(text);
  // Searching from at + 1 steps past the block just taken; from `at` the same BEGIN would be found
  // again.
  for (size_t at = all.find("BEGIN:VALARM"); at != std::string::npos;
       at = all.find("BEGIN:VALARM", at + 1))
    blocks.push_back(all.substr(at, all.find("END:VALARM", at) - at));
  return blocks;
}

// The wall-clock reading of `instant` in `zone`, as an iCalendar local time.
std::string wallIn(const char* zone, Instant instant) {
  auto local = date::locate_zone(zone)->to_local(date::floor<std::chrono::seconds>(instant));
  // The local reading is wrapped in an Instant only so that icsTime can format it. A text like
  // 20240603T090000 has 15 characters, so the cut drops the "Z" that would mark it as UTC.
  return icsTime(Instant(local.time_since_epoch())).substr(0, 15);
}

// The instant of a wall-clock time in `zone`.
Instant instantIn(const char* zone, date::local_seconds wall) {
  // When clocks go back, a wall time occurs twice and to_sys would throw without a choice; the
  // earlier one is taken.
  return Instant(date::locate_zone(zone)->to_sys(wall, date::choose::earliest));
}

// Each test writes item files into its own store, sends requests through a helper and then looks
// at both the listing and the raw file. The raw file matters because a listing does not show
// everything that a save can change.
class SavedContent : public ::testing::Test {
 protected:
  StoreRoot store;
  Instant first = dayFromToday(7) + hours(9);  // a week ahead, 09:00 UTC
  // Counts up across all helpers of a test, so no two requests made through call share an id.
  int nextId = 1;

  json call(HelperProcess& helper, const std::string& method, const json& params) {
    return helper.call({{"id", nextId++}, {"method", method}, {"params", params}});
  }
  json list(HelperProcess& helper, Instant from, Instant to) {
    json response = call(helper, "listEvents",
                         {{"startISO", iso(from)}, {"endISO", iso(to)},
                          {"calendarIds", {"home/main"}}});
    // ASSERT cannot be used in a function that returns a value. Without a result, the lookup below
    // yields null, whose size is 0, so the size checks in the tests fail next.
    EXPECT_TRUE(response.contains("result")) << response;
    return response["result"];
  }
  // Starts two days early, so a series moved back from 09:00 to midnight is still listed whole.
  json listWeeks(HelperProcess& helper) { return list(helper, first - days(2), first + days(30)); }
  std::string item(const std::string& name) {
    return readFile(store.root() / "home" / "main" / (name + ".ics"));
  }
  // An update that sends back what the listing gave, with `changes` on top.
  static json updateFrom(const json& record, const json& changes) {
    // An update replaces title, times and zone, so all of them go back as listed. The recurrence
    // is not copied: an update of a series has to bring it in `changes`, or the event stops
    // recurring.
    json params = {{"calendarItemIdentifier", record["calendarItemIdentifier"]},
                   {"title", record["title"]},
                   {"isAllDay", record["isAllDay"]},
                   {"startISO", record["startISO"]},
                   {"endISO", record["endISO"]},
                   {"timeZone", record["timeZone"]}};
    // Null notes would mean the same as none, namely to keep what is stored, so only a text is
    // sent.
    if (record["notes"].is_string()) params["notes"] = record["notes"];
    params.update(changes);
    return params;
  }
};

TEST_F(SavedContent, UpdateKeepsAlarmsAndUnchangedPropertiesAsWritten) {
  // The item carries details that the listing checks do not cover: property parameters, an audio
  // alarm that repeats, and an e-mail alarm tied to the end with a vendor property. That is why
  // raw text is compared before and after.
  store.addItem("home/main", "rich",
                "BEGIN:VEVENT\r\nUID:rich\r\nDTSTAMP:20240101T000000Z\r\n"
                "DTSTART:" + icsTime(first) + "\r\nDTEND:" + icsTime(first + hours(1)) + "\r\n"
                "SUMMARY;LANGUAGE=de;ALTREP=\"cid:part1@example.org\":Besprechung\r\n"
                "DESCRIPTION;LANGUAGE=de:Raum 4\r\n"
                "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT10M\r\n"
                "ATTACH;FMTTYPE=audio/basic:ftp://example.com/pub/sounds/bell-01.aud\r\n"
                "REPEAT:4\r\nDURATION:PT5M\r\nEND:VALARM\r\n"
                "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER;RELATED=END:-PT15M\r\n"
                "SUMMARY:Ends soon\r\nDESCRIPTION:The meeting ends soon\r\n"
                "ATTENDEE:mailto:someone@example.com\r\nX-VENDOR-FLAG:1\r\nEND:VALARM\r\n"
                "END:VEVENT\r\n");
  const std::string before = item("rich");
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  json listed = listWeeks(helper);
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["title"], "Besprechung");

  // Lengthened by an hour, nothing else changed, no "alarms" member.
  json update = updateFrom(listed[0], {{"endISO", iso(first + hours(2))}});
  ASSERT_TRUE(call(helper, "updateEvent", update).contains("result"));
  const std::string after = item("rich");
  // The second alarm is relative to the end. It now fires an hour later, although its text still
  // says -PT15M.
  EXPECT_EQ(alarmBlocks(after), alarmBlocks(before)) << after;
  EXPECT_EQ(alarmBlocks(after).size(), 2u) << after;
  for (const char* property : {"SUMMARY;", "DESCRIPTION;"})
    EXPECT_EQ(linesStarting(after, property), linesStarting(before, property)) << after;
  // Comparing the whole list also requires that there is exactly one DTEND line and that it stays
  // in UTC form.
  EXPECT_EQ(linesStarting(after, "DTEND"), std::vector<std::string>{"DTEND:" + icsTime(first + hours(2))});
  json relisted = listWeeks(helper);
  ASSERT_EQ(relisted.size(), 1u);
  EXPECT_EQ(relisted[0]["endISO"], iso(first + hours(2)));

  // Only an update that carries "alarms" replaces them.
  update["alarms"] = json::array({{{"relativeSeconds", -300}}});
  ASSERT_TRUE(call(helper, "updateEvent", update).contains("result"));
  auto replaced = alarmBlocks(item("rich"));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced[0].find("TRIGGER:-PT5M"), std::string::npos) << replaced[0];
}

// A daily series in Tokyo with the third day excluded and the fifth moved three hours later.
// Each case moves the series; afterwards the exclusion and the moved occurrence still name
// the same days, shifted with the series.
TEST_F(SavedContent, MovingASeriesShiftsItsExclusionsAndMovedOccurrences) {
  const char* tokyo = "Asia/Tokyo";
  // Built by a lambda so that every move starts from the same text. Tokyo has no clock changes, so
  // adding whole days to an instant keeps the wall time: 09:00 UTC is 18:00 there on each day.
  auto series = [&] {
    return "BEGIN:VEVENT\r\nUID:daily\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Standup\r\n"
           "DTSTART;TZID=Asia/Tokyo:" + wallIn(tokyo, first) + "\r\n"
           "DTEND;TZID=Asia/Tokyo:" + wallIn(tokyo, first + minutes(30)) + "\r\n"
           "RRULE:FREQ=DAILY;COUNT=10\r\n"
           "EXDATE;TZID=Asia/Tokyo:" + wallIn(tokyo, first + days(2)) + "\r\n"
           "END:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:daily\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Moved\r\n"
           "RECURRENCE-ID;TZID=Asia/Tokyo:" + wallIn(tokyo, first + days(4)) + "\r\n"
           "DTSTART;TZID=Asia/Tokyo:" + wallIn(tokyo, first + days(4) + hours(3)) + "\r\n"
           "DTEND;TZID=Asia/Tokyo:" + wallIn(tokyo, first + days(4) + hours(4)) + "\r\n"
           "END:VEVENT\r\n";
  };
  const Instant midnight = dayFromToday(7);
  // The rule repeats what the file holds, because an update without a recurrence would turn the
  // series into a single event.
  json timed = {{"title", "Standup"}, {"timeZone", tokyo},
                {"recurrence", {{"frequency", "daily"}, {"count", 10}}}};
  // Takes params by value, so the shared base stays as it is for the next case.
  auto at = [&](json params, Instant start, Instant end) {
    params["startISO"] = iso(start);
    params["endISO"] = iso(end);
    return params;
  };
  // From one midnight UTC to the next, which makes an all-day event of one day. The Tokyo zone is
  // still in the request, although an all-day event takes none.
  json allDay = at(timed, midnight, midnight + days(1));
  allDay["isAllDay"] = true;

  struct Move {
    const char* name;
    // Sent in order to the same helper. Two entries show that a detour through all-day loses
    // neither the exclusion nor the moved occurrence.
    std::vector<json> updates;
    Instant newFirst;  // the series' first slot after the moves
    bool isAllDay;
  };
  const std::vector<Move> moves = {
      {"an hour later", {at(timed, first + hours(1), first + hours(1) + minutes(30))},
       first + hours(1), false},
      {"to the next day", {at(timed, first + days(1), first + days(1) + minutes(30))},
       first + days(1), false},
      {"to all-day", {allDay}, midnight, true},
      {"to all-day and back at 10:00",
       {allDay, at(timed, first + hours(1), first + hours(1) + minutes(30))}, first + hours(1),
       false},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.name);
    // Puts the unmoved series back under the same name, so no case builds on the result of the one
    // before.
    store.addItem("home/main", "daily", series());
    HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
    for (json update : move.updates) {
      update["calendarItemIdentifier"] = "home/main/daily";
      json response = call(helper, "updateEvent", update);
      ASSERT_TRUE(response.contains("result")) << response << helper.stderrText();
    }
    json listed = listWeeks(helper);
    std::vector<std::string> slots, expected;
    for (const json& r : listed) slots.push_back(r["occurrenceStartISO"]);
    // Ten slots less the excluded third leave nine. The fifth, d = 4, is among them, because the
    // moved occurrence reports its slot in the series and not its own start.
    for (int d = 0; d < 10; ++d)
      if (d != 2) expected.push_back(iso(move.newFirst + days(d)));
    // The order of the listing is not the point here, and ISO texts of one form sort by time.
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, expected) << listed;
    // The moved occurrence keeps the time the user gave it.
    auto moved = std::find_if(listed.begin(), listed.end(),
                              [](const json& r) { return r["title"] == "Moved"; });
    ASSERT_NE(moved, listed.end()) << listed;
    // This start stays at 12:00 UTC on the fifth day in every case, even when the series becomes
    // all-day; only the slot it replaces follows the series.
    EXPECT_EQ((*moved)["startISO"], iso(first + days(4) + hours(3)));
    EXPECT_EQ((*moved)["occurrenceStartISO"], iso(move.newFirst + days(4)));

    const std::string text = item("daily");
    auto exdates = linesStarting(text, "EXDATE");
    auto ids = linesStarting(text, "RECURRENCE-ID");
    ASSERT_EQ(exdates.size(), 1u) << text;
    ASSERT_EQ(ids.size(), 1u) << text;
    // Exclusions and overrides take DTSTART's value type.
    const bool dateValued = exdates[0].find("VALUE=DATE:") != std::string::npos;
    // The colon is part of the search text, so VALUE=DATE-TIME would not count as a date.
    EXPECT_EQ(dateValued, move.isAllDay) << text;
    EXPECT_EQ(ids[0].find("VALUE=DATE:") != std::string::npos, move.isAllDay) << text;
  }
}

TEST_F(SavedContent, ASeriesMadeSingleIsSingle) {
  store.addItem("home/main", "series",
                "BEGIN:VEVENT\r\nUID:series\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Review\r\n"
                "DTSTART:" + icsTime(first) + "\r\nDTEND:" + icsTime(first + hours(1)) + "\r\n"
                "RRULE:FREQ=WEEKLY;COUNT=3\r\nRDATE:" + icsTime(first + days(1)) + "\r\n"
                "EXDATE:" + icsTime(first + days(7)) + "\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:series\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Later\r\n"
                "RECURRENCE-ID:" + icsTime(first + days(14)) + "\r\n"
                "DTSTART:" + icsTime(first + days(15)) + "\r\nDTEND:" +
                    icsTime(first + days(15) + hours(1)) + "\r\nEND:VEVENT\r\n");
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  // The rule gives days 0, 7 and 14. EXDATE takes out day 7, RDATE adds day 1, and the override
  // shows day 14 on day 15, which leaves three records.
  ASSERT_EQ(listWeeks(helper).size(), 3u);
  // There is no "recurrence" member, and for an update that means the event does not recur.
  json single = {{"calendarItemIdentifier", "home/main/series"}, {"title", "Review"},
                 {"startISO", iso(first)}, {"endISO", iso(first + hours(1))}, {"timeZone", "UTC"}};
  ASSERT_TRUE(call(helper, "updateEvent", single).contains("result"));
  json listed = listWeeks(helper);
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["isRecurring"], false);
  EXPECT_EQ(listed[0]["startISO"], iso(first));
  const std::string text = item("series");
  // A leftover RDATE would still add an occurrence, and the other two would name slots of a series
  // that is gone.
  for (const char* gone : {"RRULE", "RDATE", "EXDATE", "RECURRENCE-ID"})
    EXPECT_TRUE(linesStarting(text, gone).empty()) << gone << "\n" << text;
  // The VEVENT of the moved occurrence has to go too, not just its RECURRENCE-ID.
  EXPECT_EQ(linesStarting(text, "BEGIN:VEVENT").size(), 1u) << text;
}

TEST_F(SavedContent, AFileOfSeveralEventsIsListedWholeAndNeverRewrittenForOne) {
  // Two events with different UIDs share one file and so one item identifier, which therefore
  // cannot say which of them is meant.
  store.addItem("home/main", "export",
                "BEGIN:VEVENT\r\nUID:one\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:One\r\n"
                "DTSTART:" + icsTime(first) + "\r\nDTEND:" + icsTime(first + hours(1)) +
                "\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:two\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Two\r\n"
                "DTSTART:" + icsTime(first + days(1)) + "\r\nDTEND:" +
                    icsTime(first + days(1) + hours(1)) + "\r\nEND:VEVENT\r\n");
  const std::string before = item("export");
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  json listed = listWeeks(helper);
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["externalIdentifier"], "one");
  EXPECT_EQ(listed[1]["externalIdentifier"], "two");
  EXPECT_EQ(listed[1]["title"], "Two");

  // Updates and deletes by item identifier and by UID, and an update that excludes a date. Even
  // "two", which names exactly one event, is refused because saving would touch the shared file.
  const std::vector<json> requests = {
      {{"method", "updateEvent"}, {"params", updateFrom(listed[0], {{"title", "Changed"}})}},
      {{"method", "updateEvent"},
       {"params", {{"externalIdentifier", "two"}, {"startISO", iso(first)},
                   {"endISO", iso(first + hours(1))}}}},
      {{"method", "deleteEvent"}, {"params", {{"calendarItemIdentifier", "home/main/export"}}}},
      {{"method", "deleteEvent"}, {"params", {{"externalIdentifier", "two"}}}},
      {{"method", "updateEvent"},
       {"params", updateFrom(listed[0], {{"exdatesISO", {listed[0]["startISO"]}}})}},
  };
  for (const json& request : requests) {
    json response = call(helper, request["method"], request["params"]);
    EXPECT_EQ(response["error"]["code"], "eventkit_error") << request << response;
    // Checked after each request, so a refusal that had already changed part of the file would be
    // noticed at once.
    EXPECT_EQ(item("export"), before);
  }
  EXPECT_EQ(listWeeks(helper), listed);
}

TEST_F(SavedContent, DatesIcalendarCannotHoldAreRefused) {
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  // 9999-12-31T20:00Z is already 10000-01-01 on the clocks of Kiritimati (UTC+14).
  json farOff = {{"calendarId", "home/main"}, {"title", "Far"},
                 {"startISO", "9999-12-31T20:00:00Z"}, {"endISO", "9999-12-31T21:00:00Z"},
                 {"timeZone", "Pacific/Kiritimati"}};
  EXPECT_EQ(call(helper, "createEvent", farOff)["error"]["code"], "eventkit_error");
  // A refused create must not leave a file behind.
  EXPECT_TRUE(store.items("home/main").empty());

  // The same event with near dates is accepted, so it is the far date and not the zone that was
  // refused. It also supplies the item for the update below.
  json near = farOff;
  near["startISO"] = iso(first);
  near["endISO"] = iso(first + hours(1));
  json created = call(helper, "createEvent", near)["result"];
  ASSERT_TRUE(created.is_object());
  // "home/main/" is 10 characters long; what remains is the file name without its extension.
  const std::string name = created["calendarItemIdentifier"].get<std::string>().substr(10);
  const std::string before = item(name);
  // Turns the create request into an update: the calendar goes out and the item identifier comes
  // in.
  farOff.erase("calendarId");
  farOff["calendarItemIdentifier"] = created["calendarItemIdentifier"];
  EXPECT_EQ(call(helper, "updateEvent", farOff)["error"]["code"], "eventkit_error");
  // The refused update leaves the earlier version in place, which the listing then still shows.
  EXPECT_EQ(item(name), before);
  ASSERT_EQ(listWeeks(helper).size(), 1u);
}

// An ordinal on a daily or weekly rule is dropped: the weekday means every such day.
TEST_F(SavedContent, WeekOrdinalsOnlyQualifyMonthlyAndYearlyRules) {
  struct Case {
    const char* frequency;
    const char* byday;
    // 0 means that the number of Mondays is not checked for this row.
    size_t mondaysInFourWeeks;
  };
  const std::vector<Case> cases = {
      {"daily", "BYDAY=MO", 4}, {"weekly", "BYDAY=MO", 4}, {"monthly", "BYDAY=2MO", 0}};
  // Listed from the week after the start, so DTSTART itself is not counted.
  const Instant from = first + days(7), to = first + days(35);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency);
    // A store for each case, so the file count and the listing concern this one event.
    StoreRoot fresh;
    HelperProcess helper(EVENTKIT_EXE, helperEnv(fresh));
    // Day 2 is Monday, as the BYDAY texts show, and week 2 asks for the second one.
    json params = {{"calendarId", "home/main"}, {"startISO", iso(first)},
                   {"endISO", iso(first + hours(1))}, {"timeZone", "UTC"},
                   {"recurrence", {{"frequency", c.frequency},
                                   {"daysOfWeek", {{{"day", 2}, {"week", 2}}}}}}};
    ASSERT_TRUE(call(helper, "createEvent", params).contains("result"));
    auto files = fresh.items("home/main");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readFile(files[0]);
    // "BYDAY=MO" is not found in "BYDAY=2MO", so an ordinal left on the daily or weekly rule fails
    // here.
    EXPECT_NE(linesStarting(text, "RRULE").at(0).find(c.byday), std::string::npos) << text;
    if (c.mondaysInFourWeeks == 0) continue;  // a second Monday may or may not fall in here
    json listed = call(helper, "listEvents", {{"startISO", iso(from)}, {"endISO", iso(to)},
                                              {"calendarIds", {"home/main"}}})["result"];
    ASSERT_EQ(listed.size(), c.mondaysInFourWeeks) << listed;
    for (const json& r : listed) {
      // Events start at 09:00 UTC, so the UTC day of the start is the day the rule chose.
      auto day = std::chrono::floor<days>(parseDate(&r["startISO"]));
      EXPECT_EQ(std::chrono::weekday{day}, std::chrono::Monday) << r;
    }
  }
}

// Series begun long ago list every occurrence of a window; a COUNT still running counts.
TEST_F(SavedContent, OldFrequentSeriesListEveryOccurrenceOfTheWindow) {
  struct Case {
    const char* rule;
    size_t inSixHours;
  };
  // From 06:00 to 12:00 there are 6 hourly and 12 half-hourly starts, and the hours 9, 10 and 11
  // all fall inside. The slot at 12:00 is outside. A million hours last about 114 years, so that
  // COUNT is not used up.
  const std::vector<Case> cases = {{"FREQ=HOURLY", 6},
                                   {"FREQ=MINUTELY;INTERVAL=30", 12},
                                   {"FREQ=HOURLY;COUNT=1000000", 6},
                                   {"FREQ=DAILY;BYHOUR=9,10,11", 3}};
  for (size_t i = 0; i < cases.size(); ++i)
    store.addItem("home/main", "old" + std::to_string(i),
                  "BEGIN:VEVENT\r\nUID:old" + std::to_string(i) +
                      "\r\nDTSTAMP:20000101T000000Z\r\nDTSTART:20000101T000000Z\r\n"
                      "DTEND:20000101T000100Z\r\nRRULE:" + cases[i].rule + "\r\nEND:VEVENT\r\n");
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  // The series begin in 2000, so the hourly ones have over 200000 occurrences before this window,
  // and none of those may be listed or cut the listing short.
  const Instant from = dayFromToday(3) + hours(6);
  json listed = list(helper, from, from + hours(6));
  for (size_t i = 0; i < cases.size(); ++i) {
    size_t count = 0;
    // The comparison is evaluated first and adds 1 for each record of this series.
    for (const json& r : listed) count += r["externalIdentifier"] == "old" + std::to_string(i);
    EXPECT_EQ(count, cases[i].inSixHours) << cases[i].rule;
  }
}

// TZIDs from other programs: Windows names through CLDR, else the file's own VTIMEZONE,
// else floating time (read in the process zone, America/New_York here).
TEST_F(SavedContent, ZonesOfOtherProgramsPlaceTheirTimes) {
  const std::string outlookBerlin =
      "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
      "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  const std::string gulf =
      "BEGIN:VTIMEZONE\r\nTZID:Custom Gulf Time\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  struct Case {
    const char* name;
    std::string vtimezone;
    const char* tzid;
    const char* placedIn;  // the zone whose clocks read 10:00
    // The zone name the listing gives: the standard name for a known Windows name, the raw TZID
    // where only the embedded definition explains it, and null where nothing does.
    json reported;
  };
  // Signs are reversed in the Etc zones, so Etc/GMT-3 is three hours ahead of UTC, like the +0300
  // of the embedded definition.
  const std::vector<Case> cases = {
      {"outlook", outlookBerlin, "W. Europe Standard Time", "Europe/Berlin", "Europe/Berlin"},
      {"windowsOnly", "", "Tokyo Standard Time", "Asia/Tokyo", "Asia/Tokyo"},
      {"embedded", gulf, "Custom Gulf Time", "Etc/GMT-3", "Custom Gulf Time"},
      {"unknown", "", "Nowhere Standard Time", "America/New_York", nullptr},
  };
  const auto day = date::local_days{date::floor<days>(dayFromToday(10)).time_since_epoch()};
  // All files carry the same wall time, so the instants differ by zone alone: 10:00 is 01:00 UTC
  // in Tokyo but 07:00 UTC at +03:00.
  const std::string wall = icsDate(dayFromToday(10)) + "T100000";
  // A VTIMEZONE stands beside the VEVENT, so the complete calendar text is written here instead of
  // an event through addItem.
  for (const auto& c : cases)
    writeFile(store.root() / "home" / "main" / (std::string(c.name) + ".ics"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Microsoft Corporation//Outlook//EN\r\n" +
                  c.vtimezone + "BEGIN:VEVENT\r\nUID:" + c.name +
                  "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:" + c.name +
                  "\r\nDTSTART;TZID=\"" + c.tzid + "\":" + wall + "\r\nDTEND;TZID=\"" + c.tzid +
                  "\":" + icsDate(dayFromToday(10)) + "T110000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  auto env = helperEnv(store);
  // With UTC as the process zone, floating time could not be told from time wrongly read as UTC.
  env["TZ"] = "America/New_York";
  HelperProcess helper(EVENTKIT_EXE, env);
  json listed = listWeeks(helper);
  ASSERT_EQ(listed.size(), cases.size()) << listed << helper.stderrText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::find_if(listed.begin(), listed.end(),
                               [&](const json& r) { return r["title"] == c.name; });
    ASSERT_NE(record, listed.end());
    const Instant start = instantIn(c.placedIn, date::local_seconds{day} + hours(10));
    EXPECT_EQ((*record)["startISO"], iso(start));
    EXPECT_EQ((*record)["timeZone"], c.reported);
    // The unknown zone is listed as null, so there is no name to send back, and this item is left
    // unchanged.
    if (c.reported.is_null()) continue;

    // Sent back as listed, an hour later: the file keeps its TZID and VTIMEZONE.
    const std::string before = readFile(store.root() / "home" / "main" / (std::string(c.name) + ".ics"));
    json update = updateFrom(*record, {{"startISO", iso(start + hours(1))},
                                       {"endISO", iso(start + hours(2))}});
    json response = call(helper, "updateEvent", update);
    ASSERT_TRUE(response.contains("result")) << response;
    const std::string after = readFile(store.root() / "home" / "main" / (std::string(c.name) + ".ics"));
    auto starts = linesStarting(after, "DTSTART;TZID=");
    ASSERT_EQ(starts.size(), 1u) << after;
    // The update sent the name from the listing, such as Europe/Berlin, yet the file must keep its
    // own "W. Europe Standard Time".
    EXPECT_NE(starts[0].find(c.tzid), std::string::npos) << after;
    // The wall time moves from 10:00 to 11:00 on the same day, still written in the file's zone.
    EXPECT_NE(starts[0].find(icsDate(dayFromToday(10)) + "T110000"), std::string::npos) << after;
    if (!c.vtimezone.empty()) {
      // A text without the block gives an empty string, so a VTIMEZONE lost in the save shows up
      // as a difference.
      auto zoneLines = [&](const std::string& text) {
        std::string all = unfolded(text);
        size_t at = all.find("BEGIN:VTIMEZONE");
        return at == std::string::npos ? std::string()
                                       : all.substr(at, all.find("END:VTIMEZONE", at) - at);
      };
      EXPECT_EQ(zoneLines(after), zoneLines(before)) << after;
    }
  }
  // Read back, each keeps its zone and moved by the hour.
  json relisted = listWeeks(helper);
  for (const json& r : relisted) {
    auto old = std::find_if(listed.begin(), listed.end(),
                            [&](const json& l) { return l["title"] == r["title"]; });
    ASSERT_NE(old, listed.end());
    EXPECT_EQ(r["timeZone"], (*old)["timeZone"]) << r;
    // The item without a zone was skipped above, so its start has to be the same as before.
    const auto shift = r["timeZone"].is_null() ? hours(0) : hours(1);
    EXPECT_EQ(parseDate(&r["startISO"]), parseDate(&(*old)["startISO"]) + shift) << r;
  }
}

// DURATION: whole days follow the wall clock across a DST change, hours do not.
TEST_F(SavedContent, NominalDurationsEndAtTheSameTimeOfDay) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  // The first day ahead on which Berlin's clocks change.
  auto today = date::floor<days>(std::chrono::system_clock::now());
  date::sys_days change = today + days(1);
  // Compares the offsets at noon UTC on either side of each midnight. Berlin changes its clocks at
  // 01:00 UTC, so the loop stops on the very day of the change.
  while (berlin->get_info(change + hours(12)).offset ==
         berlin->get_info(change - hours(12)).offset) {
    change += days(1);
    // Keeps the loop from running forever if the zone data holds no further change.
    ASSERT_LT(change, today + days(366));
  }
  const auto eve = date::local_days{(change - days(1)).time_since_epoch()};
  const Instant start = instantIn("Europe/Berlin", eve + hours(10));
  const Instant nextDay = instantIn("Europe/Berlin", eve + days(1) + hours(10));
  // From 10:00 to 10:00 it is 23 hours in spring and 25 in autumn. Were it 24, P1D and PT24H would
  // have the same end and the cases would prove nothing.
  ASSERT_NE(nextDay - start, hours(24));

  struct Case {
    const char* duration;
    Instant end;
  };
  // P1DT2H takes the day by the wall clock and then adds two real hours, so it ends at 12:00 on
  // the day of the change.
  const std::vector<Case> cases = {{"P1D", nextDay}, {"PT24H", start + hours(24)},
                                   {"P1DT2H", nextDay + hours(2)}};
  // The duration doubles as the title, by which each record is found again below.
  for (size_t i = 0; i < cases.size(); ++i)
    store.addItem("home/main", "d" + std::to_string(i),
                  "BEGIN:VEVENT\r\nUID:d" + std::to_string(i) + "\r\nDTSTAMP:20240101T000000Z\r\n"
                  "SUMMARY:" + cases[i].duration + "\r\nDTSTART;TZID=Europe/Berlin:" +
                      wallIn("Europe/Berlin", start) + "\r\nDURATION:" + cases[i].duration +
                      "\r\nEND:VEVENT\r\n");
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  // The clock change may be months away, so the window is placed around the event and not around
  // `first`.
  json listed = list(helper, start - days(1), start + days(3));
  ASSERT_EQ(listed.size(), cases.size()) << listed;
  for (const auto& c : cases) {
    auto record = std::find_if(listed.begin(), listed.end(),
                               [&](const json& r) { return r["title"] == c.duration; });
    ASSERT_NE(record, listed.end()) << c.duration;
    EXPECT_EQ((*record)["endISO"], iso(c.end)) << c.duration;
  }
}

// A moved occurrence is named by its original slot, as the listing reports it.
TEST_F(SavedContent, AMovedOccurrenceIsExcludedByItsOriginalSlot) {
  store.addItem("home/main", "series",
                "BEGIN:VEVENT\r\nUID:series\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Sync\r\n"
                "DTSTART:" + icsTime(first) + "\r\nDTEND:" + icsTime(first + hours(1)) + "\r\n"
                "RRULE:FREQ=DAILY;COUNT=5\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:series\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Sync moved\r\n"
                "RECURRENCE-ID:" + icsTime(first + days(2)) + "\r\n"
                "DTSTART:" + icsTime(first + days(2) + hours(6)) + "\r\nDTEND:" +
                    icsTime(first + days(2) + hours(7)) + "\r\nEND:VEVENT\r\n");
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  json listed = listWeeks(helper);
  ASSERT_EQ(listed.size(), 5u) << listed;
  auto moved = std::find_if(listed.begin(), listed.end(),
                            [](const json& r) { return r["title"] == "Sync moved"; });
  ASSERT_NE(moved, listed.end());
  // The record has two times: it starts at 15:00 UTC, but its slot in the series is still 09:00 on
  // the third day.
  ASSERT_EQ((*moved)["occurrenceStartISO"], iso(first + days(2)));

  // The exclusion names the 09:00 slot, not the 15:00 start. The rule is sent again to keep the
  // series, and listed[0] has to be the first occurrence, because its start becomes the start of
  // the series.
  json update = updateFrom(listed[0], {{"timeZone", "UTC"},
                                       {"recurrence", {{"frequency", "daily"}, {"count", 5}}},
                                       {"exdatesISO", {(*moved)["occurrenceStartISO"]}}});
  ASSERT_TRUE(call(helper, "updateEvent", update).contains("result"));
  json after = listWeeks(helper);
  // Five less one: the excluded slot must not return as an ordinary 09:00 occurrence once its
  // override is gone.
  EXPECT_EQ(after.size(), 4u) << after;
  for (const json& r : after) EXPECT_NE(r["title"], "Sync moved");
  const std::string text = item("series");
  // The override's own VEVENT is removed, and the slot is now recorded by the EXDATE alone.
  EXPECT_TRUE(linesStarting(text, "RECURRENCE-ID").empty()) << text;
  EXPECT_EQ(linesStarting(text, "EXDATE"),
            std::vector<std::string>{"EXDATE:" + icsTime(first + days(2))});
}

}  // namespace
}  // namespace eventkit::testing
