#include "item_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace eventkit::vdir {
namespace {

// Raised whenever the tables below change: a database of another layout is rebuilt.
constexpr int SCHEMA_VERSION = 4;
// How long a write (never a read) waits for another program that holds the database.
constexpr int WRITE_WAIT_MS = 2000;
constexpr int WRITE_WAIT_STEP_MS = 10;
// A database whose store root is not on record (an older helper's) goes once unused this long.
constexpr std::chrono::hours UNRECORDED_DATABASE_AGE{24 * 30};
const char* const DATABASE_SUFFIXES[] = {"", "-wal", "-shm"};
// Beside each database, the canonical path of its store root, for pruneGoneStores.
const std::string ROOT_RECORD_SUFFIX = ".root";
const std::string DATABASE_PREFIX = "calendar-";
const std::string DATABASE_EXTENSION = ".sqlite";

// FNV-1a over what a row or the packed index says: stable across runs and builds, and
// enough to tell bytes changed on disk (not a defence against anyone forging them).
class Checksum {
 public:
  Checksum& add(std::string_view bytes) {
    for (unsigned char byte : bytes) addByte(byte);
    return *this;
  }
  Checksum& add(long long number) {
    const auto bits = static_cast<std::uint64_t>(number);
    for (int shift = 0; shift < 64; shift += 8) addByte(static_cast<unsigned char>(bits >> shift));
    return *this;
  }
  // As an SQLite INTEGER.
  long long value() const { return static_cast<long long>(hash_); }

