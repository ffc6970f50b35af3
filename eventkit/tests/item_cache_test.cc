// The cache of parsed items between runs: whatever happened to the files or to the cache
// while no helper ran, a listing is what the files say.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// The number of rows (that `condition` holds for).
int rowCount(const fs::path& database, const std::string& condition = "1") {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    sqlite3_exec(
        db, ("SELECT count(*) FROM items WHERE " + condition).c_str(),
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
  // A one-hour event "New" at the window's start, in `calendar`.
  json createRequest(const std::string& calendar) const {
    return json{{"id", 2},
                {"method", "createEvent"},
                {"params",
                 {{"calendarId", calendar}, {"title", "New"}, {"isAllDay", false},
                  {"startISO", isoUtc(start_)}, {"endISO", isoUtc(start_ + hours(1))},
                  {"timeZone", "UTC"}}}};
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
    auto created = run.call(createRequest("home/work"));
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
    if (entry.path().extension() == ".sqlite") databases.push_back(entry.path());
  ASSERT_EQ(databases.size(), 1u);
  EXPECT_EQ(rowCount(databases.front()), 1);
}


// The mode bits of a file, or -1 when it does not exist.
int modeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Holds a lock on a database as another program would, until it goes.
class ForeignLock {
 public:
  ForeignLock(const fs::path& database, const std::string& sql) {
    EXPECT_EQ(sqlite3_open(database.c_str(), &db_), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
  }
  ~ForeignLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(ItemCache, ManyCalendarsUnderALowDescriptorLimitAreListedWhole) {
  // Far more calendars than the helper may hold descriptors: none may be taken as empty,
  // and none of their files as unreadable.
  std::vector<std::string> calendars, expected;
  for (int i = 0; i < 300; ++i) {
    const std::string calendar = "many/c" + std::to_string(1000 + i);
    writeStoreFile(calendar + "/one.ics", itemText(calendar, "Title", start_));
    calendars.push_back(calendar);
    expected.push_back(calendar + ": Title");
  }
  std::sort(expected.begin(), expected.end());
  waitUntilSettled();
  // The child inherits the limit; the test's own is put back at once.
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  for (const char* cache : {"none yet", "every row"}) {
    SCOPED_TRACE(cache);
    struct rlimit low = own;
    low.rlim_cur = std::min<rlim_t>(64, own.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    HelperProcess run(EVENTKIT_EXE, environment());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    for (int listing = 0; listing < 2; ++listing) EXPECT_EQ(titlesIn(run.call(listRequest(calendars))), expected);
    run.closeInput();
    EXPECT_EQ(run.wait(), 0) << run.stderrText();
    EXPECT_EQ(run.stderrText(), "");
  }
  EXPECT_EQ(rowCount(database()), 300);
}

TEST_F(ItemCache, ItAndTheFilesTheHelperMakesArePrivateWhateverTheUmask) {
  // A directory an earlier helper made for everyone to read is made private too.
  const fs::path directory = fs::path(cacheHome.path()) / "quillbeam";
  ASSERT_TRUE(fs::create_directory(directory));
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  TempDir fresh;
  const fs::path newRoot = fs::path(fresh.path()) / "calendars";
  writeItem("one", "Title one");
  waitUntilSettled();
  const mode_t umask = ::umask(0);  // inherited by the child
  HelperProcess run(EVENTKIT_EXE, environment());
  HelperProcess other(EVENTKIT_EXE, {{"QUILLBEAM_CALENDAR_STORE", newRoot.string()},
                                     {"TZ", "UTC"},
                                     {"XDG_CACHE_HOME", cacheHome.path()}});
  ::umask(umask);
  EXPECT_EQ(titlesIn(run.call(listRequest())), std::vector<std::string>{"one: Title one"});
  // A new store: its directories, and an item created in it.
  auto granted = other.call(json{{"id", 1}, {"method", "requestAccess"}});
  ASSERT_EQ(granted["result"]["status"], "fullAccess") << granted.dump();
  auto created = other.call(createRequest("local/calendar"));
  ASSERT_TRUE(created.contains("result")) << created.dump();
  EXPECT_EQ(titlesIn(other.call(listRequest({"local/calendar"}))).size(), 1u);

  EXPECT_EQ(modeOf(directory), 0700);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
  // Each helper's database, and the journal files each keeps while it runs.
  EXPECT_GE(files.size(), 6u);
  for (const auto& file : files) EXPECT_EQ(modeOf(file), 0600) << file;
  for (const char* made : {"", "/local", "/local/calendar"})
    EXPECT_EQ(modeOf(newRoot.string() + made), 0700) << made;
  const std::string item = created["result"]["externalIdentifier"].get<std::string>();
  EXPECT_EQ(modeOf(newRoot / "local" / "calendar" / (item + ".ics")), 0600);
  // An item that exists keeps its mode when it is changed.
  ASSERT_EQ(::chmod(itemPath("one").c_str(), 0644), 0);
  auto changed = run.call(json{{"id", 3},
                               {"method", "updateEvent"},
                               {"params",
                                {{"calendarItemIdentifier", "home/work/one"}, {"title", "Changed"},
                                 {"isAllDay", false}, {"startISO", isoUtc(start_)},
                                 {"endISO", isoUtc(start_ + hours(1))}, {"timeZone", "UTC"}}}});
  ASSERT_TRUE(changed.contains("result")) << changed.dump();
  EXPECT_EQ(modeOf(itemPath("one")), 0644);
}

TEST_F(ItemCache, AnotherProgramHoldingItNeverHoldsUpAnAnswer) {
  for (const char* name : {"one", "two", "three"}) writeItem(name, std::string("Title ") + name);
  waitUntilSettled();
  ASSERT_EQ(listFromFreshHelper().size(), 3u);
  const std::pair<const char*, const char*> locks[] = {
      {"a write transaction", "BEGIN IMMEDIATE; DELETE FROM meta WHERE key = 'nothing'"},
      {"the whole database", "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM meta WHERE key = 'nothing'"},
  };
  // A helper that waited for the lock would take two seconds for each attempt (four before
  // a fresh helper's first answer, one before each answer after a change); one that answers
  // from the files takes a fraction of these deadlines, even under a sanitizer.
  constexpr auto firstDeadline = 5s;
  constexpr int changes = 3;
  constexpr auto changesDeadline = 5s;
  int round = 0;
  for (const auto& [what, sql] : locks) {
    SCOPED_TRACE(what);
    ++round;
    // Changed files: a fresh helper parses them and has rows to write.
    writeItem("one", "Changed " + std::to_string(round));
    writeItem("two", "Title two");
    ForeignLock lock(database(), sql);
    HelperProcess run(EVENTKIT_EXE, environment());
    const std::vector<std::string> first = {"one: Changed " + std::to_string(round), "three: Title three",
                                            "two: Title two"};
    run.send(listRequest());
    auto listed = run.readJson(firstDeadline);
    ASSERT_TRUE(listed) << "no answer while the cache is held";
    EXPECT_EQ(titlesIn(*listed), first);
    // A running helper whose files change: its write of the rows waits, the answers do not.
    const auto until = steady_clock::now() + changesDeadline;
    for (int change = 0; change < changes; ++change) {
      writeItem("two", "Again " + std::to_string(change));
      run.send(listRequest());
      listed = run.readJson(duration_cast<milliseconds>(until - steady_clock::now()));
      ASSERT_TRUE(listed) << "no answer after a change while the cache is held";
      EXPECT_EQ(titlesIn(*listed), (std::vector<std::string>{first[0], "three: Title three",
                                                            "two: Again " + std::to_string(change)}));
    }
    run.closeInput();
    EXPECT_EQ(run.wait(), 0) << run.stderrText();
  }
  // Once free, it is used again.
  EXPECT_EQ(listFromFreshHelper().size(), 3u);
}

// Every place `from` occurs in the file, overwritten with `to` (of the same length).
int replaceBytes(const fs::path& file, const std::string& from, const std::string& to) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  int replaced = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    stream.clear();
    stream.seekp(static_cast<std::streamoff>(at));
    stream.write(to.data(), static_cast<std::streamsize>(to.size()));
    ++replaced;
  }
  return replaced;
}

TEST_F(ItemCache, ADamagedRowOrIndexIsNeverServed) {
  writeItem("board", "Board meeting");
  writeItem("other", "Other");
  waitUntilSettled();
  const std::vector<std::string> listing = {"board: Board meeting", "other: Other"};
  ASSERT_EQ(listFromFreshHelper(), listing);
  // Two bytes of the row's item, changed behind SQLite's back: its pages hold no checksum.
  ASSERT_GT(replaceBytes(database(), "Board meeting", "Board meetinX"), 0);
  EXPECT_EQ(listFromFreshHelper(), listing);
  // The row was made again from the file.
  EXPECT_EQ(rowCount(database(), "instr(item, 'Board meeting') > 0"), 1);
  EXPECT_EQ(listFromFreshHelper(), listing);

  // One byte of the packed index changed, at each of its last places (the last row's stamp,
  // reach and whether it holds an item).
  auto packed = [&] {
    std::string bytes;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT packed FROM row_index", -1, &select, nullptr);
    if (select && sqlite3_step(select) == SQLITE_ROW)
      bytes.assign(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(select, 0)));
    sqlite3_finalize(select);
    sqlite3_close(db);
    return bytes;
  };
  const std::string index = packed();
  ASSERT_GT(index.size(), 24u);
  for (size_t back = 1; back <= 24; ++back) {
    SCOPED_TRACE(back);
    std::string damaged = index;
    damaged[damaged.size() - back] = static_cast<char>(damaged[damaged.size() - back] ^ 1);
    std::string hex;
    for (unsigned char byte : damaged) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", byte);
      hex += digits;
    }
    runSql(database(), "UPDATE row_index SET packed = x'" + hex + "'");
    EXPECT_EQ(listFromFreshHelper(), listing);
    EXPECT_EQ(packed(), index) << "the index was not made again";
  }
}

TEST_F(ItemCache, TheDatabasesOfStoresThatAreGoneAreRemoved) {
  writeItem("one", "Title one");
  waitUntilSettled();
  TempDir elsewhere;
  const fs::path otherRoot = fs::path(elsewhere.path()) / "calendars";
  fs::create_directories(otherRoot / "home" / "work");
  fs::copy_file(itemPath("one"), otherRoot / "home" / "work" / "one.ics");
  fs::copy_file(fs::path(root.path()) / "access", otherRoot / "access");
  auto otherEnvironment = environment();
  otherEnvironment["QUILLBEAM_CALENDAR_STORE"] = otherRoot.string();
  ASSERT_EQ(listFromFreshHelper(otherEnvironment), std::vector<std::string>{"one: Title one"});
  ASSERT_EQ(listFromFreshHelper(), std::vector<std::string>{"one: Title one"});
  auto databases = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(cacheHome.path()) / "quillbeam"))
      if (entry.path().extension() == ".sqlite") names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> both = databases();
  ASSERT_EQ(both.size(), 2u);
  // Both stores still exist: nothing goes.
  ASSERT_EQ(listFromFreshHelper(), std::vector<std::string>{"one: Title one"});
  EXPECT_EQ(databases(), both);
  fs::remove_all(otherRoot);
  ASSERT_EQ(listFromFreshHelper(), std::vector<std::string>{"one: Title one"});
  const std::set<std::string> left = databases();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(both.count(*left.begin()));
  EXPECT_EQ(rowCount(database()), 1);
  // Nothing else of the gone store is left either.
  for (const auto& entry : fs::directory_iterator(fs::path(cacheHome.path()) / "quillbeam"))
    EXPECT_EQ(entry.path().filename().string().rfind(*left.begin(), 0), 0u) << entry.path();
}

