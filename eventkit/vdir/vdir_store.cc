#include "vdir_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "atomic_file.h"
#include "common/fd_io.h"
#include "directory_scan.h"
#include "file_version.h"
#include "ical/ics_writer.h"
#include "ical/item_codec.h"
#include "ical/reading_revision.h"
#include "ical/zones.h"

namespace eventkit::vdir {
namespace {

using std::chrono::seconds;

// External identifiers longer than this name nothing a request could have been given.
constexpr size_t MAX_EXTERNAL_ID_BYTES = 4096;
// A temporary file this old belongs to a write that will never finish (a killed helper).
constexpr std::chrono::minutes STALE_TEMPORARY_AGE{1};
// A file version this old is not rewritten unnoticed within one tick of file times, even on
// file systems that keep whole seconds.
constexpr long long SETTLE_TIME_NS = 2'000'000'000LL;
// How often a save starts again on the fresh file when another program keeps replacing it.
constexpr int SAVE_ATTEMPTS = 3;

Instant toInstant(date::sys_seconds time) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(time);
}

std::unique_ptr<ical::ParsedItem> boxed(std::optional<ical::ParsedItem> item) {
  return item ? std::make_unique<ical::ParsedItem>(std::move(*item)) : nullptr;
}

// Whether a file version is old enough to be recorded for later runs. File times advance in
// clock ticks, so a file rewritten in the same tick as it was read can keep its whole stamp;
// once a version has stood for a while, any change gives it a new change time.
bool isSettled(const FileStamp& stamp) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return now.count() - stamp.changedNs > SETTLE_TIME_NS;
}

// The release of the system's zone files, which name and place the zones items use. The
// zone library cannot always tell it (it answers "unknown" when it reads the system files).
std::string systemZoneDataVersion() {
  // Its first line names the release (the file is large; the rest is not needed).
  std::ifstream file("/usr/share/zoneinfo/tzdata.zi");
  std::string release;
  if (!file || !std::getline(file, release)) return "zoneinfo none";
  return "zoneinfo " + release;
}

// Standard error in one write per line, so lines of other threads never cut into it.
void writeDiagnostic(const std::string& text) {
  qb::WriteAll(STDERR_FILENO, "[eventkit-helper] " + text + "\n");
}

std::string newUuid() {
  std::random_device random;
  unsigned char bytes[16];
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Whether any occurrence of the item survives (looked for ever further ahead).
bool hasOccurrences(const ical::ParsedItem& item) {
  if (!item.master) return !item.overrides.empty();
  std::set<date::sys_seconds> excluded;
  for (const auto& exdate : item.master->exdates) excluded.insert(ical::instantOf(exdate));
  for (const auto& override : item.overrides)
    if (!excluded.count(ical::instantOf(*override.recurrenceId))) return true;
  auto first = ical::instantOf(item.master->start);
  for (int years : {2, 20, 200}) {
    auto until = first + date::floor<seconds>(date::years{years});
    if (!ical::occurrenceStarts(*item.master, first, until).empty()) return true;
  }
  // A rule without end that yields nothing for centuries is kept as the user wrote it.
  for (const auto& rule : item.master->rrules)
    if (rule.find("COUNT=") == std::string::npos && rule.find("UNTIL=") == std::string::npos)
      return true;
  return false;
}

}  // namespace

VdirStore::VdirStore(std::string root, std::string cacheDirectory)
    : VdirStore(std::move(root), PosixFileSystem::instance(), std::move(cacheDirectory)) {}

VdirStore::VdirStore(std::string root, FileSystem& files) : VdirStore(std::move(root), files, {}) {}

VdirStore::VdirStore(std::string root, FileSystem& files, std::string cacheDirectory)
    : root_(std::move(root)),
      files_(files),
      cacheDirectory_(files.isReal() ? std::move(cacheDirectory) : std::string()),
      watcher_(files.isReal() ? std::make_unique<TreeWatcher>(root_) : nullptr) {
  // The cache is opened by the first scan, which reads its index on a thread of its own
  // while the tree is stat'ed: a helper asked only for "status" never touches it.
}

VdirStore::~VdirStore() {
  // The access request in progress finishes; queued ones are dropped with the store.
  accessQueue_.reset();
  watcher_.reset();
  // What is left to write goes now, unless another program holds the cache.
  if (itemCache_) itemCache_->stopWaiting();
  if (cacheWrite_.valid()) cacheWrite_.wait();
  if (itemCache_ && (!unwrittenRows_.empty() || !unwrittenGone_.empty()))
    itemCache_->update(unwrittenRows_, unwrittenGone_);
}