 private:
  void addByte(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ULL;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// A row holds two checksums: item_sum of the item's bytes, and checksum of every other
// column, item_sum included. The rows' index is made and read without the items' bytes.
long long itemChecksum(std::string_view item) {
  return Checksum().add(static_cast<long long>(item.size())).add(item).value();
}
long long rowChecksum(std::string_view path, const FileStamp& stamp, const ical::Reach& reach,
                      std::optional<long long> itemSum) {
  Checksum sum;
  sum.add(static_cast<long long>(path.size())).add(path);
  sum.add(static_cast<long long>(stamp.device)).add(static_cast<long long>(stamp.inode));
  sum.add(static_cast<long long>(stamp.size)).add(stamp.modifiedNs).add(stamp.changedNs);
  sum.add(static_cast<long long>(reach.first.time_since_epoch().count()));
  sum.add(static_cast<long long>(reach.last.time_since_epoch().count()));
  if (itemSum) sum.add(1LL).add(*itemSum);
  else sum.add(0LL);
  return sum.value();
}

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

bool isBusy(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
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

// Makes the tables anew, inside a write transaction of the caller's.
bool setUpTables(sqlite3* db, const std::string& environment) {
  const std::string setup =
      "DROP TABLE IF EXISTS items;"
      "DROP TABLE IF EXISTS meta;"
      "DROP TABLE IF EXISTS row_index;"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE items (path TEXT PRIMARY KEY, device INTEGER NOT NULL,"
      " inode INTEGER NOT NULL, size INTEGER NOT NULL, modified_ns INTEGER NOT NULL,"
      " changed_ns INTEGER NOT NULL, reach_first INTEGER NOT NULL, reach_last INTEGER NOT NULL,"
      " item BLOB, item_sum INTEGER, checksum INTEGER NOT NULL) WITHOUT ROWID;"
      // Every row of items but the item, packed in one value (see packIndex) that each
      // update rewrites with the rows: a fresh helper reads it in one go, which is several
      // times faster than stepping through ten thousand rows.
      "CREATE TABLE row_index (id INTEGER PRIMARY KEY CHECK (id = 0), packed BLOB NOT NULL);"
      "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";";
  if (!execute(db, setup.c_str())) return false;
  auto insert = prepare(db, "INSERT INTO meta (key, value) VALUES ('environment', ?1)");
  return insert &&
         sqlite3_bind_text(insert.get(), 1, environment.data(), static_cast<int>(environment.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(insert.get()) == SQLITE_DONE;
}

// Makes the tables current, without waiting for a lock (SQLITE_BUSY then). Two helpers may
// start on a new or outdated database together: the check is repeated inside the write
// transaction, so only the first one rebuilds it.
int makeCurrent(sqlite3* db, const std::string& environment) {
  if (isCurrent(db, environment)) return SQLITE_OK;
  if (!execute(db, "BEGIN IMMEDIATE")) return lastError(db);
  if (isCurrent(db, environment)) return execute(db, "COMMIT") ? SQLITE_OK : lastError(db);
  if (setUpTables(db, environment) && execute(db, "COMMIT")) return SQLITE_OK;
  const int error = lastError(db);
  execute(db, "ROLLBACK");
  return error == SQLITE_OK ? SQLITE_ERROR : error;
}

// Owner-only, whatever the umask: the rows are the text of the user's calendars.
void makePrivate(const std::string& path, mode_t mode) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != mode)
    ::chmod(path.c_str(), mode);
}

// Makes `directory` and any parent missing, each 0700.
bool makePrivateDirectories(const std::string& directory) {
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string part = directory.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) == 0) ::chmod(part.c_str(), 0700);
    else if (errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  makePrivate(directory, 0700);
  struct stat info;
  return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The database file, made 0600 before SQLite opens it: SQLite gives its journal files the
// database's mode. One an older helper made readable to others is made private.
void makePrivateDatabaseFiles(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : DATABASE_SUFFIXES) makePrivate(path + suffix, 0600);
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : DATABASE_SUFFIXES) ::unlink((path + suffix).c_str());
}

// Opens the database at `path` for reading, with current tables where it can make them
// without waiting; nullptr when that fails. `settled`: the tables are current. A damaged
// file is removed and made anew once.
sqlite3* openDatabase(const std::string& path, const std::string& environment, bool& settled) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    makePrivateDatabaseFiles(path);
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code == SQLITE_OK) {
      // No busy handler: a read never waits for another program's lock.
      // Readers never wait for a writer in WAL mode. Without it (another helper holding the
      // database at this moment) the default journal is just as correct.
      if (!execute(db, "PRAGMA journal_mode = WAL")) code = lastError(db);
      if (!isDamaged(code)) code = makeCurrent(db, environment);
    }
    settled = code == SQLITE_OK;
    // Held by another program: reads find nothing until it lets go, and the first write
    // sets the tables up.
    if (code == SQLITE_OK || isBusy(code)) return db;
    sqlite3_close(db);
    if (!isDamaged(code)) return nullptr;
    removeDatabase(path);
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
  std::snprintf(name, sizeof name, "%s%016llx%s", DATABASE_PREFIX.c_str(),
                static_cast<unsigned long long>(hash), DATABASE_EXTENSION.c_str());
  return name;
}

std::unique_ptr<ItemCache> ItemCache::open(const std::string& directory, const std::string& root,
                                           const std::string& environment) {
  if (directory.empty() || root.empty() || !makePrivateDirectories(directory)) return nullptr;
  const std::string path = directory + "/" + fileNameFor(root);
  bool settled = false;
  sqlite3* db = openDatabase(path, environment, settled);
  if (!db) return nullptr;
  // The root on record, so that the database goes once the root does.
  const std::string record = path + ROOT_RECORD_SUFFIX;
  char recorded[4096];
  const int in = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const ssize_t length = in < 0 ? -1 : ::read(in, recorded, sizeof recorded);
  if (in >= 0) ::close(in);
  if (length < 0 || std::string_view(recorded, static_cast<size_t>(length)) != root) {
    const std::string temporary = record + ".tmp-" + std::to_string(::getpid());
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool written = out >= 0 && ::write(out, root.data(), root.size()) == static_cast<ssize_t>(root.size());
    if (out >= 0) ::close(out);
    if (!written || ::rename(temporary.c_str(), record.c_str()) != 0) ::unlink(temporary.c_str());
  }
  return std::unique_ptr<ItemCache>(new ItemCache(db, directory, path, environment, settled));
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
  removeDatabase(path_);
  bool settled = false;
  db_ = openDatabase(path_, environment_, settled);
  if (!settled) needsSetup_ = true;
}

void ItemCache::pruneGoneStores() {
  DIR* stream = ::opendir(directory_.c_str());
  if (!stream) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) names.emplace_back(entry->d_name);
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  auto has = [&](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : names) {
    if (name.compare(0, DATABASE_PREFIX.size(), DATABASE_PREFIX) != 0 ||
        name.size() < DATABASE_EXTENSION.size() ||
        name.compare(name.size() - DATABASE_EXTENSION.size(), DATABASE_EXTENSION.size(), DATABASE_EXTENSION) != 0)
      continue;
    const std::string path = directory_ + "/" + name;
    if (path == path_) continue;
    const std::string record = path + ROOT_RECORD_SUFFIX;
    bool gone = false;
    if (has(name + ROOT_RECORD_SUFFIX)) {
      char root[4096];
      const int in = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      const ssize_t length = in < 0 ? -1 : ::read(in, root, sizeof root - 1);
      if (in >= 0) ::close(in);
      if (length <= 0 || root[0] != '/') continue;
      root[length] = '\0';
      struct stat info;
      gone = ::lstat(root, &info) != 0 && errno == ENOENT;
    } else {
      // Made by a helper that kept no record: gone once no helper has used it for long.
      struct stat info;
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const auto used = std::chrono::system_clock::time_point{std::chrono::duration_cast<
          std::chrono::system_clock::duration>(std::chrono::seconds{info.st_mtim.tv_sec})};
      gone = now - used > UNRECORDED_DATABASE_AGE;
    }
    if (!gone) continue;
    removeDatabase(path);
    ::unlink(record.c_str());
  }
}

