// What the helper does to the files of the store beyond their contents: modes, links,
// leftovers of killed writers, and the diagnostics it writes about them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper_fixture.h"

namespace eventkit::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

// A whole calendar with one event and CRLF line ends, as the iCalendar format asks. `uid` and
// `summary` go in unescaped, so pass plain text without commas, semicolons or line breaks.
std::string itemText(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260301T090000Z\r\nDTEND:20260301T100000Z\r\n"
         "SUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A file that cannot be opened gives an empty string and no error, so a search in the result then
// ends in npos and the check on it fails.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows links, so for a link this is the mode of its target. The mask drops the file type bits
// and keeps the permission, set-id and sticky bits. After a failed stat the zeroed struct makes
// the result 0, beside the failure already recorded.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class StoreFiles : public HelperFixture {
 protected:
  // Only the store is made here. Each test starts the helper itself, once its files are in place.
  void SetUp() override { makeStore("fullAccess"); }
  fs::path calendarDir() const { return fs::path(root.path()) / "home" / "work"; }

  // The request id is the bare item name, while the identifier carries the calendar path before
  // it. Start and end are the ones itemText writes, 09:00 to 10:00 UTC, so only the title changes.
  json retitle(const std::string& item, const std::string& title) {
    return json{{"id", item},
                {"method", "updateEvent"},
                {"params",
                 {{"calendarItemIdentifier", "home/work/" + item}, {"title", title},
                  {"isAllDay", false}, {"startISO", "2026-03-01T09:00:00Z"},
                  {"endISO", "2026-03-01T10:00:00Z"}, {"timeZone", "UTC"}}}};
  }
};

TEST_F(StoreFiles, AnUpdateKeepsTheFileModeAndWritesThroughALink) {
  writeStoreFile("home/work/private.ics", itemText("private", "Private"));
  fs::permissions(calendarDir() / "private.ics", fs::perms::owner_read | fs::perms::owner_write);
  // The linked item lives elsewhere, as a user who keeps one file in several places has it.
  TempDir elsewhere;
  const fs::path target = fs::path(elsewhere.path()) / "shared.ics";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is set and the helper reads it.
  std::ofstream(target) << itemText("shared", "Shared");
  // 0640 differs from the 0600 that a temporary file is created with, so the mode check at the end
  // passes only if the old mode is carried over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(target, calendarDir() / "shared.ics");

  auto& h = start();
  for (const char* item : {"private", "shared"}) {
    auto answer = h.call(retitle(item, std::string(item) + " v2"));
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
  }
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);

  EXPECT_NE(slurp(calendarDir() / "private.ics").find("SUMMARY:private v2"), std::string::npos);
  EXPECT_EQ(modeOf(calendarDir() / "private.ics"), 0600u);
  // An assertion that stops the test, because read_symlink throws when the path is no link.
  ASSERT_TRUE(fs::is_symlink(calendarDir() / "shared.ics"));
  EXPECT_EQ(fs::read_symlink(calendarDir() / "shared.ics"), target);
  EXPECT_NE(slurp(target).find("SUMMARY:shared v2"), std::string::npos) << slurp(target);
  EXPECT_EQ(modeOf(target), 0640u);
  // Nothing else is left beside either file.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), {}), 1);
  // The three are private.ics, the shared.ics link and displayname. A temporary left behind would
  // be a fourth.
  EXPECT_EQ(std::distance(fs::directory_iterator(calendarDir()), {}), 3);  // + displayname
}

