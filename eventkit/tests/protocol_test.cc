// The line protocol as the host sees it through the helper's pipes.
#include <gtest/gtest.h>

#include "helper_fixture.h"

namespace eventkit::testing {
namespace {

using json = nlohmann::json;

// The id is null even when the malformed line carried one: {"id":5,"method":7} gets this answer,
// not one with id 5. The tests compare whole objects, so an extra member fails them.
const json kBadRequest = {{"id", nullptr}, {"error", {{"code", "bad_request"}}}};

class Protocol : public HelperFixture {
 protected:
  // Runs before each test body, so a test can add files to the store before it calls start(). The
  // status requests below expect this same word back.
  void SetUp() override { makeStore("fullAccess"); }
};

// A valid request with a fresh id follows each malformed line. Reading one error and then that id
// shows that the line drew exactly one answer and did not spill into the next.
TEST_F(Protocol, MalformedLinesGetBadRequestAndReadingGoesOn) {
  // A line of blanks is malformed, unlike an empty one, which gets no answer. The explicit length
  // 20 keeps the NUL in two of the strings: 19 characters of JSON plus the NUL. The 100000 nested
  // brackets balance, so that line is refused although its JSON is well formed.
  const std::string lines[] = {
      " ",
      "\t ",
      "[]",
      "[{\"method\":\"status\"}]",
      "\"status\"",
      "42",
      "null",
      "{}",
      "{\"id\":5}",
      "{\"id\":5,\"method\":7}",
      "{\"id\":5,\"method\":null}",
      "{\"id\":5,\"method\":[\"status\"]}",
      "not json",
      "{\"method\":\"status\"",
      "{\"method\":\"status\"} {}",
      "{'method':'status'}",
      "{\"method\":\"status\",}",
      "\xFF\xFE{\"method\":\"status\"}",
      std::string("{\"method\":\"status\"}\0", 20),
      std::string("{\"method\":\"sta\0tus\"}", 20),
      "{\"id\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"method\":\"status\"}",
      std::string(200000, '{'),
      "{\"id\":1e999,\"method\":\"status\"}",
      std::string(3u << 20, 'x'),
  };
  auto& h = start();
  int marker = 0;
  for (const auto& line : lines) {
    h.send(line);
    h.send(json{{"id", ++marker}, {"method", "status"}});
    auto malformed = h.readJson(60s);  // multi-MB lines are slow in sanitizer builds
    ASSERT_TRUE(malformed) << line.substr(0, 60);
    EXPECT_EQ(*malformed, kBadRequest) << line.substr(0, 60);
    auto status = h.readJson();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["id"], marker) << "after " << line.substr(0, 60);
  }
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
  // Malformed lines are answered but never logged.
  EXPECT_EQ(h.stderrText(), "");
}

TEST_F(Protocol, ALineOverTheLimitIsRefusedWhole) {
  // Cut at the limit, this line would leave a complete request followed by blanks.
  const std::string request = json{{"id", 1}, {"method", "status"}}.dump();
  auto& h = start();
  // Without the line feed this is one byte over 64 MiB: the request has 26 bytes, and 67108839
  // blanks bring it to 67108865.
  h.sendRaw(request + std::string((64u << 20) + 1 - request.size(), ' ') + "\n");
  h.send(json{{"id", 2}, {"method", "status"}});
  auto refused = h.readJson(120s);  // 64 MiB is slow in sanitizer builds
  ASSERT_TRUE(refused);
  // A refusal has a null id, so an answer with id 1 would mean that the line had been cut and its
  // front part run.
  EXPECT_EQ(*refused, kBadRequest);
  auto next = h.readJson(120s);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], 2);
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(h.stderrText(), "");
}

TEST_F(Protocol, EmptyLinesAreIgnoredAndTerminatorsAreDropped) {
  auto& h = start();
  // Three empty lines, one of them ended by CR LF. None may draw an answer, or the loop below
  // would read it in place of id 1.
  h.sendRaw("\n\r\n\n");
  h.sendRaw("{\"id\":1,\"method\":\"status\"}\r\n");
  h.sendRaw("{\"id\":2,\"method\":\"status\"}\n");
  h.sendRaw("{\"id\":3,\"method\":\"status\"}");  // no line feed before end of input
  h.closeInput();
  for (int id = 1; id <= 3; ++id) {
    auto line = h.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line), (json{{"id", id}, {"result", {{"status", "fullAccess"}}}}));
    EXPECT_EQ(line->find(' '), std::string::npos) << "not compact: " << *line;
  }
  EXPECT_FALSE(h.readLine());
  EXPECT_EQ(h.wait(), 0);
}

TEST_F(Protocol, EchoesAnyIdUnchanged) {
  // The ids cover every JSON type. 4294967296 is 2^32, one more than an unsigned 32-bit integer
  // can hold, so an id squeezed into 32 bits would come back changed.
  const json ids[] = {
      0,           -17,       4294967296,      1.5,   "abc", "",   json::array(), json::array({1, "x", nullptr}),
      json::object({{"nested", {{"deep", {1, 2}}}}}), true, false, nullptr,
      std::string(4u << 20, 'i'),
  };
  auto& h = start();
  for (const auto& id : ids) {
    h.send(json{{"id", id}, {"method", "status"}, {"extra", 1}});
    auto answer = h.readJson(60s);  // a 4 MB line takes a while in a sanitizer build
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_EQ((*answer)["result"], (json{{"status", "fullAccess"}}));
  }
  EXPECT_EQ(h.call(json{{"method", "status"}}),
            (json{{"id", nullptr}, {"result", {{"status", "fullAccess"}}}}));
  // Bytes that are not UTF-8 arrive as U+FFFD.
  h.send(std::string("{\"id\":\"a\xFF" "b\",\"method\":\"status\"}"));
  auto repaired = h.readJson();
  ASSERT_TRUE(repaired);
  EXPECT_EQ((*repaired)["id"], "a\xEF\xBF\xBD" "b");
}

