// What the store relies on from a file system, held by the real one and the in-memory one
// alike: the same calls on either give the same answers.
#include "file_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper_process.h"
#include "memory_file_system.h"
#include "store.h"

namespace eventkit::vdir::testing {
namespace {

// Each test body runs once per value, and the value decides which implementation files() hands
// out.
enum class Kind { real, memory };

// Exactly one of real_ and memory_ is set for the life of a test, and files() chooses by that.
// Test bodies build every path from base and go through files(), so they hold nothing specific to
// either system.
class FileSystemTest : public ::testing::TestWithParam<Kind> {
 protected:
  FileSystemTest() {
    if (GetParam() == Kind::memory) {
      memory_ = std::make_unique<MemoryFileSystem>();
      base = "/store";
    } else {
      real_ = std::make_unique<eventkit::testing::TempDir>();
      // One level below the temporary directory, so that base does not exist yet and
      // makeDirectories has to create it along with acct and work.
      base = real_->path() + "/store";
    }
    files().makeDirectories(base + "/acct/work");
  }

  // The in-memory system belongs to one test. The real one is reached through instance(), so there
  // it is the test's own temporary directory that keeps its files apart.
  FileSystem& files() {
    if (memory_) return *memory_;
    return PosixFileSystem::instance();
  }

  // Keeps the order of the scan without sorting, so that a comparison with the result also checks
  // the order. One directory is asked for, hence the single entry at index 0.
  std::vector<std::string> itemNames(const std::string& dir) {
    std::vector<std::string> names;
    const auto scanned = files().scanItemFiles({dir});
    for (const auto& [name, stamp] : scanned[0].items) names.push_back(name);
    return names;
  }

  std::string base;

 private:
  // A member rather than a local of the constructor, because base is a path inside this directory
  // for the whole test.
  std::unique_ptr<eventkit::testing::TempDir> real_;
  std::unique_ptr<MemoryFileSystem> memory_;
};

TEST_P(FileSystemTest, EachWriteIsANewVersionReadWithItsStamp) {
  const std::string path = base + "/acct/work/a.ics";
  EXPECT_FALSE(files().exists(path));
  EXPECT_FALSE(files().readFile(path));
  EXPECT_FALSE(files().readVersion(path));
  EXPECT_FALSE(files().stampOf(path));

  // Of one size: the stamps must tell the versions apart by more than their sizes.
  std::vector<FileStamp> stamps;
  for (const std::string text : {"first!", "second", "third!"}) {
    // An empty check means there is nothing to ask: the write goes ahead.
    ASSERT_TRUE(files().replaceFile(path, text, {}));
    auto version = files().readVersion(path);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text, text);
    EXPECT_EQ(files().readFile(path), text);
    EXPECT_EQ(version->stamp.size, static_cast<off_t>(text.size()));
    EXPECT_EQ(files().stampOf(path), version->stamp);
    // Compared with every earlier stamp, not just the previous one: the third write must also
    // differ from the first.
    for (const auto& earlier : stamps) EXPECT_NE(version->stamp, earlier) << text;
    stamps.push_back(version->stamp);
  }
  EXPECT_EQ(files().readTrimmedFile(path), "third!");
  // A directory is no file to read.
  EXPECT_FALSE(files().readFile(base + "/acct"));
  EXPECT_FALSE(files().readVersion(base + "/acct"));
  EXPECT_FALSE(files().stampOf(base + "/acct"));
  // So a true answer from exists() does not mean that the path can be read as a file.
  EXPECT_TRUE(files().exists(base + "/acct"));
}

TEST_P(FileSystemTest, AChangeTheLastMomentCheckRefusesChangesNothing) {
  const std::string path = base + "/acct/work/a.ics";
  files().writeFile(path, "old");
  const FileStamp old = *files().stampOf(path);
  struct Case {
    const char* name;
    std::function<bool(const StillCurrent&)> change;
  };
  const std::vector<Case> cases = {
      {"replace", [&](const StillCurrent& check) { return files().replaceFile(path, "new", check); }},
      {"remove", [&](const StillCurrent& check) { return files().removeFile(path, check); }},
  };
  // The cases share one file, so "remove" finds "old" only because the refused "replace" left it
  // alone.
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    EXPECT_FALSE(c.change([&](const std::string& target) {
      asked.push_back(target);
      return false;
    })) << c.name;
    // The check is asked once, and about the target path itself rather than a temporary file.
    EXPECT_EQ(asked, std::vector<std::string>{path}) << c.name;
    EXPECT_EQ(files().readFile(path), "old") << c.name;
    EXPECT_EQ(files().stampOf(path), old) << c.name;
    // A refused replacement must not leave its half-done file behind either.
    EXPECT_TRUE(files().scanItemFiles({base + "/acct/work"})[0].temporaries.empty()) << c.name;
  }
  // The check sees the file as it is before the change.
  EXPECT_TRUE(files().replaceFile(path, "new", [&](const std::string& target) {
    // Were the new text already in place, the stamp would differ from old, the check would say no
    // and the replacement would fail.
    return files().stampOf(target) == old;
  }));
  EXPECT_EQ(files().readFile(path), "new");
  EXPECT_TRUE(files().removeFile(path, [&](const std::string& target) { return files().exists(target); }));
  EXPECT_FALSE(files().exists(path));
  // A file already gone counts as removed.
  EXPECT_TRUE(files().removeFile(path, {}));
}

