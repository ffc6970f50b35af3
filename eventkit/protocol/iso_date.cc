/*
 * Converts between instants and the protocol's UTC date texts. Reading moves one shared position
 * through the text, then checks the field ranges and subtracts the offset; parseDate turns a
 * refusal into a HelperError. Writing splits the instant into a day and a time of day, and
 * isoString wraps the characters from formatIsoString in a JSON value.
 */
#include "protocol/iso_date.h"

#include <algorithm>
#include <cstdio>

#include "protocol/helper_error.h"

namespace eventkit {
namespace {

using namespace std::chrono;

// Reads `n` decimal digits at `p`; false when any is missing.
bool digits(const std::string& s, size_t& p, int n, int& out) {
  // A failure returns before `p` or `out` is touched, so both change only on a full read.
  if (p + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[p + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  p += n;
  out = v;
  return true;
}

// Steps over `c` when it comes next. Otherwise `p` stays put, which lets a failed 'Z' test go on
// to try a sign at the same place.
bool literal(const std::string& s, size_t& p, char c) {
  if (p >= s.size() || s[p] != c) return false;
  ++p;
  return true;
}

// Reads "YYYY-MM-DDTHH:MM:SS[.f+](Z|+HH:MM|-HH:MM)" and nothing else. Fractions of any
// length are read; digits beyond milliseconds are dropped.
std::optional<Instant> readInternetDateTime(const std::string& s) {
  size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !literal(s, p, '-') || !digits(s, p, 2, mo) ||
      !literal(s, p, '-') || !digits(s, p, 2, d) || !literal(s, p, 'T') ||
      !digits(s, p, 2, h) || !literal(s, p, ':') || !digits(s, p, 2, mi) ||
      !literal(s, p, ':') || !digits(s, p, 2, sec))
    return std::nullopt;
  int millis = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t first = p;
    // The weight goes 100, 10, 1 and then 0, so later digits add nothing: ".9999" gives 900 + 90 +
    // 9 = 999.
    int scale = 100;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      millis += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == first) return std::nullopt;
  }
  int offsetMinutes = 0;
  if (literal(s, p, 'Z')) {
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!digits(s, p, 2, oh) || !literal(s, p, ':') || !digits(s, p, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;

  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Checked before the sum, where a field out of range would carry silently: 24:00 would become
  // midnight of the next day. ok() refuses days such as 30 February.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // The written time is local to its offset, so subtracting gives UTC: 09:30 at -05:30 is 09:30 +
  // 5:30 = 15:00.
  return Instant{sys_days{date}} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{millis} -
         minutes{offsetMinutes};
}

}  // namespace

size_t formatIsoString(Instant date, char (&text)[40]) {
  // floor rounds towards the past, so the time of day is never negative: 999 ms before the epoch
  // is day -1 plus 86,399,001 ms, or 23:59:59.001.
  auto day = floor<days>(date);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> time{date - day};
  const int year = static_cast<int>(ymd.year());
  // The fixed positions further down fit exactly four year digits. Here the width is only a
  // minimum, so year 10000 gives 25 characters.
  if (year < 0 || year > 9999) {
    int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld.%03lldZ", year,
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(time.hours().count()),
                          static_cast<int>(time.minutes().count()),
                          static_cast<long long>(time.seconds().count()),
                          static_cast<long long>(time.subseconds().count()));
    // snprintf returns the length it wanted, so the result is capped at what fits before the
    // terminator.
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1);
  }
  // Listings write three of these per record: no format string to interpret.
  auto put = [&text](size_t at, long long value, int width) {
    // Fills from the last place backwards, which pads with zeros: 7 at width 2 writes '7', then
    // '0' before it.
    for (int i = width - 1; i >= 0; --i, value /= 10)
      text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  text[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  text[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  text[10] = 'T';
  put(11, time.hours().count(), 2);
  text[13] = ':';
  put(14, time.minutes().count(), 2);
  text[16] = ':';
  put(17, time.seconds().count(), 2);
  text[19] = '.';
  put(20, time.subseconds().count(), 3);
  text[23] = 'Z';
  text[24] = '\0';
  return 24;
}

nlohmann::json isoString(std::optional<Instant> date) {
  if (!date) return nullptr;
  char text[40];
  return std::string(text, formatIsoString(*date, text));
}

Instant parseDate(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) throw HelperError("bad_params");
  if (auto instant = readInternetDateTime(value->get_ref<const std::string&>())) return *instant;
  throw HelperError("bad_params");
}

}  // namespace eventkit