void VdirStore::writeToCache(std::vector<std::pair<std::string, ItemCache::Entry>> parsed,
                             std::vector<std::string> gone) {
  if (!itemCache_) return;
  std::move(parsed.begin(), parsed.end(), std::back_inserter(unwrittenRows_));
  std::move(gone.begin(), gone.end(), std::back_inserter(unwrittenGone_));
  // One write at a time, and no request waits for one: what comes meanwhile goes with the
  // next write.
  if (cacheWrite_.valid()) {
    if (cacheWrite_.wait_for(std::chrono::seconds{0}) != std::future_status::ready) return;
    cacheWrite_.get();
  }
  const bool prune = !prunedGoneStores_;
  if (unwrittenRows_.empty() && unwrittenGone_.empty() && !itemCache_->wantsIndexRewrite() && !prune) return;
  try {
    cacheWrite_ = std::async(std::launch::async, [cache = itemCache_.get(), parsed = std::move(unwrittenRows_),
                                                  gone = std::move(unwrittenGone_), prune] {
      cache->update(parsed, gone);
      if (prune) cache->pruneGoneStores();
    });
    prunedGoneStores_ = true;
  } catch (const std::system_error&) {
    // No thread to spare: a fresh helper parses these files again.
  }
  unwrittenRows_.clear();
  unwrittenGone_.clear();
}

void VdirStore::setReplaceHook(std::function<void(const std::string& path)> hook) {
  replaceHook_ = std::move(hook);
}

StillCurrent VdirStore::unchangedSince(const FileStamp& stamp) const {
  return [this, stamp](const std::string& target) {
    if (replaceHook_) replaceHook_(target);
    return files_.stampOf(target) == stamp;
  };
}

AccessStatus VdirStore::authorizationStatus() { return readAccessStatus(files_, root_); }

void VdirStore::requestFullAccess(
    std::function<void(bool granted, std::optional<std::string> error)> completion) {
  // One worker for every request: each waits for none but those before it. Started by the
  // first request, as most helpers never make one.
  if (!accessQueue_) accessQueue_ = std::make_unique<qb::SerialQueue>();
  accessQueue_->Async([&files = files_, root = root_, completion = std::move(completion)] {
    std::optional<std::string> error;
    bool granted = false;
    try {
      // There is no prompt: the host asks only when its user chose to connect calendars.
      if (readAccessStatus(files, root) == AccessStatus::notDetermined) grantFullAccess(files, root);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    try {
      granted = readAccessStatus(files, root) == AccessStatus::fullAccess;
    } catch (const std::exception&) {
    }
    completion(granted, error);
  });
}

void VdirStore::setChangedCallback(std::function<void()> onChanged) {
  if (!watcher_) return;  // off the real file system the tree changes by this store alone
  watcher_->setCallback(std::move(onChanged));
  // A host that changes a calendar right after the helper's first answer hears of it: the
  // tree is watched before any request is read.
  watcher_->waitForStartUp();
}

void VdirStore::reset() {
  pending_.clear();
  // Parsed files stay cached by their stamps; every file is checked again at the next read.
  scanned_ = false;
}

void VdirStore::refresh(const Window* upcoming) {
  if (!upcoming && expected_) upcoming = &*expected_;
  if (!scanned_ || !watcher_ || watcher_->takeChanges()) rescan(upcoming);
  expected_.reset();
}

void VdirStore::expectListing(Instant start, Instant end, const std::vector<std::string>& calendarIds) {
  // Only a fresh helper's first scan reads ahead; later ones have the items already.
  if (scanned_) return;
  expectedCalendars_ = std::set<std::string>(calendarIds.begin(), calendarIds.end());
  expected_ = Window{start, end, ical::WindowMatch::overlapping, &expectedCalendars_};
}

void VdirStore::openItemCache() {
  if (itemCacheTried_ || cacheDirectory_.empty()) return;
  // The canonical path names the store, whichever way it was reached; until the root exists
  // there is nothing to cache.
  char* canonical = ::realpath(root_.c_str(), nullptr);
  if (!canonical) return;
  const std::string root = canonical;
  std::free(canonical);
  itemCacheTried_ = true;
  itemCache_ = ItemCache::open(cacheDirectory_, root,
                               ical::codecEnvironment() + "; " + systemZoneDataVersion() + "; reading " +
                                   std::to_string(ical::READING_REVISION));
  if (!itemCache_) writeDiagnostic("calendar cache unavailable in " + cacheDirectory_ + "; reading every file");
}

std::optional<VdirStore::CachedItem> VdirStore::storedItem(const CachedCalendar& calendar,
                                                          const std::string& name, const FileStamp& stamp,
                                                          const std::optional<ItemCache::Row>& row) {
  if (!row || row->stamp != stamp) return std::nullopt;
  CachedItem item;
  item.stamp = stamp;
  if (!row->parsable) {
    writeDiagnostic("skipping unreadable " + calendar.directory.path + "/" + name + ".ics");
    return item;
  }
  // Read and decoded when first needed; a row that is gone or does not decode by then is
  // taken as missing, and the file is parsed.
  item.stored = true;
  item.reach = row->reach;
  return item;
}

void VdirStore::parseFiles(std::vector<FileToParse> files,
                           std::vector<std::pair<std::string, ItemCache::Entry>>& parsedNow) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (FileToParse& file : files) paths.push_back(std::move(file.path));
  VersionReader reader(files_, paths);
  for (size_t i = 0; i < files.size(); ++i) {
    CachedItem& item = *files[i].item;
    auto version = reader.take(i);
    if (version) {
      item.stamp = version->stamp;
      item.parsed = boxed(ical::parseItem(version->text));
    }
    if (!item.parsed) writeDiagnostic("skipping unreadable " + paths[i]);
    if (itemCache_ && version && isSettled(version->stamp))
      parsedNow.push_back(
          {std::move(files[i].relativePath),
           ItemCache::Entry{version->stamp,
                            item.parsed ? std::optional(ical::encodeItem(*item.parsed)) : std::nullopt,
                            item.parsed ? ical::reachOf(*item.parsed) : ical::Reach{}}});
  }
}

