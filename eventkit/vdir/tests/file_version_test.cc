// Item files read ahead of their parse: each index gets exactly its own file's version, with
// the stamp of the file its text came from, however far the reading thread runs ahead.
#include "file_version.h"

#include "helper_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace eventkit::vdir::testing {
namespace {

namespace fs = std::filesystem;

class VersionReaderTest : public ::testing::Test {
 protected:
  // `count` paths: mostly files whose text names their index, with a missing file, a
  // directory and a link to the first file among them.
  static std::vector<std::string> makeFiles(const fs::path& dir, int count) {
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      const fs::path path = dir / (std::to_string(i) + ".ics");
      if (i % 97 == 5) {  // missing
      } else if (i % 97 == 6) {
        fs::create_directories(path);
      } else if (i % 97 == 7) {
        fs::create_symlink(dir / "0.ics", path);
      } else {
        std::ofstream(path) << "file " << i << std::string(static_cast<size_t>(i % 7) * 100, 'x');
      }
      paths.push_back(path.string());
    }
    return paths;
  }

  eventkit::testing::TempDir temp;
  const fs::path base{temp.path()};
};

TEST_F(VersionReaderTest, EachIndexGetsItsOwnFile) {
  // Around the length read without a thread (8), around the distance the thread may run
  // ahead (256), and past it several times over.
  for (int count : {0, 1, 8, 9, 255, 256, 257, 1000}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> paths = makeFiles(base / std::to_string(count), count);
    VersionReader reader(paths);
    for (int i = 0; i < count; ++i) {
      std::optional<FileVersion> version = reader.take(static_cast<size_t>(i));
      std::optional<FileVersion> direct = readVersion(paths[static_cast<size_t>(i)]);
      ASSERT_EQ(version.has_value(), direct.has_value()) << paths[static_cast<size_t>(i)];
      if (i % 97 == 5 || i % 97 == 6) {
        EXPECT_FALSE(version) << paths[static_cast<size_t>(i)];
        continue;
      }
      ASSERT_TRUE(version) << paths[static_cast<size_t>(i)];
      const int named = i % 97 == 7 ? 0 : i;
      EXPECT_EQ(version->text, "file " + std::to_string(named) +
                                   std::string(static_cast<size_t>(named % 7) * 100, 'x'));
      EXPECT_EQ(version->stamp, stampOf(paths[static_cast<size_t>(i)]));
    }
  }
}

TEST_F(VersionReaderTest, EndsWhenTheRestIsNeverTaken) {
  // A parse that stops early (an exception, say) must not leave the reader waiting to be
  // allowed further: destroying it ends its thread.
  const std::vector<std::string> paths = makeFiles(base, 1000);
  for (size_t taken : {0u, 1u, 300u}) {
    SCOPED_TRACE(taken);
    auto reader = std::make_unique<VersionReader>(paths);
    for (size_t i = 0; i < taken; ++i) ASSERT_EQ(reader->take(i).has_value(), i % 97 != 5 && i % 97 != 6);
    auto destroyed = std::async(std::launch::async, [&] { reader.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the reader's thread did not end";
  }
}

}  // namespace
}  // namespace eventkit::vdir::testing
