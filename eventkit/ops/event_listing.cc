#include <array>

#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "protocol/iso_date.h"
#include "protocol/json_member.h"

namespace eventkit {

namespace {

json textOrNull(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// How each byte of a string is written: as itself, as a two-character escape, as \u00XX,
// or (any byte from 0x80) as part of a multi-byte sequence to check.
enum class ByteClass : char { plain, shortEscape, unicodeEscape, high };

constexpr std::array<ByteClass, 256> byteClasses() {
  std::array<ByteClass, 256> classes{};
  for (int c = 0; c < 256; ++c)
    classes[static_cast<size_t>(c)] = c >= 0x80   ? ByteClass::high
                                      : c < 0x20  ? ByteClass::unicodeEscape
                                                  : ByteClass::plain;
  for (char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'})
    classes[static_cast<unsigned char>(c)] = ByteClass::shortEscape;
  return classes;
}
constexpr std::array<ByteClass, 256> kByteClass = byteClasses();

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 (RFC 3629:
// no overlong forms, no surrogates, nothing past U+10FFFF).
size_t utf8SequenceLength(std::string_view text) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

void appendTextOrNull(std::string& out, const std::optional<std::string>& text) {
  if (text) appendJsonString(out, *text);
  else out += "null";
}

void appendIsoOrNull(std::string& out, const std::optional<Instant>& date) {
  if (!date) {
    out += "null";
    return;
  }
  char text[40];
  const size_t length = formatIsoString(*date, text);
  out.push_back('"');
  out.append(text, length);
  out.push_back('"');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t done = 0;  // text before this is written
  for (size_t i = 0; i < text.size();) {
    const ByteClass kind = kByteClass[static_cast<unsigned char>(text[i])];
    if (kind == ByteClass::plain) {
      ++i;
      continue;
    }
    if (kind == ByteClass::high) {
      if (size_t length = utf8SequenceLength(text.substr(i))) {
        i += length;
        continue;
      }
      // Not UTF-8: the rest is left to the library, whose way of replacing bad bytes is
      // the one every other response uses.
      out.append(text.data() + done, i - done);
      std::string rest = json(std::string(text.substr(i)))
                             .dump(-1, ' ', false, json::error_handler_t::replace);
      out.append(rest, 1, std::string::npos);  // its closing quote ends ours too
      return;
    }
    out.append(text.data() + done, i - done);
    const char c = text[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        out += "\\u00";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
      }
    }
    done = ++i;
  }
  out.append(text.data() + done, text.size() - done);
  out.push_back('"');
}

std::string statusName(int status) {
  switch (status) {
    case 1: return "confirmed";
    case 2: return "tentative";
    case 3: return "canceled";
    default: return "none";
  }
}

// Identifiers and the title fall back to "", everything else to null: hosts rely on
// exactly this split.
json eventRecord(const Event& event) {
  return {
      {"calendarId", event.calendarIdentifier.value_or("")},
      {"eventIdentifier", event.eventIdentifier.value_or("")},
      {"calendarItemIdentifier", event.calendarItemIdentifier},
      {"externalIdentifier", textOrNull(event.externalIdentifier)},
      {"occurrenceStartISO",
       isoString(event.occurrenceDate ? event.occurrenceDate : event.startDate)},
      {"startISO", isoString(event.startDate)},
      {"endISO", isoString(event.endDate)},
      {"isAllDay", event.isAllDay},
      {"timeZone", textOrNull(event.timeZone)},
      {"title", event.title.value_or("")},
      {"location", textOrNull(event.location)},
      {"notes", textOrNull(event.notes)},
      {"status", statusName(event.status)},
      {"isRecurring", event.hasRecurrenceRules()},
  };
}

// The record of eventRecord, written as nlohmann::json writes an object: keys in byte
// order, no spaces. A listing of a year writes tens of thousands of these, so no JSON value
// is built for them.
void appendEventRecord(std::string& out, const ListedEvent& entry) {
  const EventDetails& event = *entry.details;
  out += "{\"calendarId\":";
  appendJsonString(out, event.calendarIdentifier);
  out += ",\"calendarItemIdentifier\":";
  appendJsonString(out, event.calendarItemIdentifier);
  out += ",\"endISO\":";
  appendIsoOrNull(out, entry.endDate);
  out += ",\"eventIdentifier\":";
  appendJsonString(out, event.eventIdentifier);
  out += ",\"externalIdentifier\":";
  appendTextOrNull(out, event.externalIdentifier);
  out += event.isAllDay ? ",\"isAllDay\":true" : ",\"isAllDay\":false";
  out += event.isRecurring ? ",\"isRecurring\":true" : ",\"isRecurring\":false";
  out += ",\"location\":";
  appendTextOrNull(out, event.location);
  out += ",\"notes\":";
  appendTextOrNull(out, event.notes);
  out += ",\"occurrenceStartISO\":";
  appendIsoOrNull(out, entry.occurrenceDate ? entry.occurrenceDate : entry.startDate);
  out += ",\"startISO\":";
  appendIsoOrNull(out, entry.startDate);
  out += ",\"status\":\"";
  out += statusName(event.status);
  out += "\",\"timeZone\":";
  appendTextOrNull(out, event.timeZone);
  out += ",\"title\":";
  appendJsonString(out, event.title ? std::string_view(*event.title) : std::string_view());
  out += "}";
}

json identifiers(const Event& event) {
  return {
      {"calendarItemIdentifier", event.calendarItemIdentifier},
      {"externalIdentifier", textOrNull(event.externalIdentifier)},
  };
}

std::vector<ListedEvent> listEventEntries(CalendarStore& store, const json& params,
                                          const Clock& now) {
  Window window = readRange(params, now);
  requireFullAccess(store);
  const json* ids = member(params, "calendarIds");
  if (ids && ids->is_array()) {
    std::vector<std::string> named;
    for (const auto& id : *ids)
      if (id.is_string()) named.push_back(id.get<std::string>());
    store.expectListing(window.start, window.end, named);
  }
  std::vector<Calendar> selected = calendars(store, ids);
  if (selected.empty()) return {};  // an empty selection never means "all"
  return store.listingMatching(window.start, window.end, selected);
}

std::vector<ListedEvent> listEventEntries(CalendarStore& store, const json& params) {
  return listEventEntries(store, params, wallClock);
}

json listEvents(CalendarStore& store, const json& params, const Clock& now) {
  std::string text = "[";
  for (const ListedEvent& entry : listEventEntries(store, params, now)) {
    if (text.size() > 1) text.push_back(',');
    appendEventRecord(text, entry);
  }
  text.push_back(']');
  return json::parse(text);
}

}  // namespace eventkit
