// The cache of parsed items between runs: whatever happened to the files or to the cache
// while no helper ran, a listing is what the files say.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "helper_fixture.h"

namespace eventkit::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

std::string itemText(const std::string& uid, const std::string& summary, sys_seconds start) {
  auto stamp = [](sys_seconds t) {
    std::time_t seconds = system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[24];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text);
  };
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + stamp(start) + "\r\nDTEND:" +
         stamp(start + hours(1)) + "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

long long changeTimeNs(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
}

// Runs one statement on a database file, as another program (or another version) would.
void runSql(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "") << " in " << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

int rowCount(const fs::path& database) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    sqlite3_exec(
        db, "SELECT count(*) FROM items",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::atoi(values[0]);
          return 0;
        },
        &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

class ItemCache : public HelperFixture {
 protected:
  void SetUp() override { makeStore("fullAccess"); }

  fs::path itemPath(const std::string& name) const {
    return fs::path(root.path()) / "home" / "work" / (name + ".ics");
  }
  void writeItem(const std::string& name, const std::string& summary) {
    writeStoreFile("home/work/" + name + ".ics", itemText(name, summary, start_));
  }
  // Files changed within the last moments are never recorded (a rewrite in the same tick
  // of file times could keep their stamp); this waits until every item has settled.
  void waitUntilSettled() {
    long long newest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
      newest = std::max(newest, changeTimeNs(entry.path()));
    std::this_thread::sleep_until(system_clock::time_point{
        duration_cast<system_clock::duration>(nanoseconds{newest} + milliseconds(2100))});
  }
  // The one database of the cache home, once a helper made it.
  fs::path database() const {
    const fs::path dir = fs::path(cacheHome.path()) / "quillbeam";
    std::vector<fs::path> found;
    if (fs::is_directory(dir))
      for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".sqlite") found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"QUILLBEAM_CALENDAR_STORE", root.path()},
            {"TZ", "UTC"},
            {"XDG_CACHE_HOME", cacheHome.path()}};
  }
  json listRequest(const std::vector<std::string>& calendars = {"home/work"}) const {
    return json{{"id", 1},
                {"method", "listEvents"},
                {"params",
                 {{"startISO", isoUtc(start_ - hours(1))},
                  {"endISO", isoUtc(start_ + hours(2))},
                  {"calendarIds", calendars}}}};
  }
  // "item: title" of every event listed, in order.
  static std::vector<std::string> titlesIn(const json& response) {
    std::vector<std::string> titles;
    if (!response.contains("result")) {
      ADD_FAILURE() << response.dump();
      return titles;
    }
    for (const auto& record : response["result"])
      titles.push_back(record["externalIdentifier"].get<std::string>() + ": " +
                       record["title"].get<std::string>());
    std::sort(titles.begin(), titles.end());
    return titles;
  }
  // The listing of a helper started now, which then ends by itself.
  std::vector<std::string> listFromFreshHelper(
      const std::map<std::string, std::optional<std::string>>& env,
      const std::vector<std::string>& calendars = {"home/work"}) {
    HelperProcess run(EVENTKIT_EXE, env);
    auto titles = titlesIn(run.call(listRequest(calendars)));
    run.closeInput();
    EXPECT_EQ(run.wait(), 0) << run.stderrText();
    return titles;
  }
  std::vector<std::string> listFromFreshHelper() { return listFromFreshHelper(environment()); }

  TempDir cacheHome;
  const sys_seconds start_ = floor<days>(system_clock::now()) + hours(12);
};

TEST_F(ItemCache, FilesChangedWhileNoHelperRanAreReadAgain) {
  for (const char* name : {"kept", "longer", "same", "removed"}) writeItem(name, "Alpha");
  waitUntilSettled();
  const std::vector<std::string> before = {"kept: Alpha", "longer: Alpha", "removed: Alpha",
                                           "same: Alpha"};
  ASSERT_EQ(listFromFreshHelper(), before);
  EXPECT_EQ(rowCount(database()), 4);

  struct stat original {};
  ASSERT_EQ(::stat(itemPath("same").c_str(), &original), 0);
  writeItem("longer", "Alpha, now longer");
  fs::remove(itemPath("removed"));
  writeItem("added", "Alpha");
  // Rewritten in place with as many bytes and its modification time put back: only the
  // change time tells this version from the one the cache holds.
  writeItem("same", "Bravo");
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, itemPath("same").c_str(), times, 0), 0);
  struct stat rewritten {};
  ASSERT_EQ(::stat(itemPath("same").c_str(), &rewritten), 0);
  ASSERT_EQ(rewritten.st_size, original.st_size);
  ASSERT_EQ(rewritten.st_ino, original.st_ino);

  const std::vector<std::string> after = {"added: Alpha", "kept: Alpha", "longer: Alpha, now longer",
                                          "same: Bravo"};
  EXPECT_EQ(listFromFreshHelper(), after);
  // The same again, now that the cache was brought up to date.
  EXPECT_EQ(listFromFreshHelper(), after);
}

