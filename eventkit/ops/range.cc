/*
 * Turns a request's start and end texts into a query window around the current time. A bound that
 * oversteps the allowed span by no more than the tolerance is clamped to it; a larger step is
 * refused.
 */
#include <chrono>
#include <cmath>

#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "protocol/iso_date.h"
#include "protocol/json_member.h"

namespace eventkit {

namespace {

std::chrono::milliseconds fromSeconds(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

}  // namespace

Instant wallClock() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

Window readRange(const json& params, const Clock& now) {
  Instant start = parseDate(member(params, "startISO"));
  Instant end = parseDate(member(params, "endISO"));
  // Read once, so both limits are measured from the same instant.
  Instant current = now();
  Instant lower = current - fromSeconds(PAST_DAYS * 86400.0);
  Instant upper = current + fromSeconds(FUTURE_DAYS * 86400.0);
  auto tolerance = fromSeconds(RANGE_TOLERANCE);

  if (start < lower - tolerance) throw HelperError("range_outside_window");
  if (end > upper + tolerance) throw HelperError("range_outside_window");
  Window window{std::max(start, lower), std::min(end, upper)};
  // Tested after clamping, so it also catches a start that lies past the upper limit.
  if (window.start >= window.end) throw HelperError("bad_params");
  return window;
}

}  // namespace eventkit
