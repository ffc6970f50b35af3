// A parsed item as compact bytes and back, so a store can keep what it parsed between runs
// instead of parsing every file again. Nothing here touches a file.
//
// The bytes hold values, never pointers: zones are written by TZID (and, for a zone known
// only from the file, its VTIMEZONE text) and placed again on decoding exactly as the reader
// places them, so a decoded item is the item a parse of the same text gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ics_item.h"

namespace eventkit::ical {

std::string encodeItem(const ParsedItem& item);

// None when the bytes are not an encoding of this version (cut short, from another version,
// or naming a zone that no longer exists): the caller parses the text instead.
std::optional<ParsedItem> decodeItem(std::string_view bytes);

// Everything besides the text that a parse depends on: the encoding's version, the zone
// database, ICU's Windows zone table, libical and the process's zone (floating times and
// absolute alarms are placed in it). Items encoded under another environment may decode
// to something a parse would no longer give; a store drops them when this differs.
std::string codecEnvironment();

}  // namespace eventkit::ical