TEST_F(ItemCache, AnUnchangedStoreIsListedWithoutOpeningAnItemFile) {
  // Names and calendars whose paths sort differently than their parts do ("a-b.ics" comes
  // before "a.ics"; "home/work-x/..." before "home/work/..."), in calendars named alike.
  const std::vector<std::string> calendars = {"home/work", "home/work-x", "home/wor", "home/work.x"};
  const std::vector<std::string> names = {"a", "a-b", "a.b", "a b", "a~", "A", "\xc3\xa4", "ab", "b"};
  std::vector<std::string> expected;
  for (const auto& calendar : calendars) {
    writeStoreFile(calendar + "/displayname", calendar + "\n");
    for (const auto& name : names) {
      writeStoreFile(calendar + "/" + name + ".ics", itemText(calendar + ":" + name, "Title", start_));
      expected.push_back(calendar + ":" + name + ": Title");
    }
  }
  std::sort(expected.begin(), expected.end());
  waitUntilSettled();
  ASSERT_EQ(listFromFreshHelper(environment(), calendars), expected);
  ASSERT_EQ(rowCount(database()), static_cast<int>(expected.size()));

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const auto& calendar : calendars)
    ASSERT_GE(::inotify_add_watch(watch, (fs::path(root.path()) / calendar).c_str(), IN_OPEN), 0);
  EXPECT_EQ(listFromFreshHelper(environment(), calendars), expected);
  std::vector<std::string> opened;
  alignas(inotify_event) char buffer[65536];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.size() > 4 && name.substr(name.size() - 4) == ".ics") opened.push_back(name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  EXPECT_EQ(opened, std::vector<std::string>{}) << "read again although the cache holds them";
  EXPECT_EQ(rowCount(database()), static_cast<int>(expected.size()));
}

TEST_F(ItemCache, RowsDroppedWhileAHelperRunsAreReadFromTheFiles) {
  for (const char* name : {"one", "two"}) writeItem(name, std::string("Title ") + name);
  waitUntilSettled();
  const std::vector<std::string> listing = {"one: Title one", "two: Title two"};
  ASSERT_EQ(listFromFreshHelper(), listing);

  // The helper has found both rows current, and reads them only for a listing; meanwhile
  // another helper rebuilds the database, or the user empties it.
  for (const char* drop : {"DELETE FROM items", "DROP TABLE items"}) {
    SCOPED_TRACE(drop);
    const fs::path made = database();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(made.string() + suffix);
    ASSERT_EQ(listFromFreshHelper(), listing);  // a new database, with both rows
    ASSERT_EQ(rowCount(database()), 2);
    HelperProcess run(EVENTKIT_EXE, environment());
    ASSERT_TRUE(run.call(json{{"id", 1}, {"method", "listCalendars"}}).contains("result"));
    runSql(database(), drop);
    EXPECT_EQ(titlesIn(run.call(listRequest())), listing);
    run.closeInput();
    EXPECT_EQ(run.wait(), 0) << run.stderrText();
  }
}

TEST_F(ItemCache, ADamagedOrForeignDatabaseIsRebuiltFromTheFiles) {
  for (const char* name : {"one", "two", "three"}) writeItem(name, std::string("Title ") + name);
  waitUntilSettled();
  const std::vector<std::string> listing = {"one: Title one", "three: Title three",
                                            "two: Title two"};
  // Every row made to hold the item "one": a helper that trusted them would list it thrice.
  const std::string lyingRows =
      "UPDATE items SET item = (SELECT item FROM items WHERE path LIKE '%/one.ics');";
  const std::pair<const char*, std::function<void(const fs::path&)>> damages[] = {
      {"another layout version", [&](const fs::path& db) { runSql(db, lyingRows + "PRAGMA user_version = 99"); }},
      {"another parsing environment",
       [&](const fs::path& db) { runSql(db, lyingRows + "UPDATE meta SET value = 'other'"); }},
      {"cut to half", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }},
      {"cut to ten bytes", [](const fs::path& db) { fs::resize_file(db, 10); }},
      {"empty", [](const fs::path& db) { fs::resize_file(db, 0); }},
      {"overwritten header",
       [](const fs::path& db) {
         std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
         file << std::string(100, 'x');
       }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    ASSERT_EQ(listFromFreshHelper(), listing);
    ASSERT_EQ(rowCount(database()), 3);
    damage(database());
    EXPECT_EQ(listFromFreshHelper(), listing);
    // Rebuilt, and trusted again.
    EXPECT_EQ(rowCount(database()), 3);
    EXPECT_EQ(listFromFreshHelper(), listing);
  }
}

