// Records written straight into the response against the JSON library's own serialisation
// of the record value: the bytes a host receives must not depend on which one wrote them.
#include <gtest/gtest.h>

#include "ops_internal.h"
#include "test_dates.h"

namespace eventkit::testing {
namespace {

// Compact output with non-ASCII text left as it is. The replace handler matters: the default one
// throws on invalid UTF-8, whereas this one puts U+FFFD in its place, which gives the broken-text
// cases something to compare with.
std::string libraryText(const Event& event) {
  return eventRecord(event).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string writtenText(const Event& event) {
  std::string out;
  appendEventRecord(out, listedEventOf(event));
  return out;
}

// Puts the same text into title, location and notes, so each case goes through all three fields.
// The identifiers contain slashes, which JSON allows to be escaped but the library writes plainly.
// The text is moved only on its last use, after both copies were taken.
Event withText(std::string text) {
  Event e;
  e.calendarIdentifier = "home/work";
  e.calendarItemIdentifier = "home/work/item";
  e.eventIdentifier = "home/work/item";
  e.externalIdentifier = "uid";
  e.startDate = at("2026-03-01T09:30:00Z");
  e.endDate = at("2026-03-01T10:00:00Z");
  e.title = text;
  e.location = text;
  e.notes = std::move(text);
  return e;
}

struct TextCase {
  const char* name;
  std::string text;
};

TEST(EventRecordWriter, TextsAreEscapedAsTheLibraryEscapesThem) {
  std::string everyControl;
  for (int c = 0; c < 0x20; ++c) everyControl.push_back(static_cast<char>(c));
  // 0x7f lies just past the control range that JSON requires to be escaped, so it checks the upper
  // edge of the escaping.
  everyControl += "\x7f end";
  const std::vector<TextCase> cases = {
      {"plain", "Stand-up"},
      {"empty", ""},
      {"quotes and backslashes", R"(say "hi" \ C:\path\n)"},
      {"short escapes", "a\bb\fc\nd\re\tf"},
      {"every control byte", everyControl},
      {"two-byte UTF-8", "Réunion à Zürich"},
      {"three-byte UTF-8 and separators", "会議 \u2028 \u2029 \ufeff"},
      {"four-byte UTF-8", "\U0001F4C5 calendar \U0010FFFF"},
      {"lone continuation byte", "a\x80z"},
      {"truncated sequence at the end", "caf\xc3"},
      {"truncated sequence inside", "\xe2\x82 and more \xe2\x82\xac"},
      {"overlong encoding", "\xc0\xaf / \xe0\x80\xaf"},
      {"UTF-16 surrogate", "\xed\xa0\x80 x"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
      {"bytes never in UTF-8", "\xfe\xff\xc1"},
      {"bad byte then a quote to escape", "\xff\"\n\x01"},
      {"raw NUL", std::string("a\0b", 3)},
  };
  // Both sides get the same event, so a mismatch can only come from the way its text is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = withText(c.text);
    EXPECT_EQ(writtenText(e), libraryText(e));
  }
}

TEST(EventRecordWriter, FieldsAreWrittenAsTheLibraryWritesThem) {
  Event bare;  // nothing set: identifiers and title fall back to "", the rest to null
  bare.status = 17;

  Event allDay = withText("Holiday");
  allDay.isAllDay = true;
  allDay.timeZone.reset();
  // Midnight at +01:00 is 23:00 UTC on the day before, so an all-day event still has to be written
  // as the UTC instant 2026-12-23T23:00.
  allDay.startDate = at("2026-12-24T00:00:00+01:00");
  allDay.endDate = at("2026-12-25T00:00:00+01:00");

  Event occurrence = withText("Weekly");
  occurrence.occurrenceDate = at("2026-03-08T09:30:00Z");
  // In UTC this is 09:45:10.250, a quarter of an hour after the occurrence date, so the two fields
  // must carry different values.
  occurrence.startDate = at("2026-03-08T11:45:10.250+02:00");  // moved, with milliseconds
  occurrence.endDate = at("2026-03-08T12:00:00Z");
  occurrence.timeZone = "Europe/Paris";
  occurrence.status = 2;
  occurrence.recurrenceRules.push_back(RecurrenceRule{});
  occurrence.alarms = {Alarm{-900.0, std::nullopt}, Alarm{std::nullopt, at("2026-03-08T08:00:00Z")}};

  Event odd = withText("Odd zone and dates");
  odd.timeZone = "W. Europe Standard Time";
  odd.location.reset();
  odd.notes = "";
  odd.externalIdentifier.reset();
  odd.status = 3;
  // One millisecond before the epoch gives a negative count, which has to round down to reach
  // 1969-12-31; rounding towards zero would land in 1970.
  odd.startDate = at("1969-12-31T23:59:59.999Z");  // before the epoch
  odd.endDate = at("9999-12-31T23:59:59.999Z");

  Event farYears = withText("Outside four-digit years");
  // Made by arithmetic: 800000 days is about 2190 years, which leads to roughly year -220, and
  // 3000000 days leads to roughly year 10183. A writer that assumes four digits would differ here.
  farYears.startDate = Instant{} - std::chrono::days{800000};  // before year 0
  farYears.endDate = Instant{} + std::chrono::days{3000000};   // after year 9999

  // These are the statuses with a case of their own; the bare event above covers a number outside
  // them.
  for (int status : {0, 1, 2, 3}) {
    Event e = withText("status");
    e.status = status;
    EXPECT_EQ(writtenText(e), libraryText(e)) << status;
  }
  for (const Event* e : {&bare, &allDay, &occurrence, &odd, &farYears})
    EXPECT_EQ(writtenText(*e), libraryText(*e));
}

}  // namespace
}  // namespace eventkit::testing
