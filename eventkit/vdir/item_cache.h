// What earlier runs parsed, kept in an SQLite database so a helper that starts on an
// unchanged store reads no file twice.
//
// The cache is disposable and never the source of truth. A row is used only for the exact
// file version it was made from (device, inode, size, modification and change times), so a
// file changed, replaced or restored in any way is parsed again. A database that is missing,
// of another layout, made under another parsing environment or damaged is rebuilt without a
// word, and one the process cannot open or write leaves the store working from the files.
// Several helpers on one store share the database: WAL journaling, a busy timeout and one
// transaction per scan.
#pragma once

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
  // Stores what a scan parsed and drops the rows of files that are gone, all or nothing.
  // Failures (another helper holding the database too long, a read-only disk) are ignored:
  // the next scan parses those files again.
  void update(const std::vector<std::pair<std::string, Entry>>& parsed,
              const std::vector<std::string>& gone);

 private:
  ItemCache(sqlite3* db, std::string path, std::string environment)
      : db_(db), path_(std::move(path)), environment_(std::move(environment)) {}
  // Starts over with an empty database after the file turned out to be damaged.
  void rebuild();
  // itemBytes without the rebuild; `code` is SQLite's last result.
  std::optional<std::string> readItem(std::string_view relativePath, const FileStamp& stamp, int& code);
  // Every row but the items' bytes, read row by row, sorted by path; its last SQLite result
  // goes to lastScanCode_ (SQLITE_DONE: all of them).
  std::vector<std::pair<std::string, Row>> scanRows();

  sqlite3* db_;  // null after a rebuild failed: the cache does nothing
  sqlite3_stmt* itemQuery_ = nullptr;  // itemBytes' statement, prepared on first use
  int lastScanCode_ = 0;
  std::string path_;
  std::string environment_;
};

}  // namespace eventkit::vdir
