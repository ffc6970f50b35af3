// The "changed" event: one line two seconds after the last change of a burst.
#include <gtest/gtest.h>

#include "helper_fixture.h"

namespace eventkit::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono;
using Clock = steady_clock;

const json kChanged = {{"event", "changed"}};

class ChangeEvents : public HelperFixture {
 protected:
  void SetUp() override {
    makeStore("fullAccess");
    auto& h = start();
    // A first answer means the helper is up and watching.
    ASSERT_EQ(h.call(json{{"id", 0}, {"method", "status"}})["result"]["status"], "fullAccess");
  }
  // Another program changes the calendar.
  void touchCalendar(int n) {
    std::string uid = "outside-" + std::to_string(n);
    writeStoreFile("home/work/" + uid + ".ics",
                   "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\n"
                   "UID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260101T100000Z\r\n"
                   "DTEND:20260101T110000Z\r\nSUMMARY:From elsewhere\r\nEND:VEVENT\r\n"
                   "END:VCALENDAR\r\n");
  }
  // The next line is the event, written no sooner than the delay after `lastChange`.
  void expectChangedLineAfter(Clock::time_point lastChange) {
    auto line = helper->readJson(15s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, kChanged);
    EXPECT_GE(Clock::now() - lastChange, 1900ms);
  }
};

TEST_F(ChangeEvents, NoLineWithoutAChange) {
  // Starting up and reading the calendars changes nothing.
  EXPECT_EQ(helper->call(json{{"id", 1}, {"method", "listCalendars"}})["result"].size(), 1u);
  EXPECT_TRUE(helper->noMoreOutput(3s));
}

TEST_F(ChangeEvents, OneChangeGivesOneLineAfterTheDelay) {
  auto changedAt = Clock::now();
  touchCalendar(1);
  expectChangedLineAfter(changedAt);
  EXPECT_TRUE(helper->noMoreOutput(3s));
}

TEST_F(ChangeEvents, ABurstIsMergedIntoOneLineAfterItsLastChange) {
  Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    touchCalendar(i);
    last = Clock::now();
    // Requests keep being answered while the line waits; no event comes in between.
    auto answer = helper->call(json{{"id", i + 1}, {"method", "status"}});
    EXPECT_EQ(answer["id"], i + 1);
    std::this_thread::sleep_for(500ms);  // the spacing of the burst, not a wait for a result
  }
  expectChangedLineAfter(last);
  EXPECT_TRUE(helper->noMoreOutput(3s));
}

TEST_F(ChangeEvents, ChangesFurtherApartThanTheDelayGiveALineEach) {
  auto firstChange = Clock::now();
  touchCalendar(1);
  expectChangedLineAfter(firstChange);
  auto secondChange = Clock::now();
  touchCalendar(2);
  expectChangedLineAfter(secondChange);
}

TEST_F(ChangeEvents, EndOfInputDropsALineStillWaiting) {
  touchCalendar(1);
  helper->closeInput();
  EXPECT_EQ(helper->wait(), 0);
  EXPECT_FALSE(helper->readLine(1s));
}

}  // namespace
}  // namespace eventkit::testing