namespace {

bool bindStamp(sqlite3_stmt* statement, int first, const FileStamp& stamp) {
  return sqlite3_bind_int64(statement, first, asColumn(stamp.device)) == SQLITE_OK &&
         sqlite3_bind_int64(statement, first + 1, asColumn(stamp.inode)) == SQLITE_OK &&
         sqlite3_bind_int64(statement, first + 2, stamp.size) == SQLITE_OK &&
         sqlite3_bind_int64(statement, first + 3, stamp.modifiedNs) == SQLITE_OK &&
         sqlite3_bind_int64(statement, first + 4, stamp.changedNs) == SQLITE_OK;
}

ical::Reach reachOf(long long first, long long last) {
  return ical::Reach{date::sys_seconds{std::chrono::seconds{first}}, date::sys_seconds{std::chrono::seconds{last}}};
}

std::optional<std::string_view> blobOf(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
  const void* data = sqlite3_column_blob(row, column);
  const int size = sqlite3_column_bytes(row, column);
  return size > 0 ? std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string_view();
}

std::optional<long long> sumOf(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(row, column);
}

using Rows = std::vector<std::pair<std::string, ItemCache::Row>>;

// The row of `path` whose columns start at `first` (device, inode, size, modified_ns,
// changed_ns, reach_first, reach_last, item_sum, checksum); none when its checksum does not
// hold, so a damaged row is never served.
std::optional<ItemCache::Row> checkedRow(sqlite3_stmt* row, int first, std::string_view path) {
  ItemCache::Row entry;
  entry.stamp.device = static_cast<dev_t>(sqlite3_column_int64(row, first));
  entry.stamp.inode = static_cast<ino_t>(sqlite3_column_int64(row, first + 1));
  entry.stamp.size = static_cast<off_t>(sqlite3_column_int64(row, first + 2));
  entry.stamp.modifiedNs = sqlite3_column_int64(row, first + 3);
  entry.stamp.changedNs = sqlite3_column_int64(row, first + 4);
  entry.reach = reachOf(sqlite3_column_int64(row, first + 5), sqlite3_column_int64(row, first + 6));
  const auto itemSum = sumOf(row, first + 7);
  entry.parsable = itemSum.has_value();
  if (rowChecksum(path, entry.stamp, entry.reach, itemSum) != sqlite3_column_int64(row, first + 8))
    return std::nullopt;
  return entry;
}

// Every row whose checksum holds but the items' bytes, read row by row, sorted by path;
// `code` is the last SQLite result (SQLITE_DONE: all of them).
Rows scanRows(sqlite3* db, int& code) {
  Rows rows;
  auto select = prepare(db,
                        "SELECT path, device, inode, size, modified_ns, changed_ns, reach_first,"
                        " reach_last, item_sum, checksum FROM items");
  code = select ? SQLITE_ROW : lastError(db);
  while (select && (code = sqlite3_step(select.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = select.get();
    const unsigned char* path = sqlite3_column_text(row, 0);
    if (!path) continue;
    const std::string_view pathText(reinterpret_cast<const char*>(path),
                                    static_cast<size_t>(sqlite3_column_bytes(row, 0)));
    // A damaged row is passed over: its file is parsed again and the row made anew.
    if (auto entry = checkedRow(row, 1, pathText)) rows.emplace_back(std::string(pathText), *entry);
  }
  if (code != SQLITE_DONE) return {};
  auto byPath = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(rows.begin(), rows.end(), byPath)) std::sort(rows.begin(), rows.end(), byPath);
  return rows;
}

// The packed index: the number of rows, then for each row its path (length and bytes), device,
// inode, size, modified_ns, changed_ns, reach_first, reach_last and whether it holds an item;
// numbers as LEB128 varints, signed ones zigzag-coded first. Then the checksum of all that,
// eight bytes, least significant first.
constexpr size_t INDEX_CHECKSUM_BYTES = 8;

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
  out.reserve(rows.size() * 64 + INDEX_CHECKSUM_BYTES);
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
  const auto sum = static_cast<std::uint64_t>(Checksum().add(out).value());
  for (size_t i = 0; i < INDEX_CHECKSUM_BYTES; ++i) out.push_back(static_cast<char>(sum >> (8 * i)));
  return out;
}

// None when the bytes are not a whole packed index, its checksum does not hold or its paths
// are out of order.
std::optional<ItemCache::Index> unpackIndex(std::string_view bytes) {
  if (bytes.size() < INDEX_CHECKSUM_BYTES) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - INDEX_CHECKSUM_BYTES);
  std::uint64_t stored = 0;
  for (size_t i = 0; i < INDEX_CHECKSUM_BYTES; ++i)
    stored |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[body.size() + i])) << (8 * i);
  if (static_cast<std::uint64_t>(Checksum().add(body).value()) != stored) return std::nullopt;
  ItemCache::Index index;
  index.storage.assign(body.begin(), body.end());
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
    row.reach = reachOf(numbers[5], numbers[6]);
    index.rows.emplace_back(path, row);
  }
  if (!in.empty()) return std::nullopt;
  return index;
}

}  // namespace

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
  // Without a whole packed index (a database no helper has updated yet, or one damaged),
  // row by row; the next update makes it again.
  if (!index && !isDamaged(code) && !isBusy(code)) {
    const Rows rows = scanRows(db_, code);
    if (code == SQLITE_DONE) {
      index = unpackIndex(packIndex(rows));
      indexStale_ = true;
    }
  }
  execute(db_, "COMMIT");
  if (index && (code == SQLITE_ROW || code == SQLITE_DONE)) return std::move(*index);
  // Rows before the damage are true to their files, but the database is rebuilt anyway.
  if (isDamaged(code) || isDamaged(lastError(db_))) rebuild();
  return {};
}

