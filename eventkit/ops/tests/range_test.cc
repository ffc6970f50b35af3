/*
 * Checks how a requested date range is validated and trimmed to the period served around the
 * current time. Requests are built as JSON and given to readRange with a fixed clock, and a helper
 * reduces the outcome to an error code or "ok" plus the resulting window. The table walks both
 * edges of the period, and the other tests cover dates that cannot be read and the moment at which
 * the clock is consulted.
 */
#include <gtest/gtest.h>

#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "test_dates.h"

namespace eventkit::testing {
namespace {

using std::chrono::seconds;

const Instant now = at("2024-06-01T12:00:00.000Z");
// The served period runs from 90 days before the clock to 365 days after it. Both bounds are built
// from the instant above, which is initialised first because it comes first in this file.
const Instant lower = now - std::chrono::days(90);
const Instant upper = now + std::chrono::days(365);

// The window is handed out only on success; after an error the caller's value stays as it was.
std::string codeOf(const json& params, Window* out = nullptr) {
  try {
    Window w = readRange(params, [] { return now; });
    if (out) *out = w;
    return "ok";
  } catch (const HelperError& e) {
    return e.code;
  }
}

// The text carries milliseconds, which the case 1 ms beyond the tolerance relies on.
json window(Instant start, Instant end) {
  return {{"startISO", iso(start)}, {"endISO", iso(end)}};
}

TEST(ReadRange, BoundaryTable) {
  struct Case {
    const char* name;
    Instant start, end;
    std::string code;
    Instant wantStart, wantEnd;
  };
  // A date up to 300 s outside the period is moved to the nearest bound, and one further out is
  // refused. Emptiness is judged after trimming: a range from 60 s to 120 s past the upper bound
  // has its end pulled back to that bound, falls behind its own start and becomes bad_params,
  // although it was in order when sent.
  const Case cases[] = {
      {"start 299 s early is trimmed", lower - seconds(299), now, "ok", lower, now},
      {"start exactly at tolerance is trimmed", lower - seconds(300), now, "ok", lower, now},
      {"start 301 s early", lower - seconds(301), now, "range_outside_window", {}, {}},
      {"end exactly at tolerance is trimmed", now, upper + seconds(300), "ok", now, upper},
      {"end 301 s late", now, upper + seconds(301), "range_outside_window", {}, {}},
      {"start 1 ms beyond tolerance", lower - seconds(300) - std::chrono::milliseconds(1), now,
       "range_outside_window", {}, {}},
      {"both far out", lower - std::chrono::days(400), upper + std::chrono::days(400),
       "range_outside_window", {}, {}},
      {"empty window", now, now, "bad_params", {}, {}},
      {"inverted window", now + seconds(10), now, "bad_params", {}, {}},
      {"after upper, both within tolerance", upper + seconds(60), upper + seconds(120),
       "bad_params", {}, {}},
      {"before lower, both within tolerance", lower - seconds(200), lower - seconds(100),
       "bad_params", {}, {}},
      {"inside comes back unchanged", now - seconds(5), now + std::chrono::days(3), "ok",
       now - seconds(5), now + std::chrono::days(3)},
      {"whole period", lower, upper, "ok", lower, upper},
  };
  for (const Case& c : cases) {
    Window got{};
    EXPECT_EQ(codeOf(window(c.start, c.end), &got), c.code) << c.name;
    // The wanted instants are blank for the failing cases, so only successful ones are compared.
    if (c.code == "ok") {
      EXPECT_EQ(iso(got.start), iso(c.wantStart)) << c.name;
      EXPECT_EQ(iso(got.end), iso(c.wantEnd)) << c.name;
    }
  }
}

TEST(ReadRange, UnreadableDatesAreBadParams) {
  EXPECT_EQ(codeOf(json::object()), "bad_params");
  EXPECT_EQ(codeOf({{"endISO", "not a date"}}), "bad_params");
  EXPECT_EQ(codeOf({{"startISO", iso(now)}}), "bad_params");
  EXPECT_EQ(codeOf({{"startISO", iso(now)}, {"endISO", nullptr}}), "bad_params");
  // A number of seconds is not taken as a date; only text is.
  EXPECT_EQ(codeOf({{"startISO", 1717243200}, {"endISO", iso(now)}}), "bad_params");
}

// The clock is read once, and only after both dates were read: a request whose dates fail
// never looks at it.
TEST(ReadRange, ReadsTheClockOnceAfterTheDates) {
  int reads = 0;
  auto clock = [&] {
    ++reads;
    return now;
  };
  readRange(window(now, now + seconds(60)), clock);
  EXPECT_EQ(reads, 1);
  // The start is readable here, so this shows that even one good date does not lead to a clock
  // read.
  EXPECT_THROW(readRange({{"startISO", iso(now)}, {"endISO", "x"}}, clock), HelperError);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace eventkit::testing
