// Access, calendars and their metadata, the default calendar, and identifiers from requests.
#include "store_fixture.h"

#include <condition_variable>
#include <mutex>

namespace eventkit::vdir::testing {
namespace {

// Checks what the store reads from the small files of its tree, namely the access status, calendar
// properties and the default calendar, and how it treats identifiers that do not plainly name an
// item. The tests write those files through the fixture, then ask the store that open() makes on
// first use. A request for access completes on another thread, so requestAccess() blocks until the
// completion has run and then destroys the store; the next open() makes a new one that knows just
// what was written down. Tests of such requests run on disk and in memory, the others on disk.
class StoreMetadata : public StoreTest {
 protected:
  // Runs a request for access and waits for its completion.
  std::pair<bool, std::optional<std::string>> requestAccess() {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<bool, std::optional<std::string>>> result;
    int calls = 0;
    // The completion runs on another thread and holds these locals by reference, so they must
    // outlive that thread; hence the wait and the reset before the function returns.
    open().requestFullAccess([&](bool granted, std::optional<std::string> error) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      result.emplace(granted, error);
      done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return result.has_value(); }));
    // Released before the store goes: a completion still waiting for this mutex would otherwise
    // keep the join below from ending.
    lock.unlock();
    store.reset();  // joins the completion thread
    EXPECT_EQ(calls, 1);
    return result.value_or(std::make_pair(false, std::optional<std::string>("no completion")));
  }
};

TEST_F(StoreMetadata, AccessStatusComesFromTheAccessFile) {
  // A missing file means undetermined, but an empty or unknown word means denied. The match is
  // case-sensitive, so "FullAccess" is denied, while a trailing newline is ignored.
  const std::vector<std::pair<std::optional<std::string>, AccessStatus>> cases = {
      {std::nullopt, AccessStatus::notDetermined},
      {"notDetermined", AccessStatus::notDetermined},
      {"restricted\n", AccessStatus::restricted},
      {"  denied  ", AccessStatus::denied},
      {"fullAccess\n", AccessStatus::fullAccess},
      {"writeOnly", AccessStatus::writeOnly},
      {"FullAccess", AccessStatus::denied},
      {"", AccessStatus::denied},
  };
  for (const auto& [contents, expected] : cases) {
    // The same store answers in each round, so the status has to follow the file rather than a
    // value kept from the first read.
    std::filesystem::remove_all(root / "access");
    if (contents) writeFile(root / "access", *contents);
    EXPECT_EQ(open().authorizationStatus(), expected) << contents.value_or("(absent)");
  }
  std::filesystem::remove_all(root / "access");
  std::filesystem::create_directories(root / "access");  // unreadable as a file
  EXPECT_EQ(open().authorizationStatus(), AccessStatus::denied);
}

// Requests for access, whose work runs on a thread of its own, on either file system.
using AccessRequest = OnBothFileSystems<StoreMetadata>;
BOTH_FILE_SYSTEMS(AccessRequest);

TEST_P(AccessRequest, RequestOnNewRootCreatesDefaultLocalCalendar) {
  // The root moves to a directory that does not exist yet. The variable has to be set before the
  // first open(), since the store takes its root from the environment when it is made.
  root = root / "fresh" / "calendars";
  ::setenv("QUILLBEAM_CALENDAR_STORE", root.c_str(), 1);
  EXPECT_EQ(open().authorizationStatus(), AccessStatus::notDetermined);
  auto [granted, error] = requestAccess();
  EXPECT_TRUE(granted);
  EXPECT_FALSE(error);
  root = root.parent_path().parent_path();  // TearDown removes the whole temporary tree

  // requestAccess() destroyed the first store, so this one learns of the grant and the new
  // calendar from the tree. The environment still names the nested root, although the member root
  // is back at the top.
  auto& opened = open();
  EXPECT_EQ(opened.authorizationStatus(), AccessStatus::fullAccess);
  auto calendars = opened.calendars();
  ASSERT_EQ(calendars.size(), 1u);
  EXPECT_TRUE(calendars[0].allowsContentModifications);
  ASSERT_TRUE(calendars[0].source);
  EXPECT_EQ(calendars[0].source->sourceType, 0);
  auto defaultCalendar = opened.defaultCalendarForNewEvents();
  ASSERT_TRUE(defaultCalendar);
  EXPECT_EQ(defaultCalendar->calendarIdentifier, calendars[0].calendarIdentifier);
}