std::optional<ItemCache::Row> ItemCache::find(const std::string& relativePath) {
  if (!db_) return std::nullopt;
  auto select = prepare(db_,
                        "SELECT device, inode, size, modified_ns, changed_ns, reach_first, reach_last,"
                        " item_sum, checksum FROM items WHERE path = ?1");
  if (!select || sqlite3_bind_text(select.get(), 1, relativePath.data(),
                                   static_cast<int>(relativePath.size()), SQLITE_STATIC) != SQLITE_OK)
    return std::nullopt;
  sqlite3_stmt* row = select.get();
  const int code = sqlite3_step(row);
  if (code == SQLITE_ROW) return checkedRow(row, 0, relativePath);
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
  bool stop = false;
  bool damaged = false;
  for (const auto& [path, stamp] : wanted) {
    int code = SQLITE_OK;
    found.push_back(stop ? std::nullopt : readItem(path, stamp, code));
    if (!found.back() && isDamaged(code)) damaged = stop = true;
    // Held by another program: the files are read instead.
    if (!found.back() && isBusy(code)) stop = true;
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
                         "SELECT reach_first, reach_last, item, item_sum, checksum FROM items WHERE path = ?1 AND"
                         " device = ?2 AND inode = ?3 AND size = ?4 AND modified_ns = ?5 AND"
                         " changed_ns = ?6 AND item IS NOT NULL")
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
    const auto reach = reachOf(sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1));
    const auto item = blobOf(select, 2);
    const auto itemSum = sumOf(select, 3);
    // A row damaged on disk is taken as missing: the file is parsed and the row made anew.
    if (item && itemSum && itemChecksum(*item) == *itemSum &&
        rowChecksum(relativePath, stamp, reach, itemSum) == sqlite3_column_int64(select, 4))
      bytes = std::string(*item);
  }
  // Ends the read at once: an open statement would hold back WAL checkpoints.
  sqlite3_reset(select);
  return bytes;
}

