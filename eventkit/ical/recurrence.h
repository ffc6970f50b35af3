// Expansion of a recurring series into occurrence starts, in the series' own zone.
#pragma once

#include <date/tz.h>
#include <libical/ical.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ics_item.h"
#include "store.h"

namespace eventkit::ical {

// A rule as libical reads its text. icalrecurrencetype_from_string allocates the rule's RSCALE,
// which only a value that takes the rule over frees (icalproperty_new_rrule); a rule that is
// only looked at is read through this, which lets it go with the rule.
class LibicalRule {
 public:
  explicit LibicalRule(const std::string& text)
      : rule_(icalrecurrencetype_from_string(text.c_str())) {}
  ~LibicalRule() { std::free(rule_.rscale); }
  LibicalRule(const LibicalRule&) = delete;
  LibicalRule& operator=(const LibicalRule&) = delete;
  icalrecurrencetype& get() { return rule_; }

 private:
  icalrecurrencetype rule_;
};

// The occurrence starts of `master` in [from, to), sorted, EXDATEs applied. Rules without
// COUNT are stepped from just before `from`, so the cost follows the window, not the age of
// the series; a COUNT rule is stepped from its start until `to` or its last occurrence.
std::vector<date::sys_seconds> occurrenceStarts(const VEventData& master, date::sys_seconds from,
                                                date::sys_seconds to);

// The latest start the rules and dates of `master` can give, EXDATEs aside; an UNTIL counts
// as a start. None when a rule has neither COUNT nor UNTIL (or an UNTIL that names no day).
std::optional<date::sys_seconds> latestOccurrenceStart(const VEventData& master);
// `rrule` with each numbered weekday of a daily or weekly rule read as the plain weekday: an
// ordinal counts within a month or a year, so it means nothing there (iCalendar allows it
// only in monthly and yearly rules). libical expands one such day as every such weekday, other
// clients read it so, and the writer writes it so; read that way, the rule an item reports,
// the occurrences it lists and the text a save writes all agree. Other rules come back as
// they are.
std::string withPlainWeekdays(const std::string& rrule);

// An RRULE value as a RecurrenceRule; none for frequencies the Event type cannot express.
std::optional<RecurrenceRule> ruleFromText(const std::string& rrule, const IcsTime& start);

// The RRULE value of `rule` for a series that starts as `start` does. Throws StoreError for
// values iCalendar cannot express.
std::string ruleText(const RecurrenceRule& rule, const IcsTime& start);

}  // namespace eventkit::ical
