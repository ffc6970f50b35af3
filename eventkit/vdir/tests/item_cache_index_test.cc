// The index of the cache's rows that a fresh helper reads in one go: it gives back every row
// as it was stored, and an index that does not unpack is passed over for the rows themselves.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "helper_process.h"
#include "item_cache.h"

namespace eventkit::vdir::testing {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::pair<std::string, ItemCache::Row>>;

class ItemCacheIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = ItemCache::open(directory_.string(), "/store", "environment");
    ASSERT_NE(cache_, nullptr);
  }

  // Rows with the values at the ends of their ranges; sorted by path as an index is.
  static Rows awkwardRows() {
    Rows rows;
    auto row = [](dev_t device, ino_t inode, off_t size, long long modified, long long changed,
                  date::sys_seconds first, date::sys_seconds last, bool parsable) {
      ItemCache::Row made;
      made.stamp = FileStamp{device, inode, size, modified, changed};
      made.reach = ical::Reach{first, last};
      made.parsable = parsable;
      return made;
    };
    const auto epoch = date::sys_seconds{};
    rows.emplace_back("a/b/" + std::string(300, 'x') + ".ics",
                      row(0, 0, 0, 0, 0, date::sys_seconds::max(), date::sys_seconds::min(), false));
    rows.emplace_back("a/b/before-1970.ics", row(1, 2, 3, -1'000'000'000'123LL, -5, epoch - std::chrono::hours{24},
                                                 epoch, true));
    rows.emplace_back("a/b/open-ended.ics",
                      row(static_cast<dev_t>(-1), static_cast<ino_t>(-1), LLONG_MAX, LLONG_MAX, LLONG_MIN,
                          epoch, date::sys_seconds::max(), true));
    rows.emplace_back("a/c/\xc3\xa4 \"quoted\".ics", row(2049, 7, 42, 1'700'000'000'000'000'000LL,
                                                          1'700'000'000'000'000'001LL, epoch, epoch, true));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return rows;
  }
  void store(const Rows& rows) {
    std::vector<std::pair<std::string, ItemCache::Entry>> entries;
    for (const auto& [path, row] : rows)
      entries.push_back({path, ItemCache::Entry{row.stamp,
                                                row.parsable ? std::optional<std::string>("bytes") : std::nullopt,
                                                row.reach}});
    cache_->update(entries, {});
  }
  static void expectRows(const ItemCache::Index& index, const Rows& expected) {
    ASSERT_EQ(index.rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(expected[i].first);
      EXPECT_EQ(index.rows[i].first, expected[i].first);
      EXPECT_TRUE(index.rows[i].second.stamp == expected[i].second.stamp);
      EXPECT_TRUE(index.rows[i].second.reach == expected[i].second.reach);
      EXPECT_EQ(index.rows[i].second.parsable, expected[i].second.parsable);
    }
  }
  // Runs `sql` on the database as another program would.
  void runSql(const std::string& sql) {
    fs::path database;
    for (const auto& entry : fs::directory_iterator(directory_))
      if (entry.path().extension() == ".sqlite") database = entry.path();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  eventkit::testing::TempDir temp_;
  const fs::path directory_{temp_.path()};
  std::unique_ptr<ItemCache> cache_;  // closed before the directory goes
};

TEST_F(ItemCacheIndex, GivesBackEveryRowAsStored) {
  const Rows rows = awkwardRows();
  store(rows);
  expectRows(cache_->loadIndex(), rows);

  // Another update rewrites it: a row dropped, one changed.
  Rows after = rows;
  after.erase(after.begin());
  after[0].second.stamp.size = 4;
  store({after[0]});
  cache_->update({}, {rows[0].first});
  expectRows(cache_->loadIndex(), after);
}

TEST_F(ItemCacheIndex, OneThatDoesNotUnpackIsPassedOverForTheRows) {
  const Rows rows = awkwardRows();
  const std::pair<const char*, const char*> damages[] = {
      {"empty", "UPDATE row_index SET packed = X''"},
      {"cut short", "UPDATE row_index SET packed = substr(packed, 1, length(packed) / 2)"},
      {"a byte too many", "UPDATE row_index SET packed = packed || X'00'"},
      {"more rows counted than it holds", "UPDATE row_index SET packed = X'05' || substr(packed, 2)"},
      // Two rows each: a path, seven zeros and the item flag.
      {"paths out of order", "UPDATE row_index SET packed = X'020162000000000000000001610000000000000000'"},
      {"an item flag of 2", "UPDATE row_index SET packed = X'0101610000000000000002'"},
      {"gone", "DELETE FROM row_index"},
      {"no such table", "DROP TABLE row_index"},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    TearDown();
    SetUp();
    store(rows);
    runSql(damage);
    expectRows(cache_->loadIndex(), rows);
  }
}

TEST_F(ItemCacheIndex, RowsAreNeverWrittenUnderAnotherHelpersEnvironment) {
  const Rows rows = awkwardRows();
  store({rows[0]});
  // Another helper, reading files another way, starts over with the database meanwhile.
  auto other = ItemCache::open(directory_.string(), "/store", "another environment");
  ASSERT_NE(other, nullptr);
  store({rows[1]});
  expectRows(other->loadIndex(), {});
  ASSERT_TRUE(rows[3].second.parsable);
  other->update({{rows[3].first, ItemCache::Entry{rows[3].second.stamp, "bytes", rows[3].second.reach}}}, {});
  expectRows(other->loadIndex(), {rows[3]});
}

}  // namespace
}  // namespace eventkit::vdir::testing
