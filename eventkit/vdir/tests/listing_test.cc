// Window listings: the entries share each series' text, and the expansions a store keeps
// between queries never make an answer differ from a store that expands afresh.
#include <map>
#include <set>

#include "store_fixture.h"

namespace eventkit::vdir::testing {
namespace {

// On the real file system and on one held in memory alike.
class WindowListing : public OnBothFileSystems<StoreTest> {
 protected:
  void writeSeries() {
    writeItem("daily",
              {"UID:daily\r\nDTSTART;TZID=Europe/Paris:20240603T100000\r\n"
               "DTEND;TZID=Europe/Paris:20240603T110000\r\nRRULE:FREQ=DAILY\r\n"
               "EXDATE;TZID=Europe/Paris:20240604T100000\r\nSUMMARY:Stand-up\r\n"
               "LOCATION:Room 1\r\nDESCRIPTION:Notes of the series\r\n",
               "UID:daily\r\nRECURRENCE-ID;TZID=Europe/Paris:20240605T100000\r\n"
               "DTSTART;TZID=Europe/Paris:20240605T150000\r\n"
               "DTEND;TZID=Europe/Paris:20240605T153000\r\nSUMMARY:Moved\r\n"});
    // A file holding a second series under a UID of its own: each keeps its own expansion.
    writeItem("weekly", {"UID:weekly\r\nDTSTART;VALUE=DATE:20240607\r\n"
                         "DTEND;VALUE=DATE:20240608\r\nRRULE:FREQ=WEEKLY;COUNT=30\r\n"
                         "SUMMARY:All day\r\n",
                         "UID:weekly-evenings\r\nDTSTART:20240604T180000Z\r\n"
                         "DTEND:20240604T190000Z\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\n"
                         "SUMMARY:Evenings\r\n"});
    writeItem("once", {"UID:once\r\nDTSTART:20240610T120000Z\r\nDTEND:20240610T130000Z\r\n"
                       "SUMMARY:Lunch\r\n"});
  }
};

// What a record shows of an entry, to compare it with the Event of the same occurrence.
std::string shown(const ListedEvent& entry) {
  const EventDetails& d = *entry.details;
  return d.calendarItemIdentifier + "|" + d.externalIdentifier.value_or("-") + "|" +
         iso(*entry.occurrenceDate) + "|" + iso(*entry.startDate) + "|" + iso(*entry.endDate) +
         "|" + d.title.value_or("-") + "|" + d.location.value_or("-") + "|" +
         d.notes.value_or("-") + "|" + d.timeZone.value_or("-") + "|" +
         std::to_string(d.isAllDay) + std::to_string(d.isRecurring) + std::to_string(d.status);
}
std::string shown(const Event& e) { return shown(listedEventOf(e)); }

TEST_P(WindowListing, EntriesAreTheEventsAndShareTheirSeriesText) {
  writeSeries();
  const Instant from = at("2024-06-01T00:00:00Z"), to = at("2024-08-01T00:00:00Z");
  auto entries = open().listingMatching(from, to, {calendar()});
  auto events = open().eventsMatching(from, to, {calendar()});
  ASSERT_EQ(entries.size(), events.size());
  ASSERT_GT(entries.size(), 60u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(shown(entries[i]), shown(events[i])) << i;
  // Each UID of a file is expanded on its own: June 7 weekly, and June 4 every third day.
  std::map<std::string, int> counts;
  for (const auto& entry : entries) ++counts[entry.details->title.value_or("")];
  EXPECT_EQ(counts["All day"], 8);
  EXPECT_EQ(counts["Evenings"], 20);

  // One copy of the text per VEVENT: the master's occurrences share it, the override has
  // its own.
  std::map<std::string, std::set<const EventDetails*>> byTitle;
  for (const auto& entry : entries) byTitle[entry.details->title.value_or("")].insert(entry.details.get());
  EXPECT_EQ(byTitle["Stand-up"].size(), 1u);
  EXPECT_EQ(byTitle["Moved"].size(), 1u);
  EXPECT_EQ(byTitle["All day"].size(), 1u);
  EXPECT_NE(*byTitle["Stand-up"].begin(), *byTitle["Moved"].begin());
}

// A host moves its window back and forth, narrows and widens it, asks for scheduled slots
// in between; every answer is what a store that never listed before gives.
TEST_P(WindowListing, KeptExpansionsAnswerAsAFreshStore) {
  writeSeries();
  struct Window {
    const char* from;
    const char* to;
    bool bySlot;
  };
  const std::vector<Window> windows = {
      {"2024-06-01T00:00:00Z", "2024-06-30T00:00:00Z", false},
      {"2024-06-05T00:00:00Z", "2024-06-06T00:00:00Z", false},  // inside the kept span
      {"2024-06-05T00:00:00Z", "2024-06-06T00:00:00Z", true},
      {"2024-09-01T00:00:00Z", "2024-09-08T00:00:00Z", false},  // past the kept margin
      {"2024-05-01T00:00:00Z", "2024-06-04T09:00:00Z", false},  // before it, ending inside
      {"2024-06-01T00:00:00Z", "2025-06-01T00:00:00Z", false},  // a year
      {"2024-12-30T12:00:00Z", "2024-12-31T08:30:00Z", false},  // an occurrence reaching in
      {"2026-01-01T00:00:00Z", "2026-01-08T00:00:00Z", true},
  };
  auto answer = [this](CalendarStore& target, const Window& w) {
    std::vector<std::string> shownEntries;
    auto events = w.bySlot ? target.occurrencesScheduled(at(w.from), at(w.to), {calendar()})
                           : target.eventsMatching(at(w.from), at(w.to), {calendar()});
    for (const auto& e : events) shownEntries.push_back(shown(e));
    if (!w.bySlot)
      for (const auto& e : target.listingMatching(at(w.from), at(w.to), {calendar()}))
        shownEntries.push_back(shown(e));
    return shownEntries;
  };
  CalendarStore& kept = open();
  for (const auto& w : windows) {
    auto fresh = makeStore();
    EXPECT_EQ(answer(kept, w), answer(*fresh, w)) << w.from << " " << w.to;
  }

  // A series rewritten on disk is expanded again, not answered from the old expansion.
  writeItem("daily", {"UID:daily\r\nDTSTART;TZID=Europe/Paris:20240603T100000\r\n"
                      "DTEND;TZID=Europe/Paris:20240603T110000\r\nRRULE:FREQ=WEEKLY\r\n"
                      "SUMMARY:Now weekly\r\n"});
  kept.reset();
  auto events = kept.eventsMatching(at("2024-06-01T00:00:00Z"), at("2024-06-30T00:00:00Z"),
                                    {calendar()});
  int weekly = 0;
  for (const auto& e : events) weekly += e.title == "Now weekly";
  EXPECT_EQ(weekly, 4);
}

BOTH_FILE_SYSTEMS(WindowListing);

}  // namespace
}  // namespace eventkit::vdir::testing
