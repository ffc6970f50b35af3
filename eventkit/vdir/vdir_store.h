// The product calendar store: a vdir tree of iCalendar files (see store_root.h for the layout).
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "atomic_file.h"
#include "common/serial_queue.h"
#include "file_system.h"
#include "file_stamp.h"
#include "ical/ics_item.h"
#include "ical/occurrences.h"
#include "ical/recurrence.h"
#include "item_cache.h"
#include "store.h"
#include "store_root.h"
#include "tree_watcher.h"

namespace eventkit::vdir {

class VdirStore : public CalendarStore {
 public:
  // A store on the real file system. `cacheDirectory`: where parsed items are kept between
  // runs (see item_cache.h); empty: every run parses every file.
  explicit VdirStore(std::string root, std::string cacheDirectory = {});
  // A store on `files`, which must outlive it. Unless `files` is the real file system, the
  // store keeps no cache between runs and hears of no change but its own: every request
  // looks at the tree again.
  VdirStore(std::string root, FileSystem& files);
  ~VdirStore() override;

  AccessStatus authorizationStatus() override;
  void requestFullAccess(
      std::function<void(bool granted, std::optional<std::string> error)> completion) override;
  void reset() override;
  void setChangedCallback(std::function<void()> onChanged) override;

  std::vector<Calendar> calendars() override;
  std::optional<Calendar> defaultCalendarForNewEvents() override;
  std::optional<Calendar> calendarWithIdentifier(const std::string& id) override;

  std::vector<Event> eventsMatching(Instant start, Instant end,
                                    const std::vector<Calendar>& calendars) override;
  std::vector<Event> occurrencesScheduled(Instant start, Instant end,
                                          const std::vector<Calendar>& calendars) override;
  void expectListing(Instant start, Instant end, const std::vector<std::string>& calendarIds) override;
  std::vector<ListedEvent> listingMatching(Instant start, Instant end,
                                           const std::vector<Calendar>& calendars) override;
  std::optional<CalendarItem> calendarItemWithIdentifier(const std::string& id) override;
  std::vector<CalendarItem> calendarItemsWithExternalIdentifier(
      const std::string& externalId) override;

  Event newEvent() override;
  void saveEvent(Event& event, Span span, bool commit) override;
  void removeEvent(const Event& event, Span span, bool commit) override;
  void commit() override;

  // Runs just before the store makes sure a file it is about to replace or remove is still
  // the version it read. A test seam: another program's write can be landed at that exact
  // point, the last one where the store can still notice it.
  void setReplaceHook(std::function<void(const std::string& path)> hook);

 private:
  // What the store knows of one .ics file; valid while the file's stamp is unchanged.
  struct CachedItem {
    FileStamp stamp;
    // None: the file could not be parsed, or not yet. Held apart so the many items kept
    // undecoded cost a few words each.
    std::unique_ptr<ical::ParsedItem> parsed;
    // This very version is in the persistent cache, not read from it yet (most items of a
    // fresh helper: a window reads and decodes only those whose reach meets it).
    bool stored = false;
    ical::Reach reach;
    // The last expansion of each UID's series (0: the file's own UID, then otherUids), kept so
    // a host that lists the same period again does not pay for it twice. Goes with `parsed`.
    std::vector<ical::SeriesExpansion> expansions;
  };
  struct CachedCalendar {
    CalendarDirectory directory;
    std::map<std::string, CachedItem> items;  // by file name without ".ics", byte order
  };
  // One removal waiting for commit: the whole item, or one occurrence of it, chosen from
  // the version of the file named by `version`.
  struct PendingRemoval {
    std::string calendarItemIdentifier;
    std::optional<date::sys_seconds> occurrence;
    std::optional<FileStamp> version;
  };

