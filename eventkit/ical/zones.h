// Time zones from the system database, and the wall-clock rules of iCalendar.
#pragma once

#include <date/tz.h>
#include <libical/ical.h>

#include <memory>
#include <string>

namespace eventkit::ical {

// The zone of this process: TZ when set (tests set it), else the system's zone.
const date::time_zone* processZone();

// The IANA name inside a TZID, without a "/freeassociation.sourceforge.net/"-style prefix.
std::string plainZoneName(const std::string& tzid);

// The system zone a TZID names, or nullptr. Besides IANA names (with or without a prefix)
// this knows the Windows names Outlook and Exchange write, mapped through CLDR's table.
const date::time_zone* findSystemZone(const std::string& tzid);

// A zone known only from a file's own VTIMEZONE: its TZID is neither an IANA nor a Windows
// name. libical caches the expanded transitions inside the zone, so one object must not be
// used by two threads at once (the store is used from one thread).
class EmbeddedZone {
 public:
  // From a copy of `vtimezone`; nullptr when it has no TZID or libical cannot use it.
  static std::shared_ptr<const EmbeddedZone> fromComponent(icalcomponent* vtimezone);
  ~EmbeddedZone();
  EmbeddedZone(const EmbeddedZone&) = delete;
  EmbeddedZone& operator=(const EmbeddedZone&) = delete;

  const std::string& tzid() const { return tzid_; }
  // The VTIMEZONE component as iCalendar text, from which fromComponent makes the same zone.
  std::string definition() const;
  date::sys_seconds toSys(date::local_seconds wall) const;
  date::local_seconds toLocal(date::sys_seconds instant) const;

 private:
  EmbeddedZone(icaltimezone* zone, std::string tzid) : zone_(zone), tzid_(std::move(tzid)) {}
  icaltimezone* zone_;
  std::string tzid_;
};

// Local wall time to an instant: a time in a spring gap moves forward by the gap, a repeated
// autumn time takes its first instance.
date::sys_seconds localToSys(const date::time_zone* zone, date::local_seconds wall);

// A VTIMEZONE component (text) for `zone` with TZID its plain name, covering `fromYear` on.
// `tzid` names it instead when given (a Windows name the file uses).
std::string vtimezoneText(const date::time_zone* zone, int fromYear, const std::string& tzid = {});

}  // namespace eventkit::ical