TEST_P(AccessRequest, RequestRecordsOnlyUndeterminedStatus) {
  // notDetermined with an existing account: fullAccess, and no calendar is added.
  removeStoreFile(root / "access");
  auto [granted, error] = requestAccess();
  EXPECT_TRUE(granted);
  EXPECT_EQ(open().authorizationStatus(), AccessStatus::fullAccess);
  EXPECT_EQ(open().calendars().size(), 1u);
  EXPECT_FALSE(storeFileExists(root / "default-calendar"));

  // A status already recorded, even an unknown word, counts as an answer: the request is refused
  // and the file keeps its exact text.
  for (const char* status : {"denied", "restricted", "writeOnly", "bogus"}) {
    writeStoreFile(root / "access", status);
    auto [deniedGranted, deniedError] = requestAccess();
    EXPECT_FALSE(deniedGranted) << status;
    EXPECT_EQ(readStoreFile(root / "access"), status);
  }
}

TEST_F(StoreMetadata, CalendarsCarryTitleColourSourceAndWritability) {
  std::filesystem::remove_all(root / "acct");
  writeFile(root / "b-remote" / "type", "calDAV\n");
  writeFile(root / "b-remote" / "displayname", "  Work server \n");
  writeFile(root / "b-remote" / "team" / "displayname", "Team\n");
  writeFile(root / "b-remote" / "team" / "color", "#FF8000\n");
  writeFile(root / "b-remote" / "archive" / "read-only", "");
  writeFile(root / "b-remote" / "archive" / "color", "#00ff0080");
  writeFile(root / "a-feeds" / "type", "subscribed");
  writeFile(root / "a-feeds" / "holidays" / "color", "red");
  writeFile(root / "c-odd" / "type", "carrier-pigeon");
  std::filesystem::create_directories(root / "c-odd" / "misc");
  std::filesystem::create_directories(root / ".hidden" / "cal");
  writeFile(root / "default-calendar", " b-remote/team\n");

  auto& opened = open();
  auto calendars = opened.calendars();
  std::vector<std::string> ids;
  for (const auto& calendar : calendars) ids.push_back(calendar.calendarIdentifier);
  // Sorted by identifier, not by the order of creation above, and without the account whose name
  // starts with a dot.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-feeds/holidays", "b-remote/archive", "b-remote/team", "c-odd/misc"}));
  ASSERT_EQ(calendars.size(), 4u);

  EXPECT_EQ(calendars[0].title, "holidays");
  EXPECT_FALSE(calendars[0].color);
  EXPECT_FALSE(calendars[0].allowsContentModifications);  // subscribed source
  EXPECT_EQ(calendars[0].source->sourceType, 4);
  EXPECT_EQ(calendars[0].source->title, "a-feeds");

  EXPECT_FALSE(calendars[1].allowsContentModifications);  // read-only file
  // The fourth pair of hex digits is the alpha: 80 is 128, so 128/255. Without it, as for Team
  // below, the list has three numbers.
  EXPECT_EQ(calendars[1].color, (std::vector<double>{0.0, 1.0, 0.0, 128 / 255.0}));

  EXPECT_EQ(calendars[2].title, "Team");
  EXPECT_EQ(calendars[2].color, (std::vector<double>{1.0, 128 / 255.0, 0.0}));
  EXPECT_TRUE(calendars[2].allowsContentModifications);
  EXPECT_EQ(calendars[2].source->title, "Work server");
  EXPECT_EQ(calendars[2].source->sourceType, 2);

  EXPECT_LT(calendars[3].source->sourceType, 0);
  EXPECT_GT(0, calendars[3].source->sourceType);

  ASSERT_TRUE(opened.defaultCalendarForNewEvents());
  EXPECT_EQ(opened.defaultCalendarForNewEvents()->calendarIdentifier, "b-remote/team");
  // The file now names a calendar that does not exist: there is then no default, and no other
  // calendar takes its place.
  writeFile(root / "default-calendar", "b-remote/gone");
  EXPECT_FALSE(opened.defaultCalendarForNewEvents());
  EXPECT_EQ(opened.calendarWithIdentifier("b-remote/team")->title, "Team");
}