const ical::ParsedItem* VdirStore::parsedOf(const CachedCalendar& calendar, const std::string& name,
                                            CachedItem& item) {
  if (!item.stored) return item.parsed.get();
  item.stored = false;
  const std::string relativePath = calendar.directory.calendar.calendarIdentifier + "/" + name + ".ics";
  if (auto bytes = itemCache_ ? itemCache_->itemBytes(relativePath, item.stamp) : std::nullopt)
    item.parsed = boxed(ical::decodeItem(*bytes));
  if (item.parsed) return item.parsed.get();
  // The stamp and the text come from one open file, so they describe the same version.
  const std::string path = calendar.directory.path + "/" + name + ".ics";
  if (auto version = files_.readVersion(path)) {
    item.stamp = version->stamp;
    item.parsed = boxed(ical::parseItem(version->text));
    // The row was gone or damaged: it is made anew with the next write.
    if (itemCache_ && isSettled(version->stamp))
      unwrittenRows_.push_back(
          {relativePath, ItemCache::Entry{version->stamp,
                                          item.parsed ? std::optional(ical::encodeItem(*item.parsed)) : std::nullopt,
                                          item.parsed ? ical::reachOf(*item.parsed) : ical::Reach{}}});
  }
  if (!item.parsed) writeDiagnostic("skipping unreadable " + path);
  return item.parsed.get();
}

namespace {

// Orders a cache path against the path `prefix` + `name` + ".ics" without building it.
int comparePath(std::string_view path, const std::string& prefix, const std::string& name) {
  std::string_view rest = path;
  for (std::string_view part : {std::string_view(prefix), std::string_view(name), std::string_view(".ics")}) {
    const std::string_view head = rest.substr(0, part.size());
    if (const int order = head.compare(part); order != 0 || head.size() < part.size())
      return order != 0 ? order : -1;
    rest.remove_prefix(part.size());
  }
  return rest.empty() ? 0 : 1;
}

// The occurrences of every UID of an item (the file's own first) that the window takes, each
// with the UID it belongs to. `expansions` keeps one expansion per UID between calls.
void appendItemOccurrences(const ical::ParsedItem& item, Instant start, Instant end,
                           ical::WindowMatch match, std::vector<ical::SeriesExpansion>& expansions,
                           std::vector<std::pair<const ical::ParsedItem*, ical::Occurrence>>& out) {
  std::vector<const ical::ParsedItem*> uids{&item};
  for (const auto& other : item.otherUids) uids.push_back(&other);
  if (expansions.size() != uids.size()) expansions.resize(uids.size());
  std::vector<ical::Occurrence> found;
  for (size_t uid = 0; uid < uids.size(); ++uid) {
    found.clear();
    ical::appendOccurrences(*uids[uid], start, end, match, expansions[uid], found);
    for (const auto& occurrence : found) out.emplace_back(uids[uid], occurrence);
  }
}

}  // namespace

