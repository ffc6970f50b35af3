// "listCalendars" and "listEvents" through the helper's pipes, on temporary store roots.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace eventkit::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Gives each test its own store and dates counted from today. listEvents refuses ranges too far
// from the current time, so fixed dates would stop working one day.
class Listing : public ::testing::Test {
 protected:
  StoreRoot store;
  Instant day = dayFromToday(7);  // a week ahead, midnight UTC

  json list(const json& calendarIds, Instant start, Instant end) {
    // A new helper with a freshly built environment for each call, so a change made to the store
    // in between, such as setAccess, is in place when the next one starts.
    HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
    return helper.call({{"id", 1},
                        {"method", "listEvents"},
                        {"params", {{"startISO", iso(start)}, {"endISO", iso(end)},
                                    {"calendarIds", calendarIds}}}});
  }
  // Wide enough for a weekly series of four that starts on `day`: its last slot comes 21 days
  // after the first.
  json listWeeks(const json& calendarIds) {
    return list(calendarIds, day - hours(24), day + std::chrono::days(30));
  }
};

// A floating time (no "Z", no TZID) has no zone; the helper runs with TZ=UTC.
std::string floating(Instant instant) {
  std::string text = icsTime(instant);
  return text.substr(0, text.size() - 1);
}

TEST_F(Listing, BareEventFallsBackToEmptyTextsAndNulls) {
  store.addItem("home/main", "bare",
                "BEGIN:VEVENT\r\nUID:bare-uid\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" +
                    floating(day + hours(9)) + "\r\nDTEND:" + floating(day + hours(10)) +
                    "\r\nSTATUS:CANCELLED\r\nEND:VEVENT\r\n");
  json response = listWeeks({"home/main"});
  ASSERT_EQ(response["result"].size(), 1u) << response;
  json record = response["result"][0];
  // The member count catches an added or lost member that no check here names.
  EXPECT_EQ(record.size(), 14u) << record;
  EXPECT_EQ(record["calendarId"], "home/main");
  // The item identifier is made of the calendar and the item's name in the store, whereas the
  // external identifier is the UID inside the file.
  EXPECT_EQ(record["calendarItemIdentifier"], "home/main/bare");
  EXPECT_EQ(record["externalIdentifier"], "bare-uid");
  EXPECT_EQ(record["title"], "");
  // iCalendar spells the status with two Ls, the record with one.
  EXPECT_EQ(record["status"], "canceled");
  for (const char* key : {"timeZone", "location", "notes"})
    EXPECT_TRUE(record[key].is_null()) << key << " " << record;
  EXPECT_EQ(record["startISO"], iso(day + hours(9)));
  EXPECT_EQ(record["occurrenceStartISO"], iso(day + hours(9)));
  EXPECT_EQ(record["isRecurring"], false);
  EXPECT_EQ(record["isAllDay"], false);
}

TEST_F(Listing, AllDayEventWithoutZoneHasFullUtcInstants) {
  store.addItem("home/main", "holiday",
                "BEGIN:VEVENT\r\nUID:holiday\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Holiday\r\n"
                "DTSTART;VALUE=DATE:" + icsDate(day) + "\r\nDTEND;VALUE=DATE:" +
                    icsDate(day + hours(24)) + "\r\nEND:VEVENT\r\n");
  json result = listWeeks({"home/main"})["result"];
  ASSERT_EQ(result.size(), 1u) << result;
  EXPECT_EQ(result[0]["isAllDay"], true);
  EXPECT_TRUE(result[0]["timeZone"].is_null());
  EXPECT_EQ(result[0]["startISO"], iso(day));  // midnight, as TZ=UTC reads a floating date
  // A date-valued DTEND is exclusive, so a one-day event ends at the next midnight.
  EXPECT_EQ(result[0]["endISO"], iso(day + hours(24)));
}

