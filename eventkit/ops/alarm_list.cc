#include "ops_internal.h"
#include "protocol/helper_error.h"
#include "protocol/iso_date.h"
#include "protocol/json_member.h"

namespace eventkit {

namespace {

// A numeric offset wins; the date is then neither read nor checked. A boolean is not an
// offset: nlohmann does not count it as a number.
Alarm alarmFrom(const json& object) {
  const json* offset = member(object, "relativeSeconds");
  if (offset && offset->is_number()) return Alarm{offset->get<double>(), std::nullopt};
  const json* date = member(object, "absoluteISO");
  if (date && date->is_string()) return Alarm{std::nullopt, parseDate(date)};
  throw HelperError("bad_params");
}

}  // namespace

std::vector<Alarm> alarmList(const json* value) {
  if (!value || !value->is_array()) throw HelperError("bad_params");
  for (const json& element : *value)
    if (!element.is_object()) throw HelperError("bad_params");
  std::vector<Alarm> alarms;
  alarms.reserve(value->size());
  for (const json& element : *value) alarms.push_back(alarmFrom(element));
  return alarms;
}

}  // namespace eventkit