std::unordered_map<size_t, VdirStore::CachedItem> VdirStore::readAhead(const ItemCache::Index& index,
                                                                      const Window& window) {
  // The rows the window may take, their items read in one go.
  std::vector<size_t> taken;
  std::vector<std::pair<std::string_view, FileStamp>> wanted;
  for (size_t i = 0; i < index.rows.size(); ++i) {
    const auto& [path, row] = index.rows[i];
    if (!row.parsable || !row.reach.meets(window.start, window.end)) continue;
    // Paths are <account>/<calendar>/<name>.ics.
    const size_t account = path.find('/');
    const size_t calendar = account == std::string_view::npos ? account : path.find('/', account + 1);
    if (calendar == std::string_view::npos || !window.calendarIds->count(std::string(path.substr(0, calendar))))
      continue;
    taken.push_back(i);
    wanted.emplace_back(path, row.stamp);
  }
  std::vector<std::optional<std::string>> bytes = itemCache_->itemBytes(wanted);

  std::unordered_map<size_t, CachedItem> items;
  std::vector<std::pair<const ical::ParsedItem*, ical::Occurrence>> found;
  for (size_t k = 0; k < taken.size(); ++k) {
    const size_t i = taken[k];
    const ItemCache::Row& row = index.rows[i].second;
    auto parsed = bytes[k] ? boxed(ical::decodeItem(*bytes[k])) : nullptr;
    if (!parsed) continue;  // the scan's own path takes it from here
    CachedItem item;
    item.stamp = row.stamp;
    item.reach = row.reach;
    item.parsed = std::move(parsed);
    if (item.parsed->hasEvent) {
      // The expansions the listing is about to make, each kept with its item.
      appendItemOccurrences(*item.parsed, window.start, window.end, window.match, item.expansions, found);
      found.clear();
    }
    items.emplace(i, std::move(item));
  }
  return items;
}

void VdirStore::rescan(const Window* upcoming) {
  // Changes counted so far are all in what this scan reads, so the next refresh need not
  // scan again for them. The first scan waits for the watches (a few system calls) so that
  // setting them up is not counted as a change after it: a fresh helper would scan twice.
  if (watcher_) {
    watcher_->waitForStartUp();
    watcher_->takeChanges();
  }
  // What this scan finds replaces what the store knew; a scan cut short (the process short
  // of descriptors or memory) leaves nothing half-known, and the next request scans anew.
  struct ForgetUnlessDone {
    VdirStore& store;
    bool done = false;
    ~ForgetUnlessDone() {
      if (!done) store.calendars_.clear();
    }
  } forget{*this};
  std::map<std::string, CachedCalendar> previous;
  for (auto& calendar : calendars_)
    previous.emplace(calendar.directory.calendar.calendarIdentifier, std::move(calendar));

  // The first scan opens the cache and reads its index (every row but the items' bytes) on
  // a thread of its own, which then reads ahead the items of the listing a request said
  // comes next, while this one lists and stats the tree. Later scans ask only about files
  // new to them. Nothing else reads the cache until the index is taken.
  struct IndexRead {
    bool read = false;  // the index below is the cache's, read for this scan
    ItemCache::Index index;
    std::unordered_map<size_t, CachedItem> readAhead;  // by position in the index
  };
  const bool firstRead = !itemCacheTried_ && !cacheDirectory_.empty();
  std::future<IndexRead> indexRead;
  IndexRead read;
  auto openAndIndex = [this, upcoming] {
    IndexRead result;
    if (!itemCacheTried_) {
      openItemCache();
      if (itemCache_) result.index = itemCache_->loadIndex();
    }
    if (!itemCache_) return IndexRead{};
    result.read = true;
    if (upcoming) result.readAhead = readAhead(result.index, *upcoming);
    return result;
  };
  if (firstRead) {
    try {
      indexRead = std::async(std::launch::async, openAndIndex);
    } catch (const std::system_error&) {
      read = openAndIndex();  // no thread to spare: read it here
    }
  }
  std::vector<CalendarDirectory> directories = listCalendarDirectories(files_, root_);
  std::vector<std::string> paths;
  for (const auto& directory : directories) paths.push_back(directory.path);
  std::vector<ItemFiles> listings = files_.scanItemFiles(paths);
  // The temporary files of writes that never finished (only names of the store's own
  // pattern).
  for (size_t i = 0; i < directories.size(); ++i)
    if (!listings[i].temporaries.empty())
      files_.removeTemporariesOlderThan(directories[i].path, listings[i].temporaries, STALE_TEMPORARY_AGE);
  if (indexRead.valid()) read = indexRead.get();
  const bool fromIndex = read.read;
  const ItemCache::Index& index = read.index;
  std::vector<char> claimed(index.rows.size());
  // The row of a file new to this helper: from the index on the first scan (a file missing
  // there has none), asked for one by one later. The files of a calendar come in the order of
  // their names, as the index keeps them, so the index is walked once: `next` is the first row
  // not passed yet, set to the calendar's first by startCalendar.
  size_t next = 0;
  auto startCalendar = [&](const std::string& prefix) {
    next = static_cast<size_t>(
        std::partition_point(index.rows.begin(), index.rows.end(),
                             [&](const auto& row) { return row.first < std::string_view(prefix); }) -
        index.rows.begin());
  };
  auto rowFor = [&](const std::string& prefix, const std::string& name) -> std::optional<ItemCache::Row> {
    if (!itemCache_) return std::nullopt;
    if (!fromIndex) return itemCache_->find(prefix + name + ".ics");
    int order = -1;
    while (next < index.rows.size() && (order = comparePath(index.rows[next].first, prefix, name)) < 0) ++next;
    if (next == index.rows.size() || order != 0) return std::nullopt;
    claimed[next] = 1;
    return index.rows[next++].second;
  };
  // The item read ahead for the row rowFor just gave, when there is one.
  auto takeReadAhead = [&]() -> CachedItem* {
    auto found = fromIndex && next > 0 ? read.readAhead.find(next - 1) : read.readAhead.end();
    return found == read.readAhead.end() ? nullptr : &found->second;
  };

  std::vector<FileToParse> toParse;
  std::vector<std::string> gone;
  std::vector<CachedCalendar> fresh;
  fresh.reserve(directories.size());  // toParse points into their items
  for (size_t i = 0; i < directories.size(); ++i) {
    CachedCalendar calendar;
    std::map<std::string, CachedItem> old;
    if (auto found = previous.find(directories[i].calendar.calendarIdentifier); found != previous.end()) {
      old = std::move(found->second.items);
      previous.erase(found);
    }
    calendar.directory = std::move(directories[i]);
    const std::string prefix = calendar.directory.calendar.calendarIdentifier + "/";
    startCalendar(prefix);
    // In the order of file names, which is nearly always that of the names: each one goes at
    // the end of the map.
    for (auto& [name, stamp] : listings[i].items) {
      if (auto cached = old.find(name); cached != old.end()) {
        if (cached->second.stamp == stamp) {
          calendar.items.emplace_hint(calendar.items.end(), std::move(name), std::move(cached->second));
          old.erase(cached);
          continue;
        }
        old.erase(cached);
      }
      std::optional<CachedItem> item = storedItem(calendar, name, stamp, rowFor(prefix, name));
      // Left in the cache as this very version: what was read ahead of it is current.
      if (CachedItem* ahead = item && item->stored ? takeReadAhead() : nullptr) item = std::move(*ahead);
      if (item) {
        calendar.items.emplace_hint(calendar.items.end(), std::move(name), std::move(*item));
        continue;
      }
      // Parsed once the whole tree is known. Moving the calendar keeps its items in place.
      std::string path = calendar.directory.path + "/" + name + ".ics";
      std::string relativePath = prefix + name + ".ics";
      auto placed = calendar.items.emplace_hint(calendar.items.end(), std::move(name), CachedItem());
      placed->second.stamp = stamp;
      toParse.push_back({&placed->second, std::move(path), std::move(relativePath)});
    }
    fresh.push_back(std::move(calendar));
    // Files this helper knew that are gone now.
    for (const auto& [name, item] : old) gone.push_back(prefix + name + ".ics");
  }
  for (const auto& [id, calendar] : previous)
    for (const auto& [name, item] : calendar.items) gone.push_back(id + "/" + name + ".ics");
  // Rows no file claimed belong to files that no longer exist.
  for (size_t i = 0; i < index.rows.size(); ++i)
    if (!claimed[i]) gone.emplace_back(index.rows[i].first);
  std::vector<std::pair<std::string, ItemCache::Entry>> parsedNow;
  parseFiles(std::move(toParse), parsedNow);
  calendars_ = std::move(fresh);
  scanned_ = true;
  forget.done = true;
  writeToCache(std::move(parsedNow), std::move(gone));
}

