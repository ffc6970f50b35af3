// One calendar item as iCalendar text describes it, in the store's own terms. Nothing here
// touches a file: the text may come from a file, a server or a cache.
#pragma once

#include <date/tz.h>
#include <libical/ical.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store.h"
#include "zones.h"

namespace eventkit::ical {

// A DATE or DATE-TIME value as written: the wall-clock reading and how to place it in time.
// A zoned time has a system zone or, failing that, the file's own VTIMEZONE.
struct IcsTime {
  enum class Kind { date, floating, utc, zoned };
  Kind kind = Kind::floating;
  date::local_seconds wall{};             // midnight for a date; the UTC reading for utc
  const date::time_zone* zone = nullptr;  // zoned: the system zone, if it has one
  std::shared_ptr<const EmbeddedZone> embedded;  // zoned without a system zone
  std::string tzid;                       // zoned: the TZID as the file writes it
};

// Zoned times in the same zone (whatever the TZID calls it); otherwise the same kind.
bool sameZone(const IcsTime& a, const IcsTime& b);
// The zone an event reports: the IANA name, else the TZID of the file's own VTIMEZONE.
std::string reportedZoneName(const IcsTime& time);

// Places the TZIDs of one file: the system database first (IANA names, then Windows names;
// embedded VTIMEZONEs are often truncated or wrong), else the file's own VTIMEZONE.
class ZoneResolver {
 public:
  explicit ZoneResolver(icalcomponent* root) : root_(root) {}
  // Makes `time` zoned in the zone `tzid` names; false when nothing defines it.
  bool place(const std::string& tzid, IcsTime& time);

 private:
  icalcomponent* root_;
  std::map<std::string, std::shared_ptr<const EmbeddedZone>> embedded_;
};

// The value of a date or date-time property, placed by its TZID parameter; floating when no
// zone of that name exists. None if invalid.
std::optional<IcsTime> timeOfProperty(icalproperty* property, icaltimetype value,
                                      ZoneResolver& zones);

// The instant of a value: floating times and dates are read in the process's zone.
date::sys_seconds instantOf(const IcsTime& time);
// The wall-clock reading of `instant` in the zone `like` uses.
date::local_seconds wallOf(const IcsTime& like, date::sys_seconds instant);

struct IcsAlarm {
  Alarm alarm;
  bool relatedToEnd = false;  // relativeOffset counts from the end
};
struct VEventData;
// The alarms of `data` as an Event reports them for an occurrence from `start` to `end`:
// offsets count from the start.
std::vector<Alarm> reportedAlarms(const VEventData& data, date::sys_seconds start,
                                  date::sys_seconds end);

// A DURATION value: whole days count in wall-clock time (a day across a DST change is 23 or
// 25 hours), the rest in exact seconds.
struct NominalDuration {
  date::days days{0};
  std::chrono::seconds exact{0};
};

// One VEVENT: the master of an item or an override of one occurrence.
struct VEventData {
  std::optional<IcsTime> recurrenceId;  // overrides only
  IcsTime start;
  std::optional<IcsTime> end;
  std::optional<NominalDuration> duration;  // DURATION, when there is no DTEND
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  int status = 0;
  std::vector<std::string> rrules;      // RRULE values as written
  std::vector<RecurrenceRule> rules;    // those of them the Event type can express
  std::vector<IcsTime> exdates;
  std::vector<IcsTime> rdates;
  std::vector<IcsAlarm> alarms;

  bool isRecurring() const { return !rrules.empty() || !rdates.empty(); }
  // End of the event starting at `start` (a series keeps its duration; dates count in days).
  date::sys_seconds endFor(date::sys_seconds start) const;
};

struct ParsedItem {
  std::string uid;
  bool hasEvent = false;             // false: a to-do or journal item
  std::optional<VEventData> master;  // none: only overrides were stored
  std::vector<VEventData> overrides;
  // Events of further UIDs in the same file (outside the one-item-per-file layout): listed,
  // but the file is never rewritten or removed for one of them.
  std::vector<ParsedItem> otherUids;
};

// Parses the text of one item; none when it is not a readable iCalendar item.
std::optional<ParsedItem> parseItem(const std::string& text);

}  // namespace eventkit::ical
