// Access status answers, the full-access guard and access requests.
#include <gtest/gtest.h>

#include "helper_fixture.h"

namespace eventkit::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

using Access = HelperFixture;

// The helper's whole answer to a refused request. Callers compare for equality, so a field added
// beside "code", such as a message, would fail them.
json errorOf(const std::string& code, int id) {
  return json{{"id", id}, {"error", {{"code", code}}}};
}

TEST_F(Access, StatusNamesTheStoredStatus) {
  // An absent file and an unusable one differ: no file gives notDetermined, while an empty or
  // unknown word gives denied. Blanks and line ends around the word are dropped, but case counts,
  // so "FullAccess" is denied.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "notDetermined"}, {"notDetermined", "notDetermined"},
      {"restricted", "restricted"},    {"denied", "denied"},
      {"fullAccess", "fullAccess"},    {"writeOnly", "writeOnly"},
      {"  fullAccess \n", "fullAccess"}, {"FullAccess", "denied"},
      {"granted", "denied"},           {"", "denied"},
  };
  makeStore("");
  for (const auto& [stored, name] : cases) {
    // Each round starts without the file, so the nullopt case really finds none; remove() does not
    // throw when there is nothing to remove.
    std::filesystem::remove(std::filesystem::path(root.path()) / "access");
    if (stored) writeStoreFile("access", *stored);
    auto& h = start();
    EXPECT_EQ(h.call(json{{"id", 1}, {"method", "status"}}),
              (json{{"id", 1}, {"result", {{"status", name}}}}))
        << stored.value_or("(absent)");
    h.closeInput();
    EXPECT_EQ(h.wait(), 0);
  }
}

TEST_F(Access, EveryCalendarOperationNeedsFullAccess) {
  makeStore("writeOnly");
  auto& h = start();
  auto now = system_clock::now();
  auto iso = isoUtc;
  json window = {{"startISO", iso(now)}, {"endISO", iso(now + hours(24))},
                 {"calendarIds", {"home/work"}}};
  // One object serves three methods: createEvent goes by the calendar, updateEvent and deleteEvent
  // by the item.
  json event = {{"calendarId", "home/work"}, {"calendarItemIdentifier", "home/work/x"},
                {"startISO", iso(now)}, {"endISO", iso(now + hours(1))}};
  // The window is judged before access.
  json farBack = window;
  // Now 400 days back to tomorrow, 401 days in all. Access is missing here too, so the answer
  // shows which check comes first.
  farBack["startISO"] = iso(now - hours(24 * 400));
  // The stored status is writeOnly, and yet createEvent, which only writes, is refused like the
  // reads.
  const std::tuple<const char*, json, const char*> cases[] = {
      {"listCalendars", json::object(), "no_access"},
      {"listEvents", window, "no_access"},
      {"createEvent", event, "no_access"},
      {"updateEvent", event, "no_access"},
      {"deleteEvent", event, "no_access"},
      {"listEvents", farBack, "range_outside_window"},
  };
  int id = 0;
  for (const auto& [method, params, code] : cases) {
    ++id;
    EXPECT_EQ(h.call(json{{"id", id}, {"method", method}, {"params", params}}), errorOf(code, id))
        << method;
  }
  // Status needs no access, and the helper still serves after six refusals.
  EXPECT_EQ(h.call(json{{"id", 99}, {"method", "status"}})["result"]["status"], "writeOnly");
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
  // Read after the helper has exited, so the log is complete.
  std::string log = h.stderrText();
  EXPECT_NE(log.find("[eventkit-helper] no_access\n"), std::string::npos);
  EXPECT_NE(log.find("[eventkit-helper] range_outside_window\n"), std::string::npos);
}

TEST_F(Access, RequestOnANewStoreGrantsAccessAndMakesACalendar) {
  auto& h = start();  // the root does not exist yet
  // The id comes back as the string it was, and params that are no object do not spoil this
  // request.
  EXPECT_EQ(h.call(json{{"id", "r"}, {"method", "requestAccess"}, {"params", 5}}),
            (json{{"id", "r"}, {"result", {{"status", "fullAccess"}}}}));
  // Asked of the same process: the grant holds at once, without a restart.
  auto calendars = h.call(json{{"id", 2}, {"method", "listCalendars"}})["result"];
  ASSERT_EQ(calendars.size(), 1u);
  EXPECT_EQ(calendars[0]["isDefaultForNew"], true);
  EXPECT_EQ(calendars[0]["writable"], true);
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(h.stderrText(), "");
}