TEST_P(FileSystemTest, FailuresThrowAndChangeNothing) {
  files().writeFile(base + "/acct/work/a.ics", "item");
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"write into a missing directory", [&] { files().writeFile(base + "/acct/none/b.ics", "x"); }},
      {"write over a directory", [&] { files().writeFile(base + "/acct/work", "x"); }},
      {"remove a directory", [&] { files().removeFile(base + "/acct/work", {}); }},
      {"directory under a file", [&] { files().makeDirectories(base + "/acct/work/a.ics/sub"); }},
  };
  for (const auto& [name, change] : cases) EXPECT_THROW(change(), StoreError) << name;
  // Looked at after all the cases, so a partial effect of any of them on the item or the
  // directories would show here.
  EXPECT_EQ(files().readFile(base + "/acct/work/a.ics"), "item");
  EXPECT_EQ(files().sortedSubdirectories(base + "/acct"), std::vector<std::string>{"work"});
  EXPECT_FALSE(files().exists(base + "/acct/none"));
}

TEST_P(FileSystemTest, ListingsInByteOrderPassingOverWhatIsNoItem) {
  files().makeDirectories(base + "/acct/work");  // already there: nothing happens
  for (const char* dir : {"b", "a", "a-b", ".hidden", "Z"}) files().makeDirectories(base + "/acct/" + dir);
  files().writeFile(base + "/acct/file", "not a directory");
  // Byte order puts "Z" (0x5A) before "a" (0x61). The dot directory and the plain file are left
  // out.
  EXPECT_EQ(files().sortedSubdirectories(base + "/acct"),
            (std::vector<std::string>{"Z", "a", "a-b", "b", "work"}));
  EXPECT_TRUE(files().sortedSubdirectories(base + "/missing").empty());

  const std::string work = base + "/acct/work";
  // "a-b.ics" comes before "a.ics": the order is that of whole file names.
  for (const char* name : {"a.ics", "a-b.ics", "b.ics", ".hidden.ics", "notes.txt", ".ics",
                           ".a.ics.tmp-1f", ".b.ics.tmp-zz"})
    files().writeFile(work + "/" + name, "x");
  files().makeDirectories(work + "/folder.ics");
  // The result has one entry per path asked for, in the same order, so a missing directory and an
  // empty one both keep their place with no items.
  const auto scanned = files().scanItemFiles({work, base + "/missing", base + "/acct/a"});
  ASSERT_EQ(scanned.size(), 3u);
  EXPECT_EQ(itemNames(work), (std::vector<std::string>{"a-b", "a", "b"}));
  for (const auto& [name, stamp] : scanned[0].items)
    EXPECT_EQ(stamp, files().stampOf(work + "/" + name + ".ics")) << name;
  // Of the two names with ".tmp-", only the one ending in hexadecimal digits is reported;
  // ".b.ics.tmp-zz" is in neither list.
  EXPECT_EQ(scanned[0].temporaries, std::vector<std::string>{".a.ics.tmp-1f"});
  EXPECT_TRUE(scanned[1].items.empty());
  EXPECT_TRUE(scanned[2].items.empty());
}

TEST_P(FileSystemTest, OnlyOldTemporariesAreRemoved) {
  const std::string work = base + "/acct/work";
  files().writeFile(work + "/.a.ics.tmp-1", "unfinished");
  files().makeDirectories(work + "/.b.ics.tmp-2");
  // The third name was never created: a name that is already gone must not stop the others from
  // being handled.
  const std::vector<std::string> names{".a.ics.tmp-1", ".b.ics.tmp-2", ".c.ics.tmp-3"};
  // The file was written a moment ago, so an age limit of one hour keeps it.
  files().removeTemporariesOlderThan(work, names, std::chrono::hours{1});
  EXPECT_TRUE(files().exists(work + "/.a.ics.tmp-1"));
  // Every file is older than an hour ago; a directory is never removed.
  files().removeTemporariesOlderThan(work, names, -std::chrono::hours{1});
  EXPECT_FALSE(files().exists(work + "/.a.ics.tmp-1"));
  EXPECT_TRUE(files().exists(work + "/.b.ics.tmp-2"));
}

std::string kindName(const ::testing::TestParamInfo<Kind>& kind) {
  return kind.param == Kind::real ? "real" : "memory";
}

// A further Kind needs a value here and a name of its own in kindName, which calls everything but
// real "memory"; test names within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(BothSystems, FileSystemTest, ::testing::Values(Kind::real, Kind::memory), kindName);

}  // namespace
}  // namespace eventkit::vdir::testing
