// The request operations the dispatcher calls. Each returns the JSON result or throws
// HelperError (a code for the parent) or StoreError (a refusal of the store).
#pragma once

#include <nlohmann/json.hpp>

#include "store.h"

namespace eventkit {

using json = nlohmann::json;

// Access.
std::string authorizationName(CalendarStore& store);
void requireFullAccess(CalendarStore& store);

// Reading.
json listCalendars(CalendarStore& store);
// "listEvents": the entries of its answer, in order. Every refusal is thrown here, so the
// records can be written straight into the response line afterwards.
std::vector<ListedEvent> listEventEntries(CalendarStore& store, const json& params);
// Appends the record of one entry as compact JSON text.
void appendEventRecord(std::string& out, const ListedEvent& entry);

// Writing.
json createEvent(CalendarStore& store, const json& params);
json updateEvent(CalendarStore& store, const json& params);
json deleteEvent(CalendarStore& store, const json& params);

}  // namespace eventkit
