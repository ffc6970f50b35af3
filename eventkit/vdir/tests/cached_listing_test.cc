// Items a helper took from the persistent cache are decoded only when a window may take them.
// The time each item's occurrences can reach decides that; these cases sit on its edges, and
// a store working from the cache must answer them as the store that parsed the files did.
#include <sys/stat.h>

#include <thread>

#include "store_fixture.h"

namespace eventkit::vdir::testing {
namespace {

struct WindowCase {
  const char* what;
  bool scheduled;  // occurrencesScheduled, else eventsMatching
  const char* from;
  const char* to;
  std::vector<std::string> items;  // the names of the items listed, in listing order
};

class CachedListing : public StoreTest {
 protected:
  void writeEdgeItems() {
    writeItem("instant", {"UID:instant\r\nDTSTART:20240610T100000Z\r\nDTEND:20240610T100000Z\r\n"
                          "SUMMARY:No length\r\n"});
    writeItem("before", {"UID:before\r\nDTSTART:20240610T090000Z\r\nDTEND:20240610T100000Z\r\n"
                         "SUMMARY:Ends at the window\r\n"});
    writeItem("moved",
              {"UID:moved\r\nDTSTART:20240901T100000Z\r\nDTEND:20240901T110000Z\r\n"
               "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Series\r\n",
               "UID:moved\r\nRECURRENCE-ID:20240902T100000Z\r\nDTSTART:20240120T100000Z\r\n"
               "DTEND:20240120T110000Z\r\nSUMMARY:Moved months back\r\n"});
    writeItem("rdate", {"UID:rdate\r\nDTSTART:20240105T100000Z\r\nDTEND:20240105T110000Z\r\n"
                        "RDATE:20241120T100000Z\r\nSUMMARY:Once more in November\r\n"});
    writeItem("early", {"UID:early\r\nDTSTART:20240601T100000Z\r\nDTEND:20240601T110000Z\r\n"
                        "RRULE:FREQ=DAILY;COUNT=2\r\nRDATE:20231201T100000Z\r\n"
                        "SUMMARY:Also before it starts\r\n"});
    writeItem("until", {"UID:until\r\nDTSTART:20240201T100000Z\r\nDTEND:20240201T110000Z\r\n"
                        "RRULE:FREQ=DAILY;UNTIL=20240301T100000Z\r\nSUMMARY:February\r\n"});
    writeItem("count", {"UID:count\r\nDTSTART;TZID=Europe/Paris:20240101T100000\r\n"
                        "DTEND;TZID=Europe/Paris:20240101T110000\r\n"
                        "RRULE:FREQ=WEEKLY;COUNT=10\r\nSUMMARY:Ten weeks\r\n"});
    writeItem("forever", {"UID:forever\r\nDTSTART;VALUE=DATE:20000704\r\n"
                          "RRULE:FREQ=YEARLY\r\nSUMMARY:Every year\r\n"});
  }

  // Files changed within the last moments are not recorded in the cache; this waits until
  // every item has settled.
  void waitUntilSettled() {
    long long newest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root / "acct" / "work")) {
      struct stat info;
      ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
      newest = std::max(newest, static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL +
                                    info.st_ctim.tv_nsec);
    }
    std::this_thread::sleep_until(std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds{newest} + std::chrono::milliseconds(2100))});
  }

  std::vector<std::string> listed(const WindowCase& window) {
    const auto events = window.scheduled
                            ? open().occurrencesScheduled(at(window.from), at(window.to), {calendar()})
                            : open().eventsMatching(at(window.from), at(window.to), {calendar()});
    std::vector<std::string> shown;
    for (const auto& event : events)
      shown.push_back(event.calendarItemIdentifier + " " + iso(*event.startDate) + " " +
                      iso(*event.endDate) + " " + event.title.value_or("-"));
    return shown;
  }
};

TEST_F(CachedListing, WindowsOnTheEdgeOfAnItemsReachListItFromTheCache) {
  const std::vector<WindowCase> cases = {
      {"an event of no length at the window start", false, "2024-06-10T10:00:00Z",
       "2024-06-10T11:00:00Z", {"instant"}},
      {"an event ending at the window start is not in it", false, "2024-06-10T10:00:00Z",
       "2024-06-10T10:00:01Z", {"instant"}},
      {"an override moved months before its series", false, "2024-01-20T10:30:00Z",
       "2024-01-20T10:31:00Z", {"moved"}},
      {"the slot of that override, scheduled", true, "2024-09-02T00:00:00Z",
       "2024-09-03T00:00:00Z", {"moved"}},
      {"an RDATE far after DTSTART", false, "2024-11-20T00:00:00Z", "2024-11-21T00:00:00Z",
       {"rdate"}},
      {"an RDATE before DTSTART", false, "2023-12-01T00:00:00Z", "2023-12-02T00:00:00Z",
       {"early"}},
      {"the last occurrence, at UNTIL", false, "2024-03-01T10:59:59Z", "2024-03-02T00:00:00Z",
       {"until"}},
      {"just after a series with UNTIL", false, "2024-03-01T11:00:00Z", "2024-03-02T00:00:00Z",
       {}},
      {"the last of COUNT occurrences", false, "2024-03-04T09:59:00Z", "2024-03-04T10:00:00Z",
       {"count"}},
      {"a series without end, decades on", false, "2051-07-04T12:00:00Z",
       "2051-07-04T13:00:00Z", {"forever"}},
  };
  writeEdgeItems();
  waitUntilSettled();

  // Parsed from the files (and recorded in the cache once the store is gone).
  std::vector<std::vector<std::string>> parsed;
  for (const auto& window : cases) parsed.push_back(listed(window));
  store.reset();
  // A fresh store: every item comes from the cache, each decoded when a window may take it.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto fromCache = listed(cases[i]);
    EXPECT_EQ(fromCache, parsed[i]);
    ASSERT_EQ(fromCache.size(), cases[i].items.size());
    for (size_t j = 0; j < fromCache.size(); ++j)
      EXPECT_EQ(fromCache[j].substr(0, fromCache[j].find(' ')), "acct/work/" + cases[i].items[j]);
  }
}

}  // namespace
}  // namespace eventkit::vdir::testing