TEST_F(Access, ARequestJustBeforeEndOfInputIsAnsweredBeforeExit) {
  for (int round = 0; round < 3; ++round) {
    // A new store each time: the request has real work to do when input ends.
    helper = std::make_unique<HelperProcess>(
        EVENTKIT_EXE, std::map<std::string, std::optional<std::string>>{
                          {"QUILLBEAM_CALENDAR_STORE", root.path() + "/" + std::to_string(round)},
                          {"TZ", "UTC"}});
    auto& h = *helper;
    // The request has no newline at its end, and input closes before any answer is read.
    h.sendRaw("{\"id\":1,\"method\":\"requestAccess\"}");
    h.closeInput();
    EXPECT_EQ(h.readJson(), (json{{"id", 1}, {"result", {{"status", "fullAccess"}}}})) << round;
    EXPECT_FALSE(h.readLine());
    EXPECT_EQ(h.wait(), 0);
  }
}

TEST_F(Access, EveryOneOfVeryManyRequestsIsAnswered) {
  // More than one process can hold threads for at once.
  constexpr int kRequests = 40000;
  makeStore("fullAccess");
  auto& h = start();
  std::string burst;
  for (int i = 0; i < kRequests; ++i)
    burst += json{{"id", i}, {"method", "requestAccess"}}.dump() + "\n";
  // All requests are sent and input is closed before the first answer is read.
  h.sendRaw(burst);
  h.closeInput();
  std::vector<bool> answered(kRequests, false);
  for (int i = 0; i < kRequests; ++i) {
    // The 60 seconds are for each answer, not for the whole burst.
    auto answer = h.readJson(60s);
    ASSERT_TRUE(answer) << i << " answers, then none; " << h.stderrText();
    EXPECT_EQ((*answer)["result"], (json{{"status", "fullAccess"}}));
    const int id = answer->value("id", -1);
    // Answers may come in any order. The range check guards the index, with -1 standing for a
    // missing id, and the flag catches a repeat; so 40000 passes mean each id was answered exactly
    // once.
    ASSERT_TRUE(id >= 0 && id < kRequests && !answered[static_cast<size_t>(id)]) << *answer;
    answered[static_cast<size_t>(id)] = true;
  }
  EXPECT_FALSE(h.readLine());
  EXPECT_EQ(h.wait(), 0);
}

TEST_F(Access, RequestNeverOverridesTheUsersChoice) {
  for (const char* stored : {"denied", "restricted", "writeOnly", "fullAccess"}) {
    makeStore(stored);
    auto& h = start();
    // Even writeOnly is not raised to fullAccess by asking.
    EXPECT_EQ(h.call(json{{"id", 1}, {"method", "requestAccess"}}),
              (json{{"id", 1}, {"result", {{"status", stored}}}}));
    h.closeInput();
    EXPECT_EQ(h.wait(), 0);
    // A standing refusal is no failure, so nothing is logged.
    EXPECT_EQ(h.stderrText(), "") << stored;
  }
}

TEST_F(Access, AFailedRequestIsLoggedAndStillAnswersTheStatus) {
  // The root lies under a plain file, so nothing can be recorded there.
  writeStoreFile("blocker", "not a directory");
  helper = std::make_unique<HelperProcess>(
      EVENTKIT_EXE, std::map<std::string, std::optional<std::string>>{
                        {"QUILLBEAM_CALENDAR_STORE", root.path() + "/blocker/root"},
                        {"TZ", "UTC"}});
  auto& h = *helper;
  // The failure does not become an error answer: the caller gets the status, unchanged because no
  // grant could be stored.
  EXPECT_EQ(h.call(json{{"id", 1}, {"method", "requestAccess"}}),
            (json{{"id", 1}, {"result", {{"status", "notDetermined"}}}}));
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
  // Compared whole: one line with the code alone, without the path or the system's error text.
  EXPECT_EQ(h.stderrText(), "[eventkit-helper] request_access_error\n");
}

}  // namespace
}  // namespace eventkit::testing
