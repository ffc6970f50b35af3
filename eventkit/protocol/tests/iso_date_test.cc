/*
 * Checks date texts against instants built directly from chrono fields. Reading is tried with
 * accepted and refused values, writing with exact strings on both sides of the epoch and of the
 * four-digit years, and a round trip ties the two together.
 */
#include "protocol/iso_date.h"

#include <gtest/gtest.h>

#include "protocol/helper_error.h"

namespace eventkit {
namespace {

using namespace std::chrono;
using json = nlohmann::json;

// Builds the expected instant from UTC fields without calling the code under test, so an error
// there cannot cancel itself out.
Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return Instant{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

struct ReadCase {
  const char* text;
  Instant expected;
};

// The offset cases cross borders: 00:15 at +01:00 falls on the previous day, 28 February, and
// 09:30 at -05:30 becomes 15:00.
TEST(ParseDate, ReadsBothFormsAndOffsets) {
  const ReadCase cases[] = {
      {"2026-03-01T09:30:00.250Z", at(2026, 3, 1, 9, 30, 0, 250)},
      {"2026-03-01T09:30:00Z", at(2026, 3, 1, 9, 30, 0)},
      {"2026-03-01T09:30:00.000Z", at(2026, 3, 1, 9, 30, 0)},
      {"2026-03-01T09:30:00+02:00", at(2026, 3, 1, 7, 30, 0)},
      {"2026-03-01T09:30:00.5-05:30", at(2026, 3, 1, 15, 0, 0, 500)},
      {"2026-03-01T00:15:00+01:00", at(2026, 2, 28, 23, 15, 0)},
      {"2024-02-29T23:59:59.999Z", at(2024, 2, 29, 23, 59, 59, 999)},
      // Digits beyond milliseconds are dropped, never rounded up into the next second.
      {"2026-03-01T09:30:59.9999Z", at(2026, 3, 1, 9, 30, 59, 999)},
  };
  for (const auto& c : cases) {
    json value = c.text;
    EXPECT_EQ(parseDate(&value), c.expected) << c.text;
  }
}

TEST(ParseDate, RefusesEverythingElse) {
  // These hold wrong JSON types, missing parts, lower-case letters, stray characters and fields
  // out of range. The last one gives its length, 20 characters plus the NUL, because a plain
  // literal would end at the NUL and be a valid text.
  const json refused[] = {
      nullptr, 1767225600, 1767225600000.0, true, json::array({"2026-03-01T09:30:00Z"}),
      json::object(), "", "2026-03-01", "2026-03-01T09:30:00", "2026-03-01T09:30Z",
      "2026-03-01 09:30:00Z", "2026-03-01t09:30:00Z", "2026-03-01T09:30:00z",
      " 2026-03-01T09:30:00Z", "2026-03-01T09:30:00Z ", "2026-03-01T09:30:00.Z",
      "2026-03-01T09:30:00+0200", "2026-03-01T09:30:00+02", "2026-02-30T09:30:00Z",
      "2025-02-29T09:30:00Z", "2026-13-01T09:30:00Z", "2026-03-01T24:00:00Z",
      "2026-03-01T09:60:00Z", "2026-03-01T09:30:61Z", "26-03-01T09:30:00Z",
      "2026-03-01T09:30:00+24:00", "2026-03-01T09:30:00Z\n",
      std::string("2026-03-01T09:30:00Z\0", 21),
  };
  for (const auto& value : refused) {
    try {
      parseDate(&value);
      // Reached only when parseDate accepted the value, since a throw skips it.
      ADD_FAILURE() << "read " << value.dump();
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, "bad_params") << value.dump();
    }
  }
  // The loop passes pointers to real values, so the absent member needs a call of its own.
  try {
    parseDate(nullptr);
    ADD_FAILURE() << "read an absent member";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code, "bad_params");
  }
}

TEST(IsoString, WritesUtcWithMilliseconds) {
  EXPECT_EQ(isoString(std::nullopt), json(nullptr));
  // One-digit fields and 42 ms show the zero padding.
  EXPECT_EQ(isoString(at(2026, 3, 1, 9, 5, 7, 42)), "2026-03-01T09:05:07.042Z");
  EXPECT_EQ(isoString(at(1999, 12, 31, 23, 59, 59, 999)), "1999-12-31T23:59:59.999Z");
  EXPECT_EQ(isoString(Instant{}), "1970-01-01T00:00:00.000Z");
  // Before the epoch the fields still count forward from midnight.
  EXPECT_EQ(isoString(at(1969, 12, 31, 23, 59, 59, 1)), "1969-12-31T23:59:59.001Z");
  // Four-digit years and the years on either side of them.
  EXPECT_EQ(isoString(at(0, 1, 1, 0, 0, 0)), "0000-01-01T00:00:00.000Z");
  // Year 9999 is the last with the fixed 24-character layout. Year 10000 makes the text longer,
  // and -1 is padded to four characters with its sign counted.
  EXPECT_EQ(isoString(at(9999, 12, 31, 23, 59, 59, 999)), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(isoString(at(10000, 1, 1, 0, 0, 0, 5)), "10000-01-01T00:00:00.005Z");
  EXPECT_EQ(isoString(at(-1, 12, 31, 23, 0, 0)), "-001-12-31T23:00:00.000Z");
}

TEST(IsoString, ReadsBackToTheSameInstant) {
  // Small millisecond values matter here: 9 ms written without its zeros as ".9" would read back
  // as 900 ms.
  for (Instant t : {at(2026, 1, 1, 0, 0, 0), at(2026, 10, 25, 1, 30, 0, 1),
                    at(2031, 7, 4, 12, 0, 0, 999), at(2000, 2, 29, 6, 7, 8, 9)}) {
    json text = isoString(t);
    EXPECT_EQ(parseDate(&text), t) << text;
  }
  // The offset is not kept: 12:00 at +02:00 is written back as 10:00 UTC.
  json offset = "2026-06-01T12:00:00+02:00";
  EXPECT_EQ(isoString(parseDate(&offset)), "2026-06-01T10:00:00.000Z");
}

}  // namespace
}  // namespace eventkit
