// A temporary store root for contract tests, with helpers to write items and read instants.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <date/date.h>

#include "store.h"
#include "vdir/memory_file_system.h"
#include "vdir/store_root.h"
#include "vdir/vdir_store.h"

namespace eventkit::vdir::testing {

inline Instant at(const std::string& iso) {
  int year = 0;
  unsigned month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  EXPECT_EQ(std::sscanf(iso.c_str(), "%d-%u-%uT%d:%d:%dZ", &year, &month, &day, &hour, &minute,
                        &second), 6)
      << iso;
  date::sys_seconds time = date::sys_days{date::year{year} / date::month{month} / date::day{day}} +
                           std::chrono::hours{hour} + std::chrono::minutes{minute} +
                           std::chrono::seconds{second};
  return std::chrono::time_point_cast<std::chrono::milliseconds>(time);
}

// Fractions of a second are floored away, so instants compared through this text may differ by
// less than a second.
inline std::string iso(Instant time) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(time));
}

// A file that cannot be opened yields an empty string, the same as an empty file.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces existing contents; the temporary stream closes at the end of its statement, so the text
// is written out before the function returns.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One VCALENDAR around the given VEVENT lines (each VEVENT given as its property lines).
inline std::string calendarText(const std::vector<std::string>& events) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
  // Each event's text must end with CRLF, because END:VEVENT is appended directly.
  for (const auto& event : events) text += "BEGIN:VEVENT\r\n" + event + "END:VEVENT\r\n";
  return text + "END:VCALENDAR\r\n";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setZone("America/New_York");
    // mkdtemp fills in the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/vdir-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ::setenv("QUILLBEAM_CALENDAR_STORE", root.c_str(), 1);
    // The store keeps its cache of parsed items here, never in the cache of whoever runs
    // the tests.
    char cachePattern[] = "/tmp/vdir-test-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(cachePattern), nullptr);
    cacheHome = cachePattern;
    ::setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    writeFile(root / "access", "fullAccess\n");
    std::filesystem::create_directories(root / "acct" / "work");
  }
  void TearDown() override {
    // The store goes before the directories it works in.
    store.reset();
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(cacheHome);
  }

  static void setZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

  CalendarStore& open() {
    if (!store) store = makeStore();
    return *store;
  }
  // From now on the store's tree is held in memory instead of on disk: the store open()
  // opens, and the files writeItem writes, are there. Called before either is used.
  void holdInMemory() {
    memory = std::make_unique<MemoryFileSystem>();
    writeStoreFile(root / "access", "fullAccess\n");
    memory->makeDirectories((root / "acct" / "work").string());
  }

  // The helper's own store on the real file system, or one on the memory; either at the
  // root the environment names.
  std::unique_ptr<CalendarStore> makeStore() {
    if (memory) return std::make_unique<VdirStore>(storeRootFromEnvironment(), *memory);
    return openDefaultStore();
  }

  // Writes a file of the store's tree, as another program would.
  void writeStoreFile(const std::filesystem::path& path, const std::string& text) {
    if (!memory) return writeFile(path, text);
    memory->makeDirectories(path.parent_path().string());
    memory->writeFile(path.string(), text);
  }
  std::string readStoreFile(const std::filesystem::path& path) {
    if (!memory) return readFile(path);
    return memory->readFile(path.string()).value_or("");
  }
  bool storeFileExists(const std::filesystem::path& path) {
    return memory ? memory->exists(path.string()) : std::filesystem::exists(path);
  }
  void removeStoreFile(const std::filesystem::path& path) {
    if (!memory) return static_cast<void>(std::filesystem::remove(path));
    memory->removeFile(path.string(), {});
  }

  // Writes <root>/acct/work/<name>.ics holding the given VEVENTs.
  void writeItem(const std::string& name, const std::vector<std::string>& events,
                 const std::string& calendar = "acct/work") {
    writeStoreFile(root / calendar / (name + ".ics"), calendarText(events));
  }

  Calendar calendar(const std::string& id = "acct/work") {
    auto found = open().calendarWithIdentifier(id);
    EXPECT_TRUE(found) << id;
    return found.value_or(Calendar{});
  }

  std::vector<Event> query(const std::string& from, const std::string& to,
                           const std::string& calendarId = "acct/work") {
    return open().eventsMatching(at(from), at(to), {calendar(calendarId)});
  }

  std::filesystem::path root;
  std::filesystem::path cacheHome;
  std::unique_ptr<CalendarStore> store;
  std::unique_ptr<MemoryFileSystem> memory;  // see holdInMemory
};

enum class FileSystemKind { real, memory };

// For a test suite run on both file systems: "real" and "memory".
inline std::string nameOf(const ::testing::TestParamInfo<FileSystemKind>& info) {
  return info.param == FileSystemKind::real ? "real" : "memory";
}

// The tests of `Fixture` (a StoreTest) on the real file system and on one held in memory;
// instantiate them with BOTH_FILE_SYSTEMS.
template <class Fixture>
class OnBothFileSystems : public Fixture, public ::testing::WithParamInterface<FileSystemKind> {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->GetParam() == FileSystemKind::memory) this->holdInMemory();
  }
};

#define BOTH_FILE_SYSTEMS(suite)                                                                \
  INSTANTIATE_TEST_SUITE_P(BothSystems, suite,                                                  \
                           ::testing::Values(FileSystemKind::real, FileSystemKind::memory), nameOf)

}  // namespace eventkit::vdir::testing