VdirStore::CachedCalendar* VdirStore::findCalendar(const std::string& id) {
  if (!splitIdentifier(id, 2)) return nullptr;
  for (auto& calendar : calendars_)
    if (calendar.directory.calendar.calendarIdentifier == id) return &calendar;
  return nullptr;
}

std::optional<std::pair<VdirStore::CachedCalendar*, VdirStore::CachedItem*>> VdirStore::findItem(
    const std::string& id) {
  auto parts = splitIdentifier(id, 3);
  if (!parts) return std::nullopt;
  CachedCalendar* calendar = findCalendar((*parts)[0] + "/" + (*parts)[1]);
  if (!calendar) return std::nullopt;
  auto item = calendar->items.find((*parts)[2]);
  if (item == calendar->items.end()) return std::nullopt;
  return std::make_pair(calendar, &item->second);
}

void VdirStore::requireWritable(const CachedCalendar& calendar) const {
  if (!calendar.directory.calendar.allowsContentModifications)
    throw StoreError("calendar " + calendar.directory.calendar.calendarIdentifier + " is read-only");
}

bool VdirStore::isPendingRemoval(const std::string& itemId,
                                 std::optional<date::sys_seconds> occurrence) const {
  for (const auto& removal : pending_) {
    if (removal.calendarItemIdentifier != itemId) continue;
    if (!removal.occurrence || removal.occurrence == occurrence) return true;
  }
  return false;
}

std::vector<Calendar> VdirStore::calendars() {
  refresh();
  std::vector<Calendar> result;
  for (const auto& calendar : calendars_) result.push_back(calendar.directory.calendar);
  return result;
}

