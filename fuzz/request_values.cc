// The decoders of request values on any JSON: the RFC 3339 date reader, the recurrence rule,
// the alarm list and the event fields of a save. The input is JSON text; text that is not JSON
// is read as a date string.
//
// Findings besides crashes: a date the reader accepts whose written form (years 0000 to 9999)
// reads back as another instant, and any exception other than the protocol's error.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "finding.h"
#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "protocol/iso_date.h"

namespace {

using nlohmann::json;
using qb::fuzz::finding;

template <typename Decode>
void refusedOrDecoded(const char* what, Decode&& decode) {
  try {
    decode();
  } catch (const eventkit::HelperError&) {
    // The protocol's refusal: the host gets its code.
  } catch (const std::exception& other) {
    finding(std::string(what) + " threw " + other.what());
  }
}

void checkDate(const json& value) {
  eventkit::Instant read;
  try {
    read = eventkit::parseDate(&value);
  } catch (const eventkit::HelperError&) {
    return;
  }
  char text[40];
  const size_t length = eventkit::formatIsoString(read, text);
  if (length != 24) return;  // beyond the years a date text can hold
  const json written = std::string(text, length);
  eventkit::Instant back{};
  try {
    back = eventkit::parseDate(&written);
  } catch (const eventkit::HelperError&) {
    finding("the written date " + written.get<std::string>() + " of " + value.dump() + " is refused");
  }
  if (back != read) finding("the written date " + written.get<std::string>() + " reads as another instant");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Australia/Lord_Howe", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    checkDate(json(text));
    return 0;
  }
  checkDate(value);
  refusedOrDecoded("recurrence", [&] { eventkit::recurrenceRule(&value); });
  refusedOrDecoded("alarms", [&] { eventkit::alarmList(&value); });
  if (value.is_object()) {
    refusedOrDecoded("event fields", [&] {
      eventkit::Event event;
      eventkit::apply(value, event);
    });
    for (const char* key : {"startISO", "endISO", "recurrence", "alarms"}) {
      auto found = value.find(key);
      if (found == value.end()) continue;
      checkDate(*found);
      refusedOrDecoded(key, [&] { eventkit::recurrenceRule(&*found); });
      refusedOrDecoded(key, [&] { eventkit::alarmList(&*found); });
    }
  }
  return 0;
}
