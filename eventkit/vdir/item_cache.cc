#include "item_cache.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace eventkit::vdir {
namespace {

// Raised whenever the tables below change: a database of another layout is rebuilt.
constexpr int SCHEMA_VERSION = 3;
// How long a helper waits for another one that is writing its scan.
constexpr int BUSY_TIMEOUT_MS = 2000;

struct StatementFree {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return Statement(statement);
}

// The file is not a database, or not a whole one: only starting over helps.
bool isDamaged(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The last error of `db` as an SQLite result code (SQLITE_OK when the last call succeeded).
int lastError(sqlite3* db) { return sqlite3_extended_errcode(db); }

bool execute(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Whether the database holds the tables of this version made under `environment`.
bool isCurrent(sqlite3* db, const std::string& environment) {
  auto version = prepare(db, "PRAGMA user_version");
  if (!version || sqlite3_step(version.get()) != SQLITE_ROW ||
      sqlite3_column_int(version.get(), 0) != SCHEMA_VERSION)
    return false;
  auto meta = prepare(db, "SELECT value FROM meta WHERE key = 'environment'");
  if (!meta || sqlite3_step(meta.get()) != SQLITE_ROW) return false;
  const unsigned char* value = sqlite3_column_text(meta.get(), 0);
  return value && environment == reinterpret_cast<const char*>(value);
}

// Makes the tables current. Two helpers may start on a new or outdated database together:
// the check is repeated inside the write transaction, so only the first one rebuilds it.
int makeCurrent(sqlite3* db, const std::string& environment) {
  if (isCurrent(db, environment)) return SQLITE_OK;
  if (!execute(db, "BEGIN IMMEDIATE")) return lastError(db);
  if (isCurrent(db, environment)) return execute(db, "COMMIT") ? SQLITE_OK : lastError(db);
  const std::string setup =
      "DROP TABLE IF EXISTS items;"
      "DROP TABLE IF EXISTS meta;"
      "DROP TABLE IF EXISTS row_index;"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE items (path TEXT PRIMARY KEY, device INTEGER NOT NULL,"
      " inode INTEGER NOT NULL, size INTEGER NOT NULL, modified_ns INTEGER NOT NULL,"
      " changed_ns INTEGER NOT NULL, reach_first INTEGER NOT NULL, reach_last INTEGER NOT NULL,"
      " item BLOB) WITHOUT ROWID;"
      // Every row of items but the item, packed in one value (see packIndex) that each
      // update rewrites with the rows: a fresh helper reads it in one go, which is several
      // times faster than stepping through ten thousand rows.
      "CREATE TABLE row_index (id INTEGER PRIMARY KEY CHECK (id = 0), packed BLOB NOT NULL);"
      "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";";
  bool ok = execute(db, setup.c_str());
  if (ok) {
    auto insert = prepare(db, "INSERT INTO meta (key, value) VALUES ('environment', ?1)");
    ok = insert &&
         sqlite3_bind_text(insert.get(), 1, environment.data(), static_cast<int>(environment.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(insert.get()) == SQLITE_DONE;
  }
  if (ok && execute(db, "COMMIT")) return SQLITE_OK;
  const int error = lastError(db);
  execute(db, "ROLLBACK");
  return error == SQLITE_OK ? SQLITE_ERROR : error;
}

// Opens the database at `path` with current tables; nullptr when that fails. A damaged file
// is removed and made anew once.
sqlite3* openDatabase(const std::string& path, const std::string& environment) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
    if (code == SQLITE_OK) {
      sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
      // Readers never wait for a writer in WAL mode. Without it (another helper holding the
      // database at this moment) the default journal is just as correct.
      if (!execute(db, "PRAGMA journal_mode = WAL")) code = lastError(db);
      if (!isDamaged(code)) code = makeCurrent(db, environment);
      if (!isDamaged(code)) execute(db, "PRAGMA synchronous = NORMAL");
    }
    if (code == SQLITE_OK) return db;
    sqlite3_close(db);
    if (!isDamaged(code)) return nullptr;
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  }
  return nullptr;
}

std::int64_t asColumn(std::uint64_t value) { return static_cast<std::int64_t>(value); }

}  // namespace

std::string ItemCache::fileNameFor(const std::string& root) {
  // FNV-1a: stable across runs and builds, which std::hash is not required to be.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : root) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char name[48];
  std::snprintf(name, sizeof name, "calendar-%016llx.sqlite", static_cast<unsigned long long>(hash));
  return name;
}

std::unique_ptr<ItemCache> ItemCache::open(const std::string& directory, const std::string& root,
                                           const std::string& environment) {
  if (directory.empty() || root.empty()) return nullptr;
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  const std::string path = directory + "/" + fileNameFor(root);
  sqlite3* db = openDatabase(path, environment);
  if (!db) return nullptr;
  return std::unique_ptr<ItemCache>(new ItemCache(db, path, environment));
}

ItemCache::~ItemCache() {
  sqlite3_finalize(itemQuery_);
  itemQuery_ = nullptr;
  sqlite3_close(db_);
}

void ItemCache::rebuild() {
  sqlite3_finalize(itemQuery_);
  itemQuery_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  db_ = openDatabase(path_, environment_);
}

namespace {

// Reads the row columns device, inode, size, modified_ns, changed_ns, reach_first, reach_last
// and whether item is set, in that order from column `first` on.
ItemCache::Row rowOf(sqlite3_stmt* row, int first) {
  ItemCache::Row entry;
  entry.stamp.device = static_cast<dev_t>(sqlite3_column_int64(row, first));
  entry.stamp.inode = static_cast<ino_t>(sqlite3_column_int64(row, first + 1));
  entry.stamp.size = static_cast<off_t>(sqlite3_column_int64(row, first + 2));
  entry.stamp.modifiedNs = sqlite3_column_int64(row, first + 3);
  entry.stamp.changedNs = sqlite3_column_int64(row, first + 4);
  entry.reach.first = date::sys_seconds{std::chrono::seconds{sqlite3_column_int64(row, first + 5)}};
  entry.reach.last = date::sys_seconds{std::chrono::seconds{sqlite3_column_int64(row, first + 6)}};
  entry.parsable = sqlite3_column_int(row, first + 7) != 0;
  return entry;
}

// The row columns rowOf reads; the item's bytes stay in the database.
#define ROW_COLUMNS "device, inode, size, modified_ns, changed_ns, reach_first, reach_last, item IS NOT NULL"

bool bindStamp(sqlite3_stmt* statement, int first, const FileStamp& stamp) {
  return sqlite3_bind_int64(statement, first, asColumn(stamp.device)) == SQLITE_OK &&
         sqlite3_bind_int64(statement, first + 1, asColumn(stamp.inode)) == SQLITE_OK &&
         sqlite3_bind_int64(statement, first + 2, stamp.size) == SQLITE_OK &&
         sqlite3_bind_int64(statement, first + 3, stamp.modifiedNs) == SQLITE_OK &&
         sqlite3_bind_int64(statement, first + 4, stamp.changedNs) == SQLITE_OK;
}


using Rows = std::vector<std::pair<std::string, ItemCache::Row>>;

// The packed index: the number of rows, then for each row its path (length and bytes), device,
// inode, size, modified_ns, changed_ns, reach_first, reach_last and whether it holds an item;
// numbers as LEB128 varints, signed ones zigzag-coded first.
void putNumber(std::string& out, std::uint64_t value) {
  do {
    const auto low = static_cast<unsigned char>(value & 0x7f);
    value >>= 7;
    out.push_back(static_cast<char>(value ? low | 0x80 : low));
  } while (value);
}
void putSigned(std::string& out, long long value) {
  const auto bits = static_cast<std::uint64_t>(value);
  putNumber(out, (bits << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0));
}

bool takeNumber(std::string_view& in, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}
bool takeSigned(std::string_view& in, long long& value) {
  std::uint64_t bits = 0;
  if (!takeNumber(in, bits)) return false;
  value = static_cast<long long>((bits >> 1) ^ (bits & 1 ? ~std::uint64_t{0} : 0));
  return true;
}

std::string packIndex(const Rows& rows) {
  std::string out;
  out.reserve(rows.size() * 64);
  putNumber(out, rows.size());
  for (const auto& [path, row] : rows) {
    putNumber(out, path.size());
    out += path;
    for (long long number : {static_cast<long long>(row.stamp.device), static_cast<long long>(row.stamp.inode),
                             static_cast<long long>(row.stamp.size), row.stamp.modifiedNs,
                             row.stamp.changedNs, static_cast<long long>(row.reach.first.time_since_epoch().count()),
                             static_cast<long long>(row.reach.last.time_since_epoch().count())})
      putSigned(out, number);
    out.push_back(row.parsable ? 1 : 0);
  }
  return out;
}

// None when the bytes are not a whole packed index, or its paths are out of order.
std::optional<ItemCache::Index> unpackIndex(std::string_view bytes) {
  ItemCache::Index index;
  index.storage.assign(bytes.begin(), bytes.end());
  std::string_view in(index.storage.data(), index.storage.size());
  std::uint64_t count = 0;
  // A row takes at least ten bytes (a path is never empty): a bad count cannot reserve much.
  if (!takeNumber(in, count) || count > in.size() / 10) return std::nullopt;
  index.rows.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t length = 0;
    if (!takeNumber(in, length) || in.size() < length) return std::nullopt;
    const std::string_view path = in.substr(0, length);
    in.remove_prefix(length);
    if (!index.rows.empty() && !(index.rows.back().first < path)) return std::nullopt;
    long long numbers[7];
    for (long long& number : numbers)
      if (!takeSigned(in, number)) return std::nullopt;
    if (in.empty() || static_cast<unsigned char>(in.front()) > 1) return std::nullopt;
    ItemCache::Row row;
    row.parsable = in.front() == 1;
    in.remove_prefix(1);
    row.stamp.device = static_cast<dev_t>(numbers[0]);
    row.stamp.inode = static_cast<ino_t>(numbers[1]);
    row.stamp.size = static_cast<off_t>(numbers[2]);
    row.stamp.modifiedNs = numbers[3];
    row.stamp.changedNs = numbers[4];
    row.reach.first = date::sys_seconds{std::chrono::seconds{numbers[5]}};
    row.reach.last = date::sys_seconds{std::chrono::seconds{numbers[6]}};
    index.rows.emplace_back(path, row);
  }
  if (!in.empty()) return std::nullopt;
  return index;
}

void sortByPath(Rows& rows) {
  auto byPath = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(rows.begin(), rows.end(), byPath)) std::sort(rows.begin(), rows.end(), byPath);
}

}  // namespace

Rows ItemCache::scanRows() {
  Rows rows;
  auto select = prepare(db_, "SELECT path, " ROW_COLUMNS " FROM items");
  int code = select ? SQLITE_ROW : lastError(db_);
  while (select && (code = sqlite3_step(select.get())) == SQLITE_ROW) {
    const unsigned char* path = sqlite3_column_text(select.get(), 0);
    const int length = sqlite3_column_bytes(select.get(), 0);
    if (path)
      rows.emplace_back(std::string(reinterpret_cast<const char*>(path), static_cast<size_t>(length)),
                        rowOf(select.get(), 1));
  }
  lastScanCode_ = code;
  if (code != SQLITE_DONE) return {};
  sortByPath(rows);
  return rows;
}

ItemCache::Index ItemCache::loadIndex() {
  if (!db_) return {};
  // One read transaction for both statements, so the packed index and the rows are of the
  // same moment.
  if (!execute(db_, "BEGIN")) {
    if (isDamaged(lastError(db_))) rebuild();
    return {};
  }
  std::optional<Index> index;
  int code = SQLITE_OK;
  {
    auto select = prepare(db_, "SELECT packed FROM row_index WHERE id = 0");
    code = select ? sqlite3_step(select.get()) : lastError(db_);
    if (code == SQLITE_ROW) {
      const void* bytes = sqlite3_column_blob(select.get(), 0);
      const int size = sqlite3_column_bytes(select.get(), 0);
      index = unpackIndex(std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(size)));
    }
  }
  // Without a whole packed index (a database no helper has updated yet), row by row.
  if (!index && !isDamaged(code)) {
    const Rows rows = scanRows();
    code = lastScanCode_;
    if (code == SQLITE_DONE) index = unpackIndex(packIndex(rows));
  }
  execute(db_, "COMMIT");
  if (index && (code == SQLITE_ROW || code == SQLITE_DONE)) return std::move(*index);
  // Rows before the damage are true to their files, but the database is rebuilt anyway.
  if (isDamaged(code) || isDamaged(lastError(db_))) rebuild();
  return {};
}