std::optional<Calendar> VdirStore::defaultCalendarForNewEvents() {
  refresh();
  auto id = readDefaultCalendarIdentifier(files_, root_);
  if (!id) return std::nullopt;
  if (auto* calendar = findCalendar(*id)) return calendar->directory.calendar;
  return std::nullopt;
}

std::optional<Calendar> VdirStore::calendarWithIdentifier(const std::string& id) {
  refresh();
  if (auto* calendar = findCalendar(id)) return calendar->directory.calendar;
  return std::nullopt;
}

EventDetails VdirStore::detailsOf(const CachedCalendar& calendar, const std::string& name,
                                 const ical::ParsedItem& item, const ical::VEventData& data) const {
  EventDetails details;
  details.calendarIdentifier = calendar.directory.calendar.calendarIdentifier;
  details.calendarItemIdentifier = details.calendarIdentifier + "/" + name;
  details.externalIdentifier = item.uid;
  details.eventIdentifier = details.calendarItemIdentifier;
  details.isAllDay = data.start.kind == ical::IcsTime::Kind::date;
  if (data.start.kind == ical::IcsTime::Kind::zoned || data.start.kind == ical::IcsTime::Kind::utc)
    details.timeZone = ical::reportedZoneName(data.start);
  details.title = data.title;
  details.location = data.location;
  details.notes = data.notes;
  details.status = data.status;
  details.isRecurring = !rulesOf(item, data).empty();
  return details;
}

const std::vector<RecurrenceRule>& VdirStore::rulesOf(const ical::ParsedItem& item,
                                                      const ical::VEventData& data) {
  // Every occurrence of a series, overridden or not, reports the series' rules.
  return item.master ? item.master->rules : data.rules;
}

Event VdirStore::eventOf(const CachedCalendar& calendar, const std::string& name,
                         const ical::ParsedItem& item, const ical::VEventData& data, date::sys_seconds start,
                         date::sys_seconds end, date::sys_seconds occurrence) const {
  EventDetails details = detailsOf(calendar, name, item, data);
  Event event;
  event.calendarIdentifier = std::move(details.calendarIdentifier);
  event.calendarItemIdentifier = std::move(details.calendarItemIdentifier);
  event.externalIdentifier = std::move(details.externalIdentifier);
  event.eventIdentifier = std::move(details.eventIdentifier);
  event.occurrenceDate = toInstant(occurrence);
  event.startDate = toInstant(start);
  event.endDate = toInstant(end);
  event.isAllDay = details.isAllDay;
  event.timeZone = std::move(details.timeZone);
  event.title = std::move(details.title);
  event.location = std::move(details.location);
  event.notes = std::move(details.notes);
  event.status = details.status;
  event.recurrenceRules = rulesOf(item, data);
  event.alarms = ical::reportedAlarms(data, start, end);
  return event;
}

CalendarItem VdirStore::itemOf(const CachedCalendar& calendar, const std::string& name,
                               const ical::ParsedItem& item) const {
  CalendarItem result;
  result.calendarItemIdentifier = calendar.directory.calendar.calendarIdentifier + "/" + name;
  if (!item.hasEvent) return result;
  const ical::VEventData& data = item.master ? *item.master : item.overrides.front();
  auto start = ical::instantOf(data.start);
  auto occurrence = data.recurrenceId ? ical::instantOf(*data.recurrenceId) : start;
  result.event = eventOf(calendar, name, item, data, start, data.endFor(start), occurrence);
  return result;
}

std::vector<Event> VdirStore::eventsOf(const std::vector<Hit>& hits) const {
  std::vector<Event> events;
  events.reserve(hits.size());
  for (const Hit& hit : hits)
    events.push_back(eventOf(calendars_[hit.calendarIndex], *hit.name, *hit.item,
                             *hit.occurrence.data, hit.occurrence.start, hit.occurrence.end,
                             hit.occurrence.slot));
  return events;
}

std::vector<Event> VdirStore::eventsMatching(Instant start, Instant end,
                                             const std::vector<Calendar>& wanted) {
  return eventsOf(query(start, end, wanted, ical::WindowMatch::overlapping));
}

std::vector<Event> VdirStore::occurrencesScheduled(Instant start, Instant end,
                                                   const std::vector<Calendar>& wanted) {
  return eventsOf(query(start, end, wanted, ical::WindowMatch::scheduled));
}

std::vector<ListedEvent> VdirStore::listingMatching(Instant start, Instant end,
                                                    const std::vector<Calendar>& wanted) {
  std::vector<Hit> hits = query(start, end, wanted, ical::WindowMatch::overlapping);
  // One copy of the text per VEVENT, however many of its occurrences the window holds.
  std::unordered_map<const ical::VEventData*, std::shared_ptr<const EventDetails>> shared;
  std::vector<ListedEvent> entries;
  entries.reserve(hits.size());
  for (const Hit& hit : hits) {
    auto& details = shared[hit.occurrence.data];
    if (!details)
      details = std::make_shared<const EventDetails>(
          detailsOf(calendars_[hit.calendarIndex], *hit.name, *hit.item, *hit.occurrence.data));
    entries.push_back({details, toInstant(hit.occurrence.slot), toInstant(hit.occurrence.start),
                       toInstant(hit.occurrence.end)});
  }
  return entries;
}

