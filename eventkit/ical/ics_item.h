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
  // Makes a floating `time` zoned in the calendar's X-WR-TIMEZONE, the zone exports and
  // subscriptions (Google, Apple) mean their floating times in; false without one.
  bool placeFloating(IcsTime& time);

 private:
  icalcomponent* root_;
  std::optional<std::string> calendarZone_;  // X-WR-TIMEZONE, once looked for
  std::map<std::string, std::shared_ptr<const EmbeddedZone>> embedded_;
};

// The value of a date or date-time property, placed by its TZID parameter; floating when no
// zone of that name exists. None if invalid.
std::optional<IcsTime> timeOfProperty(icalproperty* property, icaltimetype value,
                                      ZoneResolver& zones);

// `id`, a RECURRENCE-ID or EXDATE, as the series that starts at `seriesStart` writes its own
// instances, so that it names the instance its producer meant: for an all-day series the
// date `id` reads in its own zone (Exchange writes date-times there), for a floating series
// the wall-clock time `id` reads in its own zone (the series' zone may be one nobody
// defines), and for a zoned series a floating or date `id` read in the series' zone.
IcsTime alignedToSeries(const IcsTime& id, const IcsTime& seriesStart);

// Which of several VEVENTs of one UID in the same role is the current one: the highest
// SEQUENCE, then the latest LAST-MODIFIED (else DTSTAMP); the last in the file breaks a tie.
struct VersionKey {
  long sequence = 0;
  date::sys_seconds stamp = date::sys_seconds::min();
  size_t order = 0;  // position in the file
  auto operator<=>(const VersionKey&) const = default;
};
VersionKey versionOf(icalcomponent* event, size_t order);
// A VEVENT that stands for the whole series: no RECURRENCE-ID, or one next to a rule (the
// older copies of a master that servers keep when they split a series).
bool isSeriesVersion(icalcomponent* event);
// The current series VEVENT of `uid` in `root`; nullptr when there is none.
icalcomponent* currentSeriesVersion(icalcomponent* root, const std::string& uid);
// The UID of a VEVENT as a save writes it back and the next read gives it (see textOf in the
// reader): libical drops backspace, form feed and carriage return from text, and its parser
// the spaces around a value, so two UIDs that differ only by those are one on the next save,
// and are read as one.
std::string uidOf(icalcomponent* event);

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
  bool thisAndFuture = false;           // RANGE=THISANDFUTURE: later instances follow it too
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
  // Per RDATE, the end its PERIOD value gives that occurrence (RDATE;VALUE=PERIOD).
  std::vector<std::optional<IcsTime>> rdateEnds;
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

// Whether a parse names on standard error the recurrence rules it cannot read. A store names
// them when it first reads a file; a writer that parses the same text again stays quiet.
enum class Diagnostics { named, quiet };

// Parses the text of one item; none when it is not a readable iCalendar item. Of several
// versions of one event only the current ones are kept (see VersionKey): the series', and
// per instance the newest override, unless the current series removes that instance.
std::optional<ParsedItem> parseItem(const std::string& text,
                                    Diagnostics diagnostics = Diagnostics::named);

}  // namespace eventkit::ical
