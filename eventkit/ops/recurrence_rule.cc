/*
 * Decodes the JSON form of a recurrence rule. recurrenceRule settles the frequency first and then
 * fills each part through a helper that looks up one member. Most values of a wrong type read as
 * absent, while an unusable frequency, weekday or end date throws HelperError. Every number goes
 * through integerValue, so 3.0 is accepted as 3 throughout.
 */
#include <cmath>
#include <limits>

#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "protocol/iso_date.h"
#include "protocol/json_member.h"

namespace eventkit {

namespace {

// The match is exact, so "Weekly" names nothing. The caller turns a missing result into the error.
std::optional<RecurrenceFrequency> frequencyNamed(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& name = value->get_ref<const std::string&>();
  if (name == "daily") return RecurrenceFrequency::daily;
  if (name == "weekly") return RecurrenceFrequency::weekly;
  if (name == "monthly") return RecurrenceFrequency::monthly;
  if (name == "yearly") return RecurrenceFrequency::yearly;
  return std::nullopt;
}

std::optional<std::int64_t> integerMember(const json& object, const char* key) {
  const json* value = member(object, key);
  return value ? integerValue(*value) : std::nullopt;
}

// A list with one element that is not an integer is dropped whole, without error.
std::optional<std::vector<std::int64_t>> integerList(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  std::vector<std::int64_t> list;
  list.reserve(value->size());
  for (const json& element : *value) {
    auto integer = integerValue(element);
    if (!integer) return std::nullopt;
    list.push_back(*integer);
  }
  return list;
}

// Any malformed list is no list; a day outside 1..7 in a well-formed list is an error.
std::optional<std::vector<RecurrenceDayOfWeek>> weekdays(const json& object) {
  const json* value = member(object, "daysOfWeek");
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  // All elements are checked before any day is read, so ["MO", {"day": 0}] gives no list instead
  // of an error for day 0.
  for (const json& element : *value)
    if (!element.is_object()) return std::nullopt;
  std::vector<RecurrenceDayOfWeek> days;
  for (const json& element : *value) {
    auto day = integerMember(element, "day");
    if (!day || *day < 1 || *day > 7) throw HelperError("unsupported_rrule");
    // The ordinal is not range-checked: -1 and 0 pass through, and one that is no integer is left
    // empty.
    days.push_back({static_cast<int>(*day), integerMember(element, "week")});
  }
  return days;
}

std::optional<RecurrenceEnd> ruleEnd(const json& object) {
  // A positive count wins, and endISO is then not even parsed. A count of 0 or below falls through
  // to the date.
  if (auto count = integerMember(object, "count"); count && *count > 0)
    return RecurrenceEnd{std::nullopt, *count};
  const json* endText = member(object, "endISO");
  if (!endText || !endText->is_string()) return std::nullopt;
  return RecurrenceEnd{parseDate(endText), std::nullopt};
}

}  // namespace

// A JSON number with a whole value that fits 64 bits. A boolean is not a count, so true
// and false are never read as 1 and 0.
std::optional<std::int64_t> integerValue(const json& value) {
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  double number = value.get<double>();
  // 2^63 is exactly representable; anything at or beyond it would overflow the cast.
  constexpr double limit = 9223372036854775808.0;
  // 2.5 fails the trunc test and 1e300 the limit. -2^63 itself fits, hence < on the low side but
  // >= on the high side.
  if (!std::isfinite(number) || number != std::trunc(number) || number < -limit ||
      number >= limit)
    return std::nullopt;
  return static_cast<std::int64_t>(number);
}

std::optional<RecurrenceRule> recurrenceRule(const json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto frequency = frequencyNamed(member(*value, "frequency"));
  // Only a value that is no object means "no rule"; an object must name a frequency, so {} is an
  // error.
  if (!frequency) throw HelperError("unsupported_rrule");

  RecurrenceRule rule;
  rule.frequency = *frequency;
  auto interval = integerMember(*value, "interval");
  // Missing, non-integer and too small values, such as 0 or -3, all become 1 without error.
  rule.interval = interval && *interval >= 2 ? *interval : 1;
  rule.daysOfTheWeek = weekdays(*value);
  rule.end = ruleEnd(*value);
  rule.daysOfTheMonth = integerList(*value, "daysOfMonth");
  rule.monthsOfTheYear = integerList(*value, "monthsOfYear");
  rule.setPositions = integerList(*value, "setPositions");
  return rule;
}

}  // namespace eventkit