// A weekly series of four with its second occurrence moved by an hour: four records of
// the one item, each with its own occurrence start; the moved one keeps its original.
TEST_F(Listing, SeriesGivesOneRecordPerOccurrenceWithOverride) {
  Instant first = day + hours(9);
  // The second VEVENT repeats the UID and names the slot it replaces in RECURRENCE-ID. It
  // therefore stands in for the occurrence one week on instead of adding a fifth.
  store.addItem("home/main", "weekly",
                "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Sync\r\n"
                "DTSTART:" + icsTime(first) + "\r\nDTEND:" + icsTime(first + minutes(30)) +
                    "\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\n"
                    "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Moved\r\n"
                    "RECURRENCE-ID:" + icsTime(first + hours(24 * 7)) + "\r\nDTSTART:" +
                    icsTime(first + hours(24 * 7 + 1)) + "\r\nDTEND:" +
                    icsTime(first + hours(24 * 7 + 1) + minutes(30)) + "\r\nEND:VEVENT\r\n");
  json result = listWeeks({"home/main"})["result"];
  ASSERT_EQ(result.size(), 4u) << result;
  for (int i = 0; i < 4; ++i) {
    // For i = 1 the slot stays at 09:00 while the start is 10:00; for the others both are the
    // same. Indexing by i also requires the records to come in order of time.
    Instant scheduled = first + hours(24 * 7 * i);
    Instant start = i == 1 ? scheduled + hours(1) : scheduled;
    EXPECT_EQ(result[i]["occurrenceStartISO"], iso(scheduled)) << i;
    EXPECT_EQ(result[i]["startISO"], iso(start)) << i;
    EXPECT_EQ(result[i]["endISO"], iso(start + minutes(30))) << i;
    EXPECT_EQ(result[i]["isRecurring"], true) << i;
    EXPECT_EQ(result[i]["calendarItemIdentifier"], "home/main/weekly") << i;
  }
  EXPECT_EQ(result[1]["title"], "Moved");
}

TEST_F(Listing, SelectionByUnknownAndRepeatedIdentifiers) {
  store.addCalendar("home/other");
  // Both calendars hold an item of the same name, so the calendar part alone tells them apart.
  for (const char* calendar : {"home/main", "home/other"})
    store.addItem(calendar, "e",
                  std::string("BEGIN:VEVENT\r\nUID:") + calendar + "\r\nDTSTAMP:20240101T000000Z\r\n"
                  "DTSTART:" + icsTime(day + hours(9)) + "\r\nDTEND:" + icsTime(day + hours(10)) +
                      "\r\nEND:VEVENT\r\n");
  // An identifier given twice must not list its events twice, and the unknown one is skipped
  // without error.
  json result = listWeeks({"nope", "home/other", "home/other"})["result"];
  ASSERT_EQ(result.size(), 1u) << result;
  EXPECT_EQ(result[0]["calendarId"], "home/other");
  // An empty selection means no calendars, not all of them.
  EXPECT_EQ(listWeeks(json::array())["result"], json::array());
  EXPECT_EQ(listWeeks({"nope"})["result"], json::array());
  EXPECT_EQ(listWeeks({"home/main", 3})["error"]["code"], "bad_params");
}

// The window is checked before access, and access before the calendar list.
TEST_F(Listing, ErrorPrecedence) {
  // Several things are wrong at once in the requests below, so the code that comes back shows
  // which check ran first.
  store.setAccess("denied");
  Instant now = dayFromToday(0);
  // 400 days back oversteps the allowed span, and this is reported although access is denied.
  EXPECT_EQ(list({"home/main"}, now - hours(24 * 400), now)["error"]["code"],
            "range_outside_window");
  // Start equals end, so the window is empty; that is found before the denied access and the null
  // calendar list.
  EXPECT_EQ(list(nullptr, now, now)["error"]["code"], "bad_params");
  EXPECT_EQ(list(nullptr, now, now + hours(24))["error"]["code"], "no_access");
  store.setAccess("fullAccess");
  // The same request as before, but with access granted: the null calendar list is the one fault
  // left.
  EXPECT_EQ(list(nullptr, now, now + hours(24))["error"]["code"], "bad_params");
}

TEST_F(Listing, CalendarRecords) {
  store.addCalendar("work/team");
  // The type and display name belong to the account directory; the colour and the read-only mark
  // belong to the calendar inside it.
  writeFile(store.root() / "work" / "type", "exchange\n");
  writeFile(store.root() / "work" / "displayname", "Work account\n");
  // The last two of the eight digits are left out of the record and the letters become upper case,
  // which gives #FF8000.
  writeFile(store.root() / "work" / "team" / "color", "#ff800080\n");
  // The file is empty: its presence alone makes the calendar read-only.
  writeFile(store.root() / "work" / "team" / "read-only", "");
  HelperProcess helper(EVENTKIT_EXE, helperEnv(store));
  // This method works without "params", and the request identifier may be a text.
  json result = helper.call({{"id", "c"}, {"method", "listCalendars"}})["result"];
  // home/main comes with the store itself. Its account has no display name file here, so the
  // directory name serves as the source title.
  EXPECT_EQ(result, json::parse(R"([
    {"id": "home/main", "title": "main", "colorHex": null, "sourceTitle": "home",
     "sourceType": "local", "writable": true, "isDefaultForNew": true},
    {"id": "work/team", "title": "team", "colorHex": "#FF8000", "sourceTitle": "Work account",
     "sourceType": "exchange", "writable": false, "isDefaultForNew": false}])"));
}

}  // namespace
}  // namespace eventkit::testing