TEST_F(ItemCache, ALongCountedSeriesCostsNothingBeforeItsWindow) {
  // Stepped to its end, this series would take hours; its reach is bounded without it.
  writeStoreFile("home/work/long.ics",
                 "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\n"
                 "UID:long\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20300101T000000Z\r\n"
                 "DURATION:PT1S\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\nSUMMARY:Long\r\n"
                 "END:VEVENT\r\nEND:VCALENDAR\r\n");
  writeItem("one", "Title one");
  waitUntilSettled();
  for (int run = 0; run < 2; ++run) {  // parsed, then from its row
    SCOPED_TRACE(run);
    EXPECT_EQ(listFromFreshHelper(), std::vector<std::string>{"one: Title one"});
  }
  EXPECT_EQ(rowCount(database()), 2);
}
TEST_F(ItemCache, AHelperAskedOnlyForStatusNeverOpensIt) {
  writeItem("one", "Title one");
  HelperProcess run(EVENTKIT_EXE, environment());
  ASSERT_TRUE(run.call(json{{"id", 1}, {"method", "status"}}).contains("result"));
  run.closeInput();
  EXPECT_EQ(run.wait(), 0) << run.stderrText();
  EXPECT_FALSE(fs::exists(fs::path(cacheHome.path()) / "quillbeam"));
}

}  // namespace
}  // namespace eventkit::testing
