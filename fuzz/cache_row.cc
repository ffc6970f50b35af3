// The decoder of the cache's item rows on any bytes, and the codec on items the reader gives.
// The first byte picks: even, the rest is a row's bytes; odd, the rest is iCalendar text whose
// parse is encoded and decoded again.
//
// Findings besides crashes: bytes that decode to an item whose own encoding does not decode
// to the same item again, and an item that decodes different from the parse it was encoded
// from (a cache row would then list other than the file it names). Items compare by their
// encoding, which holds every value the listing uses.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "finding.h"
#include "ical/ics_item.h"
#include "ical/item_codec.h"

namespace {

using qb::fuzz::finding;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// `encoded` must decode to an item that encodes to the same bytes.
void checkDecodesBack(const char* what, const std::string& encoded) {
  auto decoded = eventkit::ical::decodeItem(encoded);
  if (!decoded) finding(std::string(what) + ": an encoding does not decode: " + hex(encoded));
  std::string again = eventkit::ical::encodeItem(*decoded);
  if (again != encoded)
    finding(std::string(what) + ": decoded item differs\n  was " + hex(encoded) + "\n  now " + hex(again));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto decoded = eventkit::ical::decodeItem(rest);
    if (decoded) checkDecodesBack("row", eventkit::ical::encodeItem(*decoded));
    return 0;
  }
  auto parsed = eventkit::ical::parseItem(rest, eventkit::ical::Diagnostics::quiet);
  if (parsed) checkDecodesBack("parsed item", eventkit::ical::encodeItem(*parsed));
  return 0;
}