TEST_F(ItemCache, TwoHelpersStartingTogetherShareIt) {
  std::vector<std::string> listing;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "item" + std::to_string(i);
    writeItem(name, "Title " + std::to_string(i));
    listing.push_back(name + ": Title " + std::to_string(i));
  }
  std::sort(listing.begin(), listing.end());
  waitUntilSettled();
  for (int round = 0; round < 2; ++round) {  // an empty cache, then a full one
    SCOPED_TRACE(round);
    HelperProcess first(EVENTKIT_EXE, environment());
    HelperProcess second(EVENTKIT_EXE, environment());
    first.send(listRequest());
    second.send(listRequest());
    for (HelperProcess* each : {&first, &second}) {
      auto response = each->readJson();
      ASSERT_TRUE(response);
      EXPECT_EQ(titlesIn(*response), listing);
      each->closeInput();
      EXPECT_EQ(each->wait(), 0);
      EXPECT_EQ(each->stderrText(), "");
    }
    EXPECT_EQ(rowCount(database()), 300);
  }
}

TEST_F(ItemCache, AHelperThatCannotUseItWorksFromTheFiles) {
  writeItem("one", "Title one");
  waitUntilSettled();
  const fs::path cache = cacheHome.path();
  const std::pair<const char*, std::function<void()>> obstacles[] = {
      {"the cache home is a file", [&] { std::ofstream(cache / "home-file") << "x"; }},
      {"its quillbeam directory is a file", [&] { std::ofstream(cache / "quillbeam") << "x"; }},
      {"the database is a directory",
       [&] {
         // Made by a first run, then replaced.
         listFromFreshHelper();
         const fs::path db = database();
         fs::remove(db);
         fs::create_directory(db);
       }},
  };
  for (const auto& [what, obstruct] : obstacles) {
    SCOPED_TRACE(what);
    fs::remove_all(cache / "quillbeam");
    fs::remove_all(cache / "home-file");
    obstruct();
    auto env = environment();
    if (std::string(what) == "the cache home is a file") env["XDG_CACHE_HOME"] = (cache / "home-file").string();
    HelperProcess run(EVENTKIT_EXE, env);
    EXPECT_EQ(titlesIn(run.call(listRequest())), std::vector<std::string>{"one: Title one"});
    // Writes work as well, and the next listing sees them.
    auto created = run.call(json{{"id", 2},
                                    {"method", "createEvent"},
                                    {"params",
                                     {{"calendarId", "home/work"}, {"title", "New"},
                                      {"isAllDay", false}, {"startISO", isoUtc(start_)},
                                      {"endISO", isoUtc(start_ + hours(1))}, {"timeZone", "UTC"}}}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    auto listed = titlesIn(run.call(listRequest()));
    EXPECT_EQ(listed.size(), 2u);
    run.closeInput();
    EXPECT_EQ(run.wait(), 0);
    // Said once, however often the store scans.
    const std::string said = "[eventkit-helper] calendar cache unavailable";
    ASSERT_TRUE(run.waitForStderr(said));
    const std::string errors = run.stderrText();
    EXPECT_EQ(errors.find(said), errors.rfind(said)) << errors;
    fs::remove(itemPath(created["result"]["externalIdentifier"].get<std::string>()));
  }
}

TEST_F(ItemCache, LivesUnderHomeWithoutXdgCacheHome) {
  writeItem("one", "Title one");
  waitUntilSettled();
  TempDir home;
  auto env = environment();
  env["XDG_CACHE_HOME"] = std::nullopt;
  env["HOME"] = home.path();
  EXPECT_EQ(listFromFreshHelper(env), std::vector<std::string>{"one: Title one"});
  std::vector<fs::path> databases;
  for (const auto& entry : fs::directory_iterator(fs::path(home.path()) / ".cache" / "quillbeam"))
    databases.push_back(entry.path());
  ASSERT_EQ(databases.size(), 1u);
  EXPECT_EQ(rowCount(databases.front()), 1);
}

}  // namespace
}  // namespace eventkit::testing
