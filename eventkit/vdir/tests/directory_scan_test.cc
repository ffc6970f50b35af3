// The scan of calendar directories: every item file, in file-name order, with its stamp, however
// the directories split into the threads' turns.
#include "directory_scan.h"

#include "helper_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace eventkit::vdir::testing {
namespace {

namespace fs = std::filesystem;

class DirectoryScanTest : public ::testing::Test {
 protected:
  eventkit::testing::TempDir temp;
  const fs::path base{temp.path()};
};

TEST_F(DirectoryScanTest, EveryItemFileOfEveryDirectoryInFileNameOrder) {
  // Counts around the size of one thread's turn (128), and directories to spare.
  struct Case {
    std::string name;
    int files;
  };
  const std::vector<Case> cases = {{"empty", 0}, {"one", 1},       {"turn", 128},
                                   {"turn-and-one", 129}, {"many", 1000}, {"missing", -1}};
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> expected;
  for (const auto& c : cases) {
    const fs::path dir = base / c.name;
    paths.push_back(dir.string());
    expected.emplace_back();
    if (c.files < 0) continue;
    fs::create_directories(dir);
    std::set<std::string> fileNames;
    for (int i = 0; i < c.files; ++i) {
      // Names whose order changes once ".ics" is added: "a-b.ics" sorts before "a.ics".
      const std::string name = (i % 3 == 0 ? "a" : i % 3 == 1 ? "a-b" : "a.b") + std::to_string(i * 7919 % 1009);
      std::ofstream(dir / (name + ".ics")) << name;
      fileNames.insert(name + ".ics");
    }
    for (const auto& fileName : fileNames) expected.back().push_back(fileName.substr(0, fileName.size() - 4));
    if (c.files > 0) {
      // Passed over: a directory named like an item, a dangling link, a file of another kind
      // and a dot file. A link to an item file counts, with the stamp of its target.
      fs::create_directories(dir / "folder.ics");
      fs::create_symlink(dir / "nowhere.ics", dir / "dangling.ics");
      std::ofstream(dir / "notes.txt") << "x";
      std::ofstream(dir / ".hidden.ics") << "x";
      fs::create_symlink(dir / (expected.back().front() + ".ics"), dir / "zz-link.ics");
      expected.back().push_back("zz-link");
    }
  }

  const std::vector<ItemFiles> scanned = DirectoryScanner().scan(paths);
  ASSERT_EQ(scanned.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> names;
    for (const auto& [name, stamp] : scanned[i].items) {
      names.push_back(name);
      EXPECT_EQ(stamp, stampOf((fs::path(paths[i]) / (name + ".ics")).string())) << name;
    }
    EXPECT_EQ(names, expected[i]);
  }
}

TEST_F(DirectoryScanTest, DotFilesOfUnfinishedWritesAreReportedAsTemporaries) {
  const fs::path dir = base / "calendar";
  fs::create_directories(dir);
  std::ofstream(dir / "item.ics") << "x";
  std::ofstream(dir / ".item.ics.tmp-1234") << "x";
  const std::vector<ItemFiles> scanned = DirectoryScanner().scan({dir.string()});
  ASSERT_EQ(scanned.size(), 1u);
  ASSERT_EQ(scanned[0].items.size(), 1u);
  EXPECT_EQ(scanned[0].items[0].first, "item");
  EXPECT_EQ(scanned[0].temporaries, std::vector<std::string>{".item.ics.tmp-1234"});
}

}  // namespace
}  // namespace eventkit::vdir::testing
