#include "zones.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

namespace eventkit::ical {
namespace {

using std::chrono::seconds;

// The system database's explicit transitions end here; later instants keep the last offset.
constexpr int LAST_TRANSITION_YEAR = 2037;

const date::time_zone* lookUp(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string offsetText(seconds offset) {
  long total = static_cast<long>(offset.count());
  char sign = total < 0 ? '-' : '+';
  if (total < 0) total = -total;
  char text[64];
  if (total % 60 != 0)
    std::snprintf(text, sizeof text, "%c%02ld%02ld%02ld", sign, total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%c%02ld%02ld", sign, total / 3600, total / 60 % 60);
  return text;
}

std::string wallText(date::local_seconds wall) {
  auto day = date::floor<date::days>(wall);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> time{wall - day};
  char text[96];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

}  // namespace

const date::time_zone* processZone() {
  // Looked up again only when TZ changes.
  thread_local std::string cachedTz = "\x01unset";
  thread_local const date::time_zone* cachedZone = nullptr;
  const char* tz = std::getenv("TZ");
  std::string key = tz ? tz : "\x01none";
  if (key == cachedTz && cachedZone) return cachedZone;

  const date::time_zone* zone = nullptr;
  if (tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    const std::string zoneinfo = "/usr/share/zoneinfo/";
    if (name.rfind(zoneinfo, 0) == 0) name = name.substr(zoneinfo.size());
    zone = lookUp(name);
  } else if (tz == nullptr) {
    try {
      zone = date::current_zone();
    } catch (const std::exception&) {
    }
  }
  // An empty or unknown TZ means UTC, as in the C library.
  if (!zone) zone = lookUp("Etc/UTC");
  cachedTz = key;
  cachedZone = zone;
  return zone;
}

std::string plainZoneName(const std::string& tzid) {
  std::string name = tzid;
  // "/freeassociation.sourceforge.net/Europe/Paris", "/mozilla.org/20050126_1/Europe/Paris"
  if (!name.empty() && name[0] == '/') {
    for (size_t slash = name.find('/', 1); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      if (lookUp(name.substr(slash + 1))) return name.substr(slash + 1);
    }
  }
  return name;
}

namespace {

// CLDR's windowsZones table ("W. Europe Standard Time" -> Europe/Berlin), region 001.
const date::time_zone* windowsZone(const std::string& name) {
  icu::UnicodeString iana;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(name), nullptr, iana, status);
  if (U_FAILURE(status) || iana.isEmpty()) return nullptr;
  std::string id;
  iana.toUTF8String(id);
  return lookUp(id);
}

date::local_seconds wallOfIcal(icaltimetype value) {
  date::year_month_day day{date::year{value.year}, date::month{static_cast<unsigned>(value.month)},
                           date::day{static_cast<unsigned>(value.day)}};
  return date::local_days{day} + std::chrono::hours{value.hour} +
         std::chrono::minutes{value.minute} + seconds{value.second};
}

// Removes the X-LIC-ERROR properties of `component` and of every component within it.
void dropParseNotes(icalcomponent* component) {
  std::vector<icalproperty*> notes;
  for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_XLICERROR_PROPERTY))
    notes.push_back(p);
  for (icalproperty* note : notes) {
    icalcomponent_remove_property(component, note);
    icalproperty_free(note);
  }
  for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
    dropParseNotes(c);
}

}  // namespace

const date::time_zone* findSystemZone(const std::string& tzid) {
  if (tzid.empty()) return nullptr;
  if (const date::time_zone* zone = lookUp(plainZoneName(tzid))) return zone;
  return windowsZone(tzid);
}

std::shared_ptr<const EmbeddedZone> EmbeddedZone::fromComponent(icalcomponent* vtimezone) {
  icalproperty* tzid = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
  const char* name = tzid ? icalproperty_get_tzid(tzid) : nullptr;
  if (!name || !*name) return nullptr;
  icaltimezone* zone = icaltimezone_new();
  if (!zone) return nullptr;
  // The zone takes the copy; freeing the zone frees it.
  if (!icaltimezone_set_component(zone, icalcomponent_new_clone(vtimezone))) {
    icaltimezone_free(zone, 1);
    return nullptr;
  }
  return std::shared_ptr<const EmbeddedZone>(new EmbeddedZone(zone, name));
}

EmbeddedZone::~EmbeddedZone() { icaltimezone_free(zone_, 1); }

std::string EmbeddedZone::definition() const {
  // The text must read back as itself. libical's parser leaves notes on what it could not
  // read (each read would add a note on each note) and writes some values it cannot read
  // back (an empty STATUS): the text is read and written again, without the notes, until it
  // stays as it is; the zone loses nothing it was computed from.
  icalcomponent* copy = icalcomponent_new_clone(icaltimezone_get_component(zone_));
  std::string result;
  for (int round = 0; copy && round < 4; ++round) {
    dropParseNotes(copy);
    char* text = icalcomponent_as_ical_string_r(copy);
    icalcomponent_free(copy);
    copy = nullptr;
    if (!text) return {};
    const bool same = result == text;
    result = text;
    free(text);
    if (same) break;
    copy = icalparser_parse_string(result.c_str());
    if (copy && icalcomponent_isa(copy) != ICAL_VTIMEZONE_COMPONENT) {
      icalcomponent_free(copy);
      break;
    }
  }
  if (copy) icalcomponent_free(copy);
  return result;
}

date::sys_seconds EmbeddedZone::toSys(date::local_seconds wall) const {
  auto day = date::floor<date::days>(wall);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> clock{wall - day};
  icaltimetype value = icaltime_null_time();
  value.year = static_cast<int>(ymd.year());
  value.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  value.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  value.hour = static_cast<int>(clock.hours().count());
  value.minute = static_cast<int>(clock.minutes().count());
  value.second = static_cast<int>(clock.seconds().count());
  return date::sys_seconds{seconds{icaltime_as_timet_with_zone(value, zone_)}};
}

date::local_seconds EmbeddedZone::toLocal(date::sys_seconds instant) const {
  icaltimetype value = icaltime_from_timet_with_zone(
      static_cast<time_t>(instant.time_since_epoch().count()), 0, zone_);
  return wallOfIcal(value);
}

date::sys_seconds localToSys(const date::time_zone* zone, date::local_seconds wall) {
  auto info = zone->get_info(wall);
  // Unique: first is the offset. Nonexistent: first is the offset before the gap, which moves
  // the time forward by the gap. Ambiguous: first is the earlier instance.
  return date::sys_seconds{wall.time_since_epoch() - info.first.offset};
}

std::string vtimezoneText(const date::time_zone* zone, int fromYear, const std::string& tzid) {
  const std::string name = tzid.empty() ? zone->name() : tzid;
  auto from = date::sys_seconds{date::sys_days{date::year{fromYear} / 1 / 1}};
  auto last = date::sys_seconds{date::sys_days{date::year{LAST_TRANSITION_YEAR + 1} / 1 / 1}};

  // One observance per kind of transition; its first onset is DTSTART, the rest RDATEs.
  using Kind = std::tuple<bool, long, long, std::string>;  // daylight, from, to, name
  std::map<Kind, std::vector<date::local_seconds>> observances;
  auto initial = zone->get_info(from);
  observances[{initial.save != std::chrono::minutes{0}, initial.offset.count(),
               initial.offset.count(), initial.abbrev}]
      .push_back(date::local_seconds{from.time_since_epoch() + initial.offset});
  for (auto info = initial; info.end < last;) {
    auto next = zone->get_info(info.end);
    if (next.offset != info.offset || next.abbrev != info.abbrev || next.save != info.save)
      observances[{next.save != std::chrono::minutes{0}, info.offset.count(), next.offset.count(),
                   next.abbrev}]
          .push_back(date::local_seconds{next.begin.time_since_epoch() + info.offset});
    if (next.end <= info.end) break;
    info = next;
  }

  std::string text = "BEGIN:VTIMEZONE\r\nTZID:" + name + "\r\nX-LIC-LOCATION:" + zone->name() + "\r\n";
  for (const auto& [kind, onsets] : observances) {
    const auto& [daylight, offsetFrom, offsetTo, abbrev] = kind;
    const char* type = daylight ? "DAYLIGHT" : "STANDARD";
    text += std::string("BEGIN:") + type + "\r\n";
    text += "TZOFFSETFROM:" + offsetText(seconds{offsetFrom}) + "\r\n";
    text += "TZOFFSETTO:" + offsetText(seconds{offsetTo}) + "\r\n";
    if (!abbrev.empty()) text += "TZNAME:" + abbrev + "\r\n";
    text += "DTSTART:" + wallText(onsets.front()) + "\r\n";
    for (size_t i = 1; i < onsets.size(); ++i) text += "RDATE:" + wallText(onsets[i]) + "\r\n";
    text += std::string("END:") + type + "\r\n";
  }
  text += "END:VTIMEZONE\r\n";
  return text;
}

}  // namespace eventkit::ical