TEST_F(Protocol, TextThatIsNotUtf8InACalendarFileStillGetsAnAnswer) {
  // The event runs from 10:00 to 11:00 UTC on tomorrow's date and the window covers the next 48
  // hours, so it fits at any hour: at 23:00 on the 1st, the event is on the 2nd and the window
  // ends at 23:00 on the 3rd.
  auto tomorrow = std::chrono::system_clock::now() + std::chrono::hours(24);
  std::time_t t = std::chrono::system_clock::to_time_t(tomorrow);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &parts);
  writeStoreFile("home/work/latin1.ics",
                 std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
                             "BEGIN:VEVENT\r\nUID:latin1\r\nDTSTAMP:20260101T000000Z\r\n"
                             "DTSTART:") + day + "T100000Z\r\nDTEND:" + day +
                     "T110000Z\r\nSUMMARY:Caf\xE9\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  auto& h = start();
  auto answer = h.call(json{{"id", 1}, {"method", "listEvents"},
                            {"params", {{"startISO", isoUtc(std::chrono::system_clock::now())},
                                        {"endISO", isoUtc(tomorrow + std::chrono::hours(24))},
                                        {"calendarIds", {"home/work"}}}}});
  ASSERT_EQ(answer["result"].size(), 1u) << answer.dump();
  // The byte E9 is é in Latin-1, but in UTF-8 it starts a three-byte sequence. The CR after it in
  // the file breaks that off, so a single U+FFFD takes its place.
  EXPECT_EQ(answer["result"][0]["title"], "Caf\xEF\xBF\xBD");
}

TEST_F(Protocol, UnknownMethodsAreErrorsWithTheirIdAndALogLine) {
  // Names must match exactly, down to case, blanks and underscores. Each of these is still a
  // string, so the request is well formed and its id is kept, unlike in a bad_request answer.
  const std::string methods[] = {"", "Status", "STATUS", " status", "status ", "list_events",
                                 "requestaccess", "\xEF\xBF\xBD"};
  auto& h = start();
  int id = 0;
  for (const auto& method : methods) {
    ++id;
    EXPECT_EQ(h.call(json{{"id", id}, {"method", method}, {"params", {{"a", 1}}}}),
              (json{{"id", id}, {"error", {{"code", "unknown_method"}}}}))
        << method;
  }
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
  std::string expected;
  for (size_t i = 0; i < std::size(methods); ++i) expected += "[eventkit-helper] unknown_method\n";
  // One line per method, holding the error code but not the name that was sent.
  EXPECT_EQ(h.stderrText(), expected);
}

TEST_F(Protocol, ParamsThatAreNotAnObjectCountAsEmpty) {
  auto& h = start();
  EXPECT_EQ(h.call(json{{"id", 1}, {"method", "status"}, {"params", json::array({1})}})["result"],
            (json{{"status", "fullAccess"}}));
  // The listing then misses its window, as with no params at all.
  for (const json& params : {json::array(), json("x"), json(3), json(nullptr)}) {
    EXPECT_EQ(h.call(json{{"id", 2}, {"method", "listEvents"}, {"params", params}}),
              (json{{"id", 2}, {"error", {{"code", "bad_params"}}}}));
  }
  EXPECT_EQ(h.call(json{{"id", 3}, {"method", "listEvents"}}),
            (json{{"id", 3}, {"error", {{"code", "bad_params"}}}}));
}

TEST_F(Protocol, EndOfInputAnswersEveryQueuedRequestInOrderThenExits) {
  auto& h = start();
  std::string burst;
  // Even ids list calendars and odd ids ask for the status, so a status answered ahead of the
  // listing before it would show up as an id out of order.
  for (int i = 0; i < 500; ++i)
    burst += json{{"id", i}, {"method", i % 2 ? "status" : "listCalendars"}}.dump() + "\n";
  h.sendRaw(burst);
  h.closeInput();
  for (int i = 0; i < 500; ++i) {
    auto answer = h.readJson();
    ASSERT_TRUE(answer) << "response " << i << " missing";
    EXPECT_EQ((*answer)["id"], i);
    EXPECT_TRUE(answer->contains("result"));
  }
  EXPECT_FALSE(h.readLine());
  EXPECT_EQ(h.wait(), 0);
}

TEST_F(Protocol, ExitsWhenInputEndsEvenIfOutputIsClosed) {
  auto& h = start();
  h.send(json{{"id", 1}, {"method", "status"}});
  // Waiting for one answer makes sure that the helper is up and serving before its output goes
  // away.
  ASSERT_TRUE(h.readJson());
  h.closeOutput();
  for (int i = 0; i < 50; ++i) h.send(json{{"id", i}, {"method", "listCalendars"}});
  h.closeInput();
  EXPECT_EQ(h.wait(), 0);
}

}  // namespace
}  // namespace eventkit::testing