TEST_F(StoreFiles, ScansRemoveOnlyStaleTemporariesOfTheStoresOwnWrites) {
  // Taken from the file clock, whose epoch may differ from that of system_clock, so that it can be
  // handed to last_write_time.
  const auto old = fs::file_time_type::clock::now() - minutes(2);
  // `stale` backdates the file, `removed` is what the scan should do with it. Only a name that
  // isTemporaryName accepts and an old time together lead to removal.
  struct Entry {
    std::string name;
    bool stale;
    bool removed;
  };
  // The first name has 16 hex digits, the most isTemporaryName takes, and the second has one, the
  // fewest. The later ones each break one rule: the suffix before the marker, the hex digits, at
  // least one digit, the leading dot, nothing after the digits.
  const Entry entries[] = {
      {".0b9e4c6a-1f.ics.tmp-1f2e3d4c5b6a7988", true, true},
      {".x.ics.tmp-0", true, true},
      {".0b9e4c6a-1f.ics.tmp-abcdef", false, false},  // a write that may be in progress
      {".notes.tmp-12", true, false},                  // not a temporary of an item
      {".x.ics.tmp-xyz", true, false},
      {".x.ics.tmp-", true, false},
      {"x.ics.tmp-12", true, false},
      {".x.ics.tmp-12.bak", true, false},
      {".x.ics", true, false},
  };
  for (const auto& entry : entries) {
    writeStoreFile("home/work/" + entry.name, "partial");
    // Set after the contents are written, since writing would bring the time up to date again.
    if (entry.stale) fs::last_write_time(calendarDir() / entry.name, old);
  }
  // Both its name and its age fit a stale temporary, so only its being a directory can keep it.
  fs::create_directory(calendarDir() / ".dir.ics.tmp-12");
  fs::last_write_time(calendarDir() / ".dir.ics.tmp-12", old);

  auto& h = start();
  // The files are checked right after this answer, with the helper still running, so the removals
  // must be done before it replies.
  EXPECT_EQ(h.call(json{{"id", 1}, {"method", "listCalendars"}})["result"].size(), 1u);
  for (const auto& entry : entries)
    EXPECT_EQ(fs::exists(calendarDir() / entry.name), !entry.removed) << entry.name;
  EXPECT_TRUE(fs::is_directory(calendarDir() / ".dir.ics.tmp-12"));
}

TEST_F(StoreFiles, EachDiagnosticLineIsWrittenAtOnce) {
  // With ".ics" the name has 204 bytes, under the usual limit of 255, and makes a diagnostic line
  // long enough to show up if it were written in pieces.
  const std::string longName(200, 'u');
  writeStoreFile("home/work/broken.ics", "BEGIN:VCALENDAR\r\nnot really\r\n");
  writeStoreFile("home/work/" + longName + ".ics", "garbage");
  // Built here and not through start(), because this test picks its own error channel.
  helper = std::make_unique<HelperProcess>(
      EVENTKIT_EXE,
      std::map<std::string, std::optional<std::string>>{{"QUILLBEAM_CALENDAR_STORE", root.path()},
                                                        {"TZ", "UTC"}},
      ErrorChannel::messages);
  auto& h = *helper;
  auto answer = h.call(json{{"id", 1}, {"method", "listEvents"},
                            {"params", {{"startISO", isoUtc(system_clock::now())},
                                        {"endISO", isoUtc(system_clock::now() + hours(24))},
                                        {"calendarIds", {"home/work"}}}}});
  // Unreadable items are skipped, so the answer is an empty list and not an error.
  EXPECT_EQ(answer["result"], json::array());
  EXPECT_EQ(h.call(json{{"id", 2}, {"method", "nothing"}})["error"]["code"], "unknown_method");
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);

  const auto writes = h.stderrWrites();
  for (const auto& write : writes) {
    // Needed beside the next check: for an empty string size() - 1 wraps round to npos, which is
    // also what find returns, so that check alone would pass.
    EXPECT_FALSE(write.empty());
    // The first newline must be the last character. "a\nb\n" fails, with its first newline at 1
    // and its last character at 3.
    EXPECT_EQ(write.find('\n'), write.size() - 1) << "not one whole line: " << write;
  }
  const std::string prefix = "[eventkit-helper] skipping unreadable " + root.path() + "/home/work/";
  std::vector<std::string> expected = {prefix + longName + ".ics\n", prefix + "broken.ics\n",
                                       "[eventkit-helper] unknown_method\n"};
  // Both lists are sorted because the order in which the files are reported is not part of the
  // test. Comparing whole lists also catches a line written twice.
  std::vector<std::string> sorted = writes;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace eventkit::testing
