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
  update["exdatesISO"] = {listed[1]["occurrenceStartISO"]};
  EXPECT_EQ(call(helper, "updateEvent", update)["result"], created);
  json after = listWeeks(helper);
  std::vector<std::string> want = occurrenceStarts(listed);
  want.erase(want.begin() + 1);
  EXPECT_EQ(occurrenceStarts(after), want);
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
  store.addCalendar("home/shared");
  writeFile(store.root() / "home" / "shared" / "read-only", "");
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

  EXPECT_EQ(codeOf("createEvent", {{"calendarId", "home/shared"}, {"startISO", "bad"}}),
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