std::optional<ItemCache::Row> ItemCache::find(const std::string& relativePath) {
  if (!db_) return std::nullopt;
  auto select = prepare(db_, "SELECT " ROW_COLUMNS " FROM items WHERE path = ?1");
  if (!select || sqlite3_bind_text(select.get(), 1, relativePath.data(),
                                   static_cast<int>(relativePath.size()), SQLITE_STATIC) != SQLITE_OK)
    return std::nullopt;
  const int code = sqlite3_step(select.get());
  if (code == SQLITE_ROW) return rowOf(select.get(), 0);
  select.reset();
  if (isDamaged(code)) rebuild();
  return std::nullopt;
}

std::optional<std::string> ItemCache::itemBytes(const std::string& relativePath, const FileStamp& stamp) {
  int code = SQLITE_OK;
  auto bytes = readItem(relativePath, stamp, code);
  if (!bytes && isDamaged(code)) rebuild();
  return bytes;
}

std::vector<std::optional<std::string>> ItemCache::itemBytes(
    const std::vector<std::pair<std::string_view, FileStamp>>& wanted) {
  std::vector<std::optional<std::string>> found;
  found.reserve(wanted.size());
  if (!db_) {
    found.resize(wanted.size());
    return found;
  }
  // A read-only transaction, ended at once: an open read would hold back WAL checkpoints.
  const bool together = execute(db_, "BEGIN");
  bool damaged = false;
  for (const auto& [path, stamp] : wanted) {
    int code = SQLITE_OK;
    found.push_back(damaged ? std::nullopt : readItem(path, stamp, code));
    if (!found.back() && isDamaged(code)) damaged = true;
  }
  if (together) execute(db_, "COMMIT");
  if (damaged) rebuild();
  return found;
}

