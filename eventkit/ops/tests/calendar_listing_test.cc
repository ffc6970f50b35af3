/*
 * Runs the calendar listing and selection functions against FakeStore, whose calendars and access
 * status each test sets up. Colour texts and source type names are tested on their own first. The
 * listing tests then compare complete JSON records, so an added or renamed member fails them,
 * while the selection tests compare only identifiers and their order.
 */
#include <gtest/gtest.h>

#include "fake_store.h"
#include "ops_internal.h"
#include "protocol/helper_error.h"

namespace eventkit::testing {
namespace {

TEST(ColorHex, ComponentCases) {
  struct Case {
    std::optional<std::vector<double>> color;
    // Held as json so that one column can take both a text and null.
    json want;
  };
  // Components are clamped to 0..1, scaled by 255 and rounded: 0.5 gives 127.5 and so 80, 1.2
  // gives FF, -0.1 gives 00. A fourth component is ignored, and fewer than three give null.
  const Case cases[] = {
      {std::vector<double>{1.0, 0.5, 0.0, 0.3}, "#FF8000"},
      {std::vector<double>{1.2, -0.1, 0.2}, "#FF0033"},
      {std::vector<double>{0.0, 1.0, 0.2}, "#00FF33"},
      {std::vector<double>{0.5, 0.2, 1.0}, "#8033FF"},
      {std::vector<double>{0.49 / 255.0, 10.0 / 255.0, 0.999}, "#000AFF"},
      {std::vector<double>{0.1, 0.2}, nullptr},
      {std::vector<double>{}, nullptr},
      {std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    Calendar calendar;
    calendar.color = c.color;
    EXPECT_EQ(colorHex(calendar), c.want) << c.want;
  }
}

TEST(SourceTypeName, NamesEveryCodeAndUnknowns) {
  const char* names[] = {"local", "exchange", "calDAV", "mobileMe", "subscribed", "birthdays"};
  // The position in names is the numeric code, so the order of that list is part of the test.
  for (int code = 0; code < 6; ++code)
    EXPECT_EQ(sourceTypeName(Source{"s", code}), names[code]);
  EXPECT_EQ(sourceTypeName(Source{"s", 6}), "unknown");
  EXPECT_EQ(sourceTypeName(Source{"s", -1}), "unknown");
  EXPECT_EQ(sourceTypeName(std::nullopt), "unknown");
}

TEST(ListCalendars, RecordsKeepStoreOrderAndShapes) {
  FakeStore store;
  // The identifiers are added out of alphabetical order, so a listing sorted by identifier would
  // fail.
  Calendar& work = store.addCalendar("z-work");
  work.title = "Work";
  work.color = std::vector<double>{1.0, 0.5, 0.0};
  work.source = Source{"Exchange account", 1};
  Calendar& orphan = store.addCalendar("a-orphan", false);
  // Without a source the title is empty and the type "unknown"; code 42 below is "unknown" too but
  // keeps its title.
  orphan.source.reset();
  Calendar& odd = store.addCalendar("m-odd");
  odd.source = Source{"Odd", 42};
  store.defaultCalendarId = "m-odd";

  json got = listCalendars(store);
  json want = json::parse(R"([
    {"id": "z-work", "title": "Work", "colorHex": "#FF8000", "sourceTitle": "Exchange account",
     "sourceType": "exchange", "writable": true, "isDefaultForNew": false},
    {"id": "a-orphan", "title": "a-orphan", "colorHex": null, "sourceTitle": "",
     "sourceType": "unknown", "writable": false, "isDefaultForNew": false},
    {"id": "m-odd", "title": "m-odd", "colorHex": null, "sourceTitle": "Odd",
     "sourceType": "unknown", "writable": true, "isDefaultForNew": true}
  ])");
  EXPECT_EQ(got, want);

  store.defaultCalendarId.reset();
  for (const json& record : listCalendars(store)) EXPECT_FALSE(record["isDefaultForNew"]);
}

TEST(ListCalendars, NoAccessReadsNothing) {
  // Write-only access is not enough to list, and the cast value 9 must be refused like the named
  // ones.
  for (AccessStatus status : {AccessStatus::writeOnly, AccessStatus::denied,
                              AccessStatus::notDetermined, static_cast<AccessStatus>(9)}) {
    FakeStore store;
    store.addCalendar("c");
    store.access = status;
    try {
      listCalendars(store);
      // Without this line a call that returns normally would skip the check of the code.
      ADD_FAILURE() << "listed without access";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, "no_access");
    }
    // The call log shows that the refusal came before any calendar was read.
    EXPECT_EQ(store.calls, std::vector<std::string>{"authorizationStatus"});
  }
}

std::vector<std::string> selectedIds(FakeStore& store, const json& ids) {
  std::vector<std::string> out;
  for (const Calendar& c : calendars(store, &ids)) out.push_back(c.calendarIdentifier);
  return out;
}

TEST(CalendarSelection, StoreOrderSetSemantics) {
  FakeStore store;
  store.addCalendar("one");
  store.addCalendar("two");
  store.addCalendar("three");
  using V = std::vector<std::string>;
  // The order and repeats of the request do not matter: three, one comes back as one, three. An
  // unknown identifier is skipped without error.
  EXPECT_EQ(selectedIds(store, {"three", "one"}), (V{"one", "three"}));
  EXPECT_EQ(selectedIds(store, {"two", "two", "two"}), V{"two"});
  EXPECT_EQ(selectedIds(store, {"nope", "two", "TWO"}), V{"two"});
  EXPECT_EQ(selectedIds(store, json::array()), V{});
}

TEST(CalendarSelection, MalformedListsAreBadParams) {
  FakeStore store;
  store.addCalendar("one");
  // One element of the wrong type spoils the whole list.
  for (const json& ids : {json(nullptr), json("one"), json::object(), json({"one", 1}),
                          json::parse(R"(["one", null])")}) {
    try {
      calendars(store, &ids);
      ADD_FAILURE() << ids;
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, "bad_params") << ids;
    }
  }
  // A null pointer means no list at all, as opposed to the JSON null above; both are refused.
  EXPECT_THROW(calendars(store, nullptr), HelperError);
}

}  // namespace
}  // namespace eventkit::testing
