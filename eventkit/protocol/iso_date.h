// The protocol's date texts: RFC 3339 internet date-times.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "store.h"

namespace eventkit {

// The written form "YYYY-MM-DDTHH:MM:SS.mmmZ", or null for a missing instant.
nlohmann::json isoString(std::optional<Instant> date);
// The same text without a JSON value around it: written into `text`, its length returned.
size_t formatIsoString(Instant date, char (&text)[40]);

// Reads a date text with or without fractional seconds, closed by "Z" or "+HH:MM" /
// "-HH:MM". `value` is null when the member is absent. Throws HelperError "bad_params".
Instant parseDate(const nlohmann::json* value);

}  // namespace eventkit