int ItemCache::waitForLock(void* cache, int attempts) {
  const auto* self = static_cast<const ItemCache*>(cache);
  if (self->stopWaiting_ || attempts * WRITE_WAIT_STEP_MS >= WRITE_WAIT_MS) return 0;
  sqlite3_sleep(WRITE_WAIT_STEP_MS);
  return 1;
}

void ItemCache::update(const std::vector<std::pair<std::string, Entry>>& parsed,
                       const std::vector<std::string>& gone) {
  if (parsed.empty() && gone.empty() && !indexStale_ && !needsSetup_) return;
  // A connection of its own, never the reading one: opened for each write (writes are
  // rare), and never creating the file, which another helper may have removed meanwhile.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } close{db};
  sqlite3_busy_handler(db, &ItemCache::waitForLock, this);
  execute(db, "PRAGMA synchronous = NORMAL");
  if (!execute(db, "BEGIN IMMEDIATE")) return;
  // The environment is checked again under the lock: another helper, reading files another
  // way, may have rebuilt the database since this one opened it. Its rows are left alone.
  bool ok = isCurrent(db, environment_);
  if (!ok && needsSetup_.exchange(false)) ok = setUpTables(db, environment_);
  {
    auto insert = ok ? prepare(db,
                               "INSERT OR REPLACE INTO items (path, device, inode, size, modified_ns,"
                               " changed_ns, reach_first, reach_last, item, item_sum, checksum)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
                     : nullptr;
    ok = insert != nullptr;
    for (size_t i = 0; ok && i < parsed.size(); ++i) {
      const auto& [path, entry] = parsed[i];
      sqlite3_stmt* row = insert.get();
      sqlite3_reset(row);
      const std::optional<long long> itemSum =
          entry.encoded ? std::optional<long long>(itemChecksum(*entry.encoded)) : std::nullopt;
      ok = sqlite3_bind_text(row, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC) == SQLITE_OK &&
           bindStamp(row, 2, entry.stamp) &&
           sqlite3_bind_int64(row, 7, entry.reach.first.time_since_epoch().count()) == SQLITE_OK &&
           sqlite3_bind_int64(row, 8, entry.reach.last.time_since_epoch().count()) == SQLITE_OK &&
           (entry.encoded ? sqlite3_bind_blob64(row, 9, entry.encoded->data(), entry.encoded->size(), SQLITE_STATIC)
                          : sqlite3_bind_null(row, 9)) == SQLITE_OK &&
           (itemSum ? sqlite3_bind_int64(row, 10, *itemSum) : sqlite3_bind_null(row, 10)) == SQLITE_OK &&
           sqlite3_bind_int64(row, 11, rowChecksum(path, entry.stamp, entry.reach, itemSum)) == SQLITE_OK &&
           sqlite3_step(row) == SQLITE_DONE;
    }
    auto remove = ok ? prepare(db, "DELETE FROM items WHERE path = ?1") : nullptr;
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
    int code = SQLITE_OK;
    const Rows rows = scanRows(db, code);
    ok = code == SQLITE_DONE;
    const std::string packed = ok ? packIndex(rows) : std::string();
    auto store = ok ? prepare(db, "INSERT OR REPLACE INTO row_index (id, packed) VALUES (0, ?1)") : nullptr;
    ok = store && sqlite3_bind_blob64(store.get(), 1, packed.data(), packed.size(), SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_step(store.get()) == SQLITE_DONE;
  }
  if (ok && execute(db, "COMMIT")) {
    indexStale_ = false;
    return;
  }
  // A damaged database is rebuilt by the reading side, or by the next helper that opens it.
  execute(db, "ROLLBACK");
}

}  // namespace eventkit::vdir