std::vector<VdirStore::Hit> VdirStore::query(Instant start, Instant end,
                                             const std::vector<Calendar>& wanted,
                                             ical::WindowMatch match) {
  std::set<std::string> ids;
  for (const auto& calendar : wanted) ids.insert(calendar.calendarIdentifier);
  const Window window{start, end, match, &ids};
  refresh(&window);

  std::vector<Hit> hits;
  std::vector<std::pair<const ical::ParsedItem*, ical::Occurrence>> found;
  for (size_t index = 0; index < calendars_.size(); ++index) {
    auto& calendar = calendars_[index];
    if (!ids.count(calendar.directory.calendar.calendarIdentifier)) continue;
    const std::string prefix = calendar.directory.calendar.calendarIdentifier + "/";
    for (auto& [name, cached] : calendar.items) {
      if (cached.stored && !cached.reach.meets(start, end)) continue;
      if (!parsedOf(calendar, name, cached) || !cached.parsed->hasEvent) continue;
      const std::string itemId = pending_.empty() ? std::string() : prefix + name;
      if (!pending_.empty() && isPendingRemoval(itemId, std::nullopt)) continue;

      // Every UID of the file is listed.
      found.clear();
      appendItemOccurrences(*cached.parsed, start, end, match, cached.expansions, found);
      for (const auto& [uid, occurrence] : found) {
        if (!pending_.empty() && isPendingRemoval(itemId, occurrence.slot)) continue;
        hits.push_back({index, &name, uid, occurrence});
      }
    }
  }

  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return std::tie(a.occurrence.start, a.calendarIndex, *a.name, a.item->uid, a.occurrence.slot) <
           std::tie(b.occurrence.start, b.calendarIndex, *b.name, b.item->uid, b.occurrence.slot);
  });
  if (!unwrittenRows_.empty()) writeToCache({}, {});
  return hits;
}

std::optional<CalendarItem> VdirStore::calendarItemWithIdentifier(const std::string& id) {
  refresh();
  auto found = findItem(id);
  if (!found || isPendingRemoval(id, std::nullopt)) return std::nullopt;
  auto parts = splitIdentifier(id, 3);
  if (!parsedOf(*found->first, (*parts)[2], *found->second)) return std::nullopt;
  return itemOf(*found->first, (*parts)[2], *found->second->parsed);
}

std::vector<CalendarItem> VdirStore::calendarItemsWithExternalIdentifier(const std::string& externalId) {
  std::vector<CalendarItem> result;
  if (externalId.empty() || externalId.size() > MAX_EXTERNAL_ID_BYTES) return result;
  refresh();
  for (auto& calendar : calendars_) {
    for (auto& [name, cached] : calendar.items) {
      if (!parsedOf(calendar, name, cached)) continue;
      const ical::ParsedItem* match = cached.parsed->uid == externalId ? &*cached.parsed : nullptr;
      for (const auto& other : cached.parsed->otherUids)
        if (!match && other.uid == externalId) match = &other;
      if (!match) continue;
      if (isPendingRemoval(calendar.directory.calendar.calendarIdentifier + "/" + name, std::nullopt))
        continue;
      result.push_back(itemOf(calendar, name, *match));
    }
  }
  return result;
}

Event VdirStore::newEvent() { return Event{}; }

void VdirStore::saveEvent(Event& event, Span, bool commitNow) {
  refresh();
  if (event.calendarItemIdentifier.empty()) {
    if (!event.calendarIdentifier) throw StoreError("the event has no calendar");
    CachedCalendar* calendar = findCalendar(*event.calendarIdentifier);
    if (!calendar) throw StoreError("calendar " + *event.calendarIdentifier + " does not exist");
    requireWritable(*calendar);
    const std::string uid = newUuid();
    const std::string text = ical::newItemText(event, uid);
    files_.writeFile(calendar->directory.path + "/" + uid + ".ics", text);
    event.calendarItemIdentifier = calendar->directory.calendar.calendarIdentifier + "/" + uid;
    event.externalIdentifier = uid;
    event.eventIdentifier = event.calendarItemIdentifier;
  } else {
    auto found = findItem(event.calendarItemIdentifier);
    if (!found) throw StoreError("the event's item no longer exists");
    auto [calendar, item] = *found;
    requireWritable(*calendar);
    auto parts = splitIdentifier(event.calendarItemIdentifier, 3);
    const std::string path = calendar->directory.path + "/" + (*parts)[2] + ".ics";
    // Always from the file as it is now, and replaced only while it still is: a version
    // another program wrote in between is read again, never overwritten.
    for (int attempt = 1;; ++attempt) {
      auto current = files_.readVersion(path);
      if (!current) throw StoreError("cannot read " + path);
      const std::string updated = ical::updatedItemText(current->text, event);
      if (updated == current->text) break;  // nothing differs: the file stays as it is
      if (files_.replaceFile(path, updated, unchangedSince(current->stamp))) break;
      if (attempt == SAVE_ATTEMPTS) throw StoreError(path + " keeps changing");
    }
  }
  scanned_ = false;
  if (commitNow) commit();
}