std::optional<std::string> ItemCache::readItem(std::string_view relativePath, const FileStamp& stamp,
                                               int& code) {
  if (!db_) return std::nullopt;
  if (!itemQuery_)
    itemQuery_ = prepare(db_,
                         "SELECT item FROM items WHERE path = ?1 AND device = ?2 AND inode = ?3 AND"
                         " size = ?4 AND modified_ns = ?5 AND changed_ns = ?6 AND item IS NOT NULL")
                     .release();
  sqlite3_stmt* select = itemQuery_;
  if (!select) return std::nullopt;
  sqlite3_reset(select);
  if (sqlite3_bind_text(select, 1, relativePath.data(), static_cast<int>(relativePath.size()),
                        SQLITE_STATIC) != SQLITE_OK ||
      !bindStamp(select, 2, stamp))
    return std::nullopt;
  code = sqlite3_step(select);
  std::optional<std::string> bytes;
  if (code == SQLITE_ROW) {
    const void* data = sqlite3_column_blob(select, 0);
    const int size = sqlite3_column_bytes(select, 0);
    bytes = size > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
  }
  // Ends the read at once: an open statement would hold back WAL checkpoints.
  sqlite3_reset(select);
  return bytes;
}

void ItemCache::update(const std::vector<std::pair<std::string, Entry>>& parsed,
                       const std::vector<std::string>& gone) {
  if (!db_ || (parsed.empty() && gone.empty())) return;
  if (!execute(db_, "BEGIN IMMEDIATE")) {
    if (isDamaged(lastError(db_))) rebuild();
    return;
  }
  bool ok = true;
  {
    auto insert = prepare(db_,
                          "INSERT OR REPLACE INTO items (path, device, inode, size, modified_ns,"
                          " changed_ns, reach_first, reach_last, item) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    ok = insert != nullptr;
    for (size_t i = 0; ok && i < parsed.size(); ++i) {
      const auto& [path, entry] = parsed[i];
      sqlite3_stmt* row = insert.get();
      sqlite3_reset(row);
      ok = sqlite3_bind_text(row, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC) == SQLITE_OK &&
           bindStamp(row, 2, entry.stamp) &&
           sqlite3_bind_int64(row, 7, entry.reach.first.time_since_epoch().count()) == SQLITE_OK &&
           sqlite3_bind_int64(row, 8, entry.reach.last.time_since_epoch().count()) == SQLITE_OK &&
           (entry.encoded ? sqlite3_bind_blob64(row, 9, entry.encoded->data(), entry.encoded->size(),
                                                SQLITE_STATIC)
                          : sqlite3_bind_null(row, 9)) == SQLITE_OK &&
           sqlite3_step(row) == SQLITE_DONE;
    }
    auto remove = ok ? prepare(db_, "DELETE FROM items WHERE path = ?1") : nullptr;
    ok = ok && remove != nullptr;
    for (size_t i = 0; ok && i < gone.size(); ++i) {
      sqlite3_stmt* row = remove.get();
      sqlite3_reset(row);
      ok = sqlite3_bind_text(row, 1, gone[i].data(), static_cast<int>(gone[i].size()), SQLITE_STATIC) ==
               SQLITE_OK &&
           sqlite3_step(row) == SQLITE_DONE;
    }
  }
  if (ok) {
    const Rows rows = scanRows();
    ok = lastScanCode_ == SQLITE_DONE;
    const std::string packed = ok ? packIndex(rows) : std::string();
    auto store = ok ? prepare(db_, "INSERT OR REPLACE INTO row_index (id, packed) VALUES (0, ?1)") : nullptr;
    ok = store && sqlite3_bind_blob64(store.get(), 1, packed.data(), packed.size(), SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_step(store.get()) == SQLITE_DONE;
  }
  if (ok && execute(db_, "COMMIT")) return;
  const bool damaged = isDamaged(lastError(db_));
  execute(db_, "ROLLBACK");
  if (damaged) rebuild();
}

}  // namespace eventkit::vdir
