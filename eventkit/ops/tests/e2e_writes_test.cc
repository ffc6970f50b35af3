// "createEvent", "updateEvent" and "deleteEvent" through the helper's pipes, as a host uses
// them, with the written files read back as iCalendar.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace eventkit::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class Writing : public ::testing::Test {
 protected:
  StoreRoot store;
  Instant first = dayFromToday(7) + hours(9);  // a week ahead, 09:00 UTC
  int nextId = 1;

  json call(HelperProcess& helper, const std::string& method, const json& params) {
    return helper.call({{"id", nextId++}, {"method", method}, {"params", params}});
  }
  json listWeeks(HelperProcess& helper) {
    return call(helper, "listEvents",
                {{"startISO", iso(first - hours(24))},
                 {"endISO", iso(first + hours(24 * 60))},
                 {"calendarIds", {"home/main"}}})["result"];
  }
  json weeklySeries() {
    return {{"calendarId", "home/main"},
            {"title", "Planning"},
            {"startISO", iso(first)},
            {"endISO", iso(first + minutes(45))},
            {"timeZone", "UTC"},
            {"recurrence", {{"frequency", "weekly"}, {"count", 4}}},
            {"alarms", {{{"relativeSeconds", -900}}, {{"absoluteISO", iso(first - hours(1))}}}}};
  }
  static std::vector<std::string> occurrenceStarts(const json& records) {
    std::vector<std::string> starts;
    for (const json& r : records) starts.push_back(r["occurrenceStartISO"]);
    return starts;
  }
};

TEST_F(Writing, HostRoundTripOfAWeeklySeries) {
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  json created = call(helper, "createEvent", weeklySeries())["result"];
  ASSERT_TRUE(created["calendarItemIdentifier"].is_string()) << created;
  ASSERT_TRUE(created["externalIdentifier"].is_string()) << created;

  json listed = listWeeks(helper);
  ASSERT_EQ(listed.size(), 4u) << listed;
  for (const json& r : listed) {
    EXPECT_EQ(r["calendarItemIdentifier"], created["calendarItemIdentifier"]);
    EXPECT_EQ(r["title"], "Planning");
    EXPECT_EQ(r["isRecurring"], true);
  }

  // The host excludes the second occurrence with the start the listing gave it.
  json update = weeklySeries();
  update.erase("calendarId");
  update["calendarItemIdentifier"] = created["calendarItemIdentifier"];
  update["title"] = "Planning v2";
  // json::array: a braced single json value is copied, not wrapped, by some compilers.
  update["exdatesISO"] = json::array({listed[1]["occurrenceStartISO"]});
  EXPECT_EQ(call(helper, "updateEvent", update)["result"], created);
  json after = listWeeks(helper);
  std::vector<std::string> want = occurrenceStarts(listed);
  want.erase(want.begin() + 1);
  EXPECT_EQ(occurrenceStarts(after), want) << helper.stderrText();
  EXPECT_EQ(after[0]["title"], "Planning v2");

  // What was written is standard iCalendar.
  auto files = store.items("home/main");
  ASSERT_EQ(files.size(), 1u);
  std::string ics = readFile(files[0]);
  EXPECT_NE(ics.find("FREQ=WEEKLY"), std::string::npos) << ics;
  EXPECT_NE(ics.find("COUNT=4"), std::string::npos) << ics;
  EXPECT_NE(ics.find("TRIGGER:-PT15M"), std::string::npos) << ics;
  EXPECT_NE(ics.find("TRIGGER;VALUE=DATE-TIME:" + icsTime(first - hours(1))), std::string::npos)
      << ics;
  EXPECT_NE(ics.find("EXDATE"), std::string::npos) << ics;
  EXPECT_NE(ics.find(icsTime(first + hours(24 * 7)).substr(0, 15)), std::string::npos) << ics;

  // Update by external identifier alone: a full replacement turns the series into one event.
  json byExternal = {{"externalIdentifier", created["externalIdentifier"]},
                     {"title", "Once"},
                     {"startISO", iso(first)},
                     {"endISO", iso(first + hours(1))}};
  EXPECT_EQ(call(helper, "updateEvent", byExternal)["result"], created);
  json single = listWeeks(helper);
  ASSERT_EQ(single.size(), 1u) << single;
  EXPECT_EQ(single[0]["isRecurring"], false);
  EXPECT_EQ(single[0]["title"], "Once");
  EXPECT_TRUE(single[0]["timeZone"].is_null());

  json name = {{"calendarItemIdentifier", created["calendarItemIdentifier"]}};
  EXPECT_EQ(call(helper, "deleteEvent", name)["result"],
            json::parse(R"({"deleted": true, "notFound": false})"));
  EXPECT_EQ(call(helper, "deleteEvent", name)["result"],
            json::parse(R"({"deleted": false, "notFound": true})"));
  EXPECT_EQ(listWeeks(helper), json::array());
  EXPECT_TRUE(store.items("home/main").empty());
}

