// Date helpers shared by the unit tests.
#pragma once

#include <string>

#include "protocol/iso_date.h"
#include "store.h"

namespace eventkit::testing {

inline Instant at(const std::string& text) {
  nlohmann::json value = text;
  return parseDate(&value);
}

inline std::string iso(Instant instant) { return isoString(instant).get<std::string>(); }

}  // namespace eventkit::testing