void VdirStore::removeEvent(const Event& event, Span span, bool commitNow) {
  // The item as the store last read it, which is the version `event` was taken from: a
  // removal is computed from that version and applies to it alone.
  if (!scanned_) rescan(nullptr);
  auto found = findItem(event.calendarItemIdentifier);
  if (!found) throw StoreError("the event's item no longer exists");
  requireWritable(*found->first);
  const auto& parsed =
      parsedOf(*found->first, (*splitIdentifier(event.calendarItemIdentifier, 3))[2], *found->second);
  if (parsed && !parsed->otherUids.empty())
    throw StoreError("the item file holds several events; it is not changed for one of them");
  PendingRemoval removal{event.calendarItemIdentifier, std::nullopt, std::nullopt};
  if (span == Span::thisEvent) {
    auto occurrence = event.occurrenceDate ? event.occurrenceDate : event.startDate;
    if (!occurrence) throw StoreError("the occurrence to remove has no date");
    removal.occurrence = date::floor<seconds>(*occurrence);
    removal.version = found->second->stamp;
  }
  pending_.push_back(removal);
  if (commitNow) commit();
}

void VdirStore::applyRemovals(const std::string& itemId, const std::vector<PendingRemoval>& removals) {
  auto found = findItem(itemId);
  if (!found) return;  // already gone: nothing left to remove
  auto [calendar, item] = *found;
  requireWritable(*calendar);
  const std::string path =
      calendar->directory.path + "/" + (*splitIdentifier(itemId, 3))[2] + ".ics";

  std::vector<date::sys_seconds> occurrences;
  for (const auto& removal : removals) {
    if (!removal.occurrence) {
      files_.removeFile(path, {});
      return;
    }
    occurrences.push_back(*removal.occurrence);
  }
  auto current = files_.readVersion(path);
  if (!current) throw StoreError("cannot read " + path);
  // Occurrences were chosen from one version of the file. Applied to another one they
  // could name something else entirely (a single event, where they would remove it).
  for (const auto& removal : removals)
    if (removal.version && *removal.version != current->stamp)
      throw StoreError(path + " changed since its occurrences were listed");
  auto parsed = ical::parseItem(current->text);
  if (!parsed) throw StoreError("cannot parse " + path);
  if (!parsed->otherUids.empty())
    throw StoreError("the item file holds several events; it is not changed for one of them");
  const StillCurrent unchanged = unchangedSince(current->stamp);
  bool done;
  // Removing an occurrence of a single event removes the event.
  if (!parsed->master || !parsed->master->isRecurring()) {
    done = files_.removeFile(path, unchanged);
  } else {
    const std::string updated = ical::textWithExclusions(current->text, occurrences);
    auto remaining = ical::parseItem(updated);
    done = !remaining || !hasOccurrences(*remaining) ? files_.removeFile(path, unchanged)
                                                     : files_.replaceFile(path, updated, unchanged);
  }
  if (!done) throw StoreError(path + " changed while its occurrences were being removed");
}

void VdirStore::commit() {
  if (pending_.empty()) return;
  refresh();
  std::vector<PendingRemoval> pending;
  pending.swap(pending_);
  // One write per item, in the order the items were first named.
  std::vector<std::string> order;
  std::map<std::string, std::vector<PendingRemoval>> byItem;
  for (auto& removal : pending) {
    auto& list = byItem[removal.calendarItemIdentifier];
    if (list.empty()) order.push_back(removal.calendarItemIdentifier);
    list.push_back(std::move(removal));
  }
  scanned_ = false;
  for (const auto& itemId : order) applyRemovals(itemId, byItem[itemId]);
}

}  // namespace eventkit::vdir

namespace eventkit {
std::unique_ptr<CalendarStore> openDefaultStore() {
  // ${XDG_CACHE_HOME:-$HOME/.cache}/quillbeam; a relative XDG_CACHE_HOME is ignored, as the
  // XDG base directory rules ask. Without either there is no cache.
  std::string cacheHome;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && xdg[0] == '/') cacheHome = xdg;
  else if (home && *home) cacheHome = std::string(home) + "/.cache";
  return std::make_unique<vdir::VdirStore>(vdir::storeRootFromEnvironment(),
                                           cacheHome.empty() ? std::string() : cacheHome + "/quillbeam");
}
}  // namespace eventkit