  // One occurrence a window query found, and where it comes from.
  struct Hit {
    size_t calendarIndex;
    const std::string* name;  // the item's, in its calendar's items
    const ical::ParsedItem* item;
    ical::Occurrence occurrence;
  };
  // The occurrences the window takes from the given calendars, in listing order. Points into
  // the cache: valid until the next refresh.
  std::vector<Hit> query(Instant start, Instant end, const std::vector<Calendar>& calendars,
                         ical::WindowMatch match);
  // A window a request is about to list from some calendars.
  struct Window {
    Instant start;
    Instant end;
    ical::WindowMatch match;
    const std::set<std::string>* calendarIds;
  };
  // Brings the cache up to date with the tree when anything may have changed. A fresh
  // helper's first scan reads the items `upcoming` takes from the persistent cache, and
  // expands them, while the tree is being stat'ed.
  void refresh(const Window* upcoming = nullptr);
  void rescan(const Window* upcoming);
  // The items of `index` that `window` may take, read, decoded and expanded over it, by their
  // position in the index. Runs on the thread that reads the index, which owns the cache
  // until it is taken.
  std::unordered_map<size_t, CachedItem> readAhead(const ItemCache::Index& index, const Window& window);
  // The item of one .ics file that this helper has not read yet, left in the persistent cache
  // when `row` says it holds this very version of the file; none when the file must be parsed.
  std::optional<CachedItem> storedItem(const CachedCalendar& calendar, const std::string& name,
                                       const FileStamp& stamp, const std::optional<ItemCache::Row>& row);
  // A file to be read and parsed into `item`; `relativePath` is its path in the cache.
  struct FileToParse {
    CachedItem* item;
    std::string path, relativePath;
  };
  // Reads and parses `files`, the reads on a thread of their own, and records in `parsedNow`
  // (for the cache) each version that has stood long enough.
  void parseFiles(std::vector<FileToParse> files,
                  std::vector<std::pair<std::string, ItemCache::Entry>>& parsedNow);
  // The parsed item of `item`, read from the cache and decoded first if need be; none when
  // the file cannot be parsed.
  const ical::ParsedItem* parsedOf(const CachedCalendar& calendar,
                                  const std::string& name, CachedItem& item);
  // Opens the persistent cache once the root exists; one attempt per helper.
  void openItemCache();
  // Writes `parsed` and drops the rows of `gone` on a thread of their own, with whatever an
  // earlier call left unwritten; while a write runs, they wait for the next call (no request
  // waits for the cache). The first call also prunes the databases of stores that are gone.
  void writeToCache(std::vector<std::pair<std::string, ItemCache::Entry>> parsed,
                    std::vector<std::string> gone);
  CachedCalendar* findCalendar(const std::string& id);
  // The calendar and item an item identifier names, or none.
  std::optional<std::pair<CachedCalendar*, CachedItem*>> findItem(const std::string& id);
  void requireWritable(const CachedCalendar& calendar) const;
  // Hidden by a removal waiting for commit: the item, or one occurrence of it.
  bool isPendingRemoval(const std::string& itemId, std::optional<date::sys_seconds> occurrence) const;
  // Writes the removals of one item: deletes the file or adds EXDATEs to it.
  void applyRemovals(const std::string& itemId, const std::vector<PendingRemoval>& removals);
  // What the occurrences of one VEVENT of an item share.
  EventDetails detailsOf(const CachedCalendar& calendar, const std::string& name,
                         const ical::ParsedItem& item, const ical::VEventData& data) const;
  static const std::vector<RecurrenceRule>& rulesOf(const ical::ParsedItem& item,
                                                    const ical::VEventData& data);
  // The Event of one VEVENT of an item (a master, an override or an occurrence).
  Event eventOf(const CachedCalendar& calendar, const std::string& name, const ical::ParsedItem& item,
                const ical::VEventData& data, date::sys_seconds start, date::sys_seconds end,
                date::sys_seconds occurrence) const;
  // The Event of each occurrence a query found.
  std::vector<Event> eventsOf(const std::vector<Hit>& hits) const;
  CalendarItem itemOf(const CachedCalendar& calendar, const std::string& name, const ical::ParsedItem& item) const;
  // The last-moment check of a replace or removal: the file is still the version `stamp`.
  StillCurrent unchangedSince(const FileStamp& stamp) const;

  VdirStore(std::string root, FileSystem& files, std::string cacheDirectory);

  const std::string root_;
  FileSystem& files_;
  const std::string cacheDirectory_;
  std::unique_ptr<TreeWatcher> watcher_;  // none off the real file system

  // Runs access requests one at a time; stopped before the rest of the store goes. Made by
  // the first access request, on the thread that makes requests.
  std::unique_ptr<qb::SerialQueue> accessQueue_;
  std::function<void(const std::string&)> replaceHook_;  // set before use, by tests only

  // Used only on the thread that makes requests.
  bool scanned_ = false;
  // None: not opened yet, or not usable. The first scan opens it and reads its index on a
  // thread of its own, which owns the cache's reading side until the scan takes the index.
  std::unique_ptr<ItemCache> itemCache_;
  bool itemCacheTried_ = false;           // opened, or found unusable (said once)
  // What a scan parsed is written to the cache on a thread of its own (see writeToCache),
  // through a connection of its own: reads go on meanwhile.
  std::future<void> cacheWrite_;
  std::vector<std::pair<std::string, ItemCache::Entry>> unwrittenRows_;
  std::vector<std::string> unwrittenGone_;
  bool prunedGoneStores_ = false;
  std::vector<CachedCalendar> calendars_;  // store order
  std::vector<PendingRemoval> pending_;
  // The listing a request said comes next, for the scan before it (see expectListing).
  std::optional<Window> expected_;
  std::set<std::string> expectedCalendars_;
};

}  // namespace eventkit::vdir
