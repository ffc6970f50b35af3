// Time zones from the system database, and the wall-clock rules of iCalendar.
#pragma once

#include <date/tz.h>

#include <string>

namespace eventkit::vdir {

// The zone of this process: TZ when set (tests set it), else the system's zone.
const date::time_zone* processZone();

// The IANA name inside a TZID, without a "/freeassociation.sourceforge.net/"-style prefix.
std::string plainZoneName(const std::string& tzid);

// The system zone a TZID names, or nullptr.
const date::time_zone* findSystemZone(const std::string& tzid);

// Local wall time to an instant: a time in a spring gap moves forward by the gap, a repeated
// autumn time takes its first instance.
date::sys_seconds localToSys(const date::time_zone* zone, date::local_seconds wall);

// A VTIMEZONE component (text) for `zone` with TZID its plain name, covering `fromYear` on.
std::string vtimezoneText(const date::time_zone* zone, int fromYear);

}  // namespace eventkit::vdir
