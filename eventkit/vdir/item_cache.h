// What earlier runs parsed, kept in an SQLite database so a helper that starts on an
// unchanged store reads no file twice.
//
// The cache is disposable and never the source of truth. A row is used only for the exact
// file version it was made from (device, inode, size, modification and change times), and
// only when its checksum holds (SQLite checks no page contents), so a file changed,
// replaced or restored in any way, or a row damaged on disk, is parsed again. A database
// that is missing, of another layout, made under another parsing environment or damaged is
// rebuilt without a word, and one the process cannot open or write leaves the store working
// from the files. It is private: its directory is 0700 and its files 0600, whatever the umask.
//
// Several helpers on one store share the database (WAL journaling). Reading never waits for
// a lock: a database another program holds is passed over and the files are read instead.
// Writing goes through a connection of its own, on whatever thread calls update, which waits
// a while for the lock and otherwise drops the write: reads and one write may run at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_stamp.h"
#include "ical/occurrences.h"

struct sqlite3;
struct sqlite3_stmt;

namespace eventkit::vdir {

class ItemCache {
 public:
  // The cache of the store at `root` (its canonical path) in `directory`, created as needed;
  // nullptr when it cannot be used at all. Rows made under another `environment` (whatever
  // besides a file's text decides what parsing it gives) are dropped.
  static std::unique_ptr<ItemCache> open(const std::string& directory, const std::string& root,
                                         const std::string& environment);
  ~ItemCache();
  ItemCache(const ItemCache&) = delete;
  ItemCache& operator=(const ItemCache&) = delete;

  // The database's file name for a store root: a hash of its canonical path, so nothing a
  // request names ever reaches it.
  static std::string fileNameFor(const std::string& root);

  // What a row says of one file version, without the decoded item itself: enough to tell
  // whether the row is current and whether a window may want the item.
  struct Row {
    FileStamp stamp;
    bool parsable = false;  // false: the file could not be parsed
    // Kept beside the bytes so a helper reads and decodes only the items a window may take.
    ical::Reach reach;
  };
  struct Entry {
    FileStamp stamp;
    std::optional<std::string> encoded;  // none: the file could not be parsed
    ical::Reach reach;
  };
  // Every row but the items' bytes, sorted by path relative to the root (std::string order).
  struct Index {
    std::vector<char> storage;  // what the paths point into
    std::vector<std::pair<std::string_view, Row>> rows;
  };
  // The index of every row, read in one go. Empty when the database cannot be read.
  Index loadIndex();
  // The row of one file, when there is one.
  std::optional<Row> find(const std::string& relativePath);
  // The encoded item of exactly the file version `stamp`; none when the row is gone, is of
  // another version (another helper recorded a newer one) or holds no item.
  std::optional<std::string> itemBytes(const std::string& relativePath, const FileStamp& stamp);
  // The same for each of `wanted` (paths and stamps), in one read transaction: each read on
  // its own would take and release the database's locks again.
  std::vector<std::optional<std::string>> itemBytes(
      const std::vector<std::pair<std::string_view, FileStamp>>& wanted);
  // Stores what a scan parsed and drops the rows of files that are gone, all or nothing,
  // then makes the packed index anew. Failures (another program holding the database too
  // long, a read-only disk, a database another helper rebuilt under another environment
  // meanwhile) drop the write: the next fresh helper parses those files again. Runs on its
  // own connection: it may run on another thread while the reading calls above run.
  void update(const std::vector<std::pair<std::string, Entry>>& parsed,
              const std::vector<std::string>& gone);
  // Whether an update is due even with nothing parsed: the packed index did not hold.
  bool wantsIndexRewrite() const { return indexStale_; }
  // From now on an update waits for no lock: the helper is closing.
  void stopWaiting() { stopWaiting_ = true; }
  // Removes the databases (and their journal files) of store roots that no longer exist.
  // A few system calls per database: the cache directory's listing, and each root's record.
  void pruneGoneStores();

 private:
  ItemCache(sqlite3* db, std::string directory, std::string path, std::string environment, bool settled)
      : db_(db),
        directory_(std::move(directory)),
        path_(std::move(path)),
        environment_(std::move(environment)),
        needsSetup_(!settled) {}
  // Starts over with an empty database after the file turned out to be damaged.
  void rebuild();
  // itemBytes without the rebuild; `code` is SQLite's last result.
  std::optional<std::string> readItem(std::string_view relativePath, const FileStamp& stamp, int& code);
  // The writing connection's wait for another's lock: a while, unless told to stop.
  static int waitForLock(void* cache, int attempts);

  sqlite3* db_;  // the reading connection; null after a rebuild failed: reads find nothing
  sqlite3_stmt* itemQuery_ = nullptr;  // itemBytes' statement, prepared on first use
  const std::string directory_;
  const std::string path_;
  const std::string environment_;
  // Set when opening found the database not current and could not set it up (another
  // program held it): the first update does.
  std::atomic<bool> needsSetup_;
  std::atomic<bool> indexStale_{false};
  std::atomic<bool> stopWaiting_{false};
};

}  // namespace eventkit::vdir