TEST_F(StoreMetadata, HostileIdentifiersFindAndTouchNothing) {
  writeItem("good", {"UID:good\r\nDTSTART:20240801T100000Z\r\n"});
  // A calendar-like tree next to the root that no identifier may reach.
  const auto outside = root.parent_path() / (root.filename().string() + "-outside");
  writeFile(outside / "cal" / "victim.ics", calendarText({"UID:victim\r\nDTSTART:20240801T100000Z\r\n"}));
  const std::string victim = readFile(outside / "cal" / "victim.ics");
  const std::string escape = "../" + outside.filename().string();

  // Several of these would lead to the good item if they were normalised, such as
  // "acct/work/./good", yet they must be refused as written. The explicit length 15 keeps the NUL
  // inside the string; without it the constructor would stop there, and the second such string
  // would be the valid "acct/work/good".
  const std::vector<std::string> hostile = {
      "", "/", "..", "../", escape + "/cal", escape + "/cal/victim", outside.string() + "/cal/victim",
      "acct/work/../../" + escape + "/cal/victim", "acct/../acct/work/good", "acct/work/./good",
      "acct//work/good", "acct/work/good/", "/acct/work/good", std::string("acct/work/go\0od", 15),
      std::string("acct/work/good\0", 15), std::string(100000, 'a'), "acct/work/" + std::string(300, 'g'),
      "acct/./work", "acct/work/"};
  auto& opened = open();
  for (const auto& id : hostile) {
    SCOPED_TRACE(id.size() > 80 ? id.substr(0, 80) + "..." : id);
    EXPECT_FALSE(opened.calendarWithIdentifier(id));
    EXPECT_FALSE(opened.calendarItemWithIdentifier(id));
    EXPECT_TRUE(opened.calendarItemsWithExternalIdentifier(id).empty());

    Event event = opened.newEvent();
    event.calendarIdentifier = id;
    event.startDate = at("2024-08-01T10:00:00Z");
    event.endDate = at("2024-08-01T11:00:00Z");
    EXPECT_THROW(opened.saveEvent(event, Span::futureEvents, true), StoreError);
    if (id.empty()) continue;  // an empty item identifier is how a new event is saved
    event.calendarIdentifier = "acct/work";
    event.calendarItemIdentifier = id;
    EXPECT_THROW(opened.saveEvent(event, Span::futureEvents, true), StoreError);
    EXPECT_THROW(opened.removeEvent(event, Span::futureEvents, true), StoreError);
    // With commit false the removal must fail here too, not wait in the pending list for commit().
    EXPECT_THROW(opened.removeEvent(event, Span::thisEvent, false), StoreError);
  }
  EXPECT_NO_THROW(opened.commit());
  EXPECT_EQ(readFile(outside / "cal" / "victim.ics"), victim);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside / "cal"), {}), 1);
  EXPECT_TRUE(opened.calendarItemWithIdentifier("acct/work/good"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "acct" / "work"), {}), 1);
  // This tree lies beside the root, so TearDown would leave it behind.
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace eventkit::vdir::testing