TEST_F(Writing, FailureTable) {
  store.addCalendar("home/holidays");
  writeFile(store.root() / "home" / "holidays" / "read-only", "");
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  auto codeOf = [&](const std::string& method, const json& params) {
    json response = call(helper, method, params);
    return response.contains("error") ? response["error"]["code"].get<std::string>() : "ok";
  };
  json timed = {{"startISO", iso(first)}, {"endISO", iso(first + hours(1))}};
  auto with = [&](json base, const json& extra) {
    base.update(extra);
    return base;
  };

  EXPECT_EQ(codeOf("createEvent", {{"calendarId", "home/holidays"}, {"startISO", "bad"}}),
            "calendar_read_only");
  EXPECT_EQ(codeOf("createEvent", timed), "calendar_not_found");
  EXPECT_EQ(codeOf("createEvent", with(timed, {{"calendarId", "home/none"}})),
            "calendar_not_found");
  EXPECT_EQ(codeOf("createEvent", with(timed, {{"calendarId", "../../etc"}})),
            "calendar_not_found");
  EXPECT_EQ(codeOf("createEvent",
                   with(timed, {{"calendarId", "home/main"}, {"timeZone", "Mars/Base"}})),
            "bad_time_zone");
  EXPECT_EQ(codeOf("updateEvent", with(timed, {{"calendarItemIdentifier", "home/main/none"}})),
            "not_found");
  EXPECT_TRUE(store.items("home/main").empty());

  // The store refuses an end before the start; nothing of it is left.
  json backwards = {{"calendarId", "home/main"},
                    {"startISO", iso(first + hours(1))},
                    {"endISO", iso(first)}};
  EXPECT_EQ(codeOf("createEvent", backwards), "eventkit_error");
  EXPECT_TRUE(store.items("home/main").empty());
  EXPECT_EQ(listWeeks(helper), json::array());

  // The store refuses a change to an item of a read-only calendar.
  store.addItem("home/holidays", "fixed",
                "BEGIN:VEVENT\r\nUID:fixed\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" +
                    icsTime(first) + "\r\nDTEND:" + icsTime(first + hours(1)) +
                    "\r\nEND:VEVENT\r\n");
  std::string before = readFile(store.root() / "home" / "holidays" / "fixed.ics");
  EXPECT_EQ(codeOf("updateEvent", with(timed, {{"calendarItemIdentifier", "home/holidays/fixed"}})),
            "eventkit_error");
  EXPECT_EQ(readFile(store.root() / "home" / "holidays" / "fixed.ics"), before);

  // An all-day event does not look at its zone text.
  json allDay = with(timed, {{"calendarId", "home/main"}, {"isAllDay", true},
                             {"startISO", iso(dayFromToday(8))},
                             {"endISO", iso(dayFromToday(9))},
                             {"timeZone", "Mars/Base"}});
  json created = call(helper, "createEvent", allDay)["result"];
  ASSERT_TRUE(created.contains("calendarItemIdentifier")) << created;
  json listed = listWeeks(helper);
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["isAllDay"], true);
  EXPECT_TRUE(listed[0]["timeZone"].is_null());
}

// iCalendar folds long lines: a line break followed by a space continues the line.
std::string unfolded(std::string text) {
  for (size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  for (size_t at; (at = text.find("\n ")) != std::string::npos;) text.erase(at, 2);
  return text;
}

// Every decoded rule part reaches the file as its iCalendar rule part.
TEST_F(Writing, RuleAndAlarmPartsAreStandardICalendar) {
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  json monthly = weeklySeries();
  monthly["recurrence"] = {{"frequency", "monthly"},
                           {"interval", 2},
                           {"daysOfWeek", {{{"day", 6}, {"week", -1}}, {{"day", 2}}}},
                           {"setPositions", {-1}},
                           {"endISO", iso(first + hours(24 * 300))}};
  monthly["alarms"] = {{{"relativeSeconds", -5400}}};
  json yearly = weeklySeries();
  yearly["recurrence"] = {{"frequency", "yearly"},
                          {"monthsOfYear", {3, 9}},
                          {"daysOfMonth", {1, -1}},
                          {"count", 6}};
  yearly["alarms"] = json::array();
  for (const json& params : {monthly, yearly})
    ASSERT_TRUE(call(helper, "createEvent", params).contains("result"));

  std::string all;
  for (const auto& file : store.items("home/main")) all += unfolded(readFile(file));
  // BYDAY is a set: the writer may order its weekdays as it likes.
  bool byDay = all.find("BYDAY=-1FR,MO") != std::string::npos ||
               all.find("BYDAY=MO,-1FR") != std::string::npos;
  EXPECT_TRUE(byDay) << all;
  for (const char* part : {"FREQ=MONTHLY", "INTERVAL=2", "BYSETPOS=-1",
                           "UNTIL=", "TRIGGER:-PT1H30M", "FREQ=YEARLY", "BYMONTH=3,9",
                           "BYMONTHDAY=1,-1", "COUNT=6"})
    EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;
  // The yearly event was given an empty alarm list: only the monthly one has an alarm.
  size_t alarms = 0;
  for (size_t at = all.find("BEGIN:VALARM"); at != std::string::npos;
       at = all.find("BEGIN:VALARM", at + 1))
    ++alarms;
  EXPECT_EQ(alarms, 1u) << all;
}

// An unreadable exclusion date fails the request after the event was saved; the removal
// made for the date before it is discarded and no later request commits it.
TEST_F(Writing, UnreadableExclusionDateAfterTheSave) {
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  json series = weeklySeries();
  series["exdatesISO"] = {iso(first + hours(24 * 7)), "next tuesday"};
  EXPECT_EQ(call(helper, "createEvent", series)["error"]["code"], "bad_params");
  ASSERT_EQ(store.items("home/main").size(), 1u);

  json other = {{"calendarId", "home/main"},
                {"startISO", iso(first + hours(3))},
                {"endISO", iso(first + hours(4))}};
  ASSERT_TRUE(call(helper, "createEvent", other).contains("result"));

  json listed = listWeeks(helper);
  int occurrences = 0;
  for (const json& r : listed) occurrences += r["title"] == "Planning";
  EXPECT_EQ(occurrences, 4) << listed;
  for (const auto& file : store.items("home/main"))
    EXPECT_EQ(readFile(file).find("EXDATE"), std::string::npos) << file;
}

}  // namespace
}  // namespace eventkit::testing
