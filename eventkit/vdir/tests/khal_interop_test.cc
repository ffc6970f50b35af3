// khal reads what the store writes, and the store reads what khal writes.
#include "store_fixture.h"

#include <unistd.h>

#include <chrono>

#include "common/testing/child_process.h"
#include "helper_process.h"

namespace eventkit::vdir::testing {
namespace {

// Runs the installed khal program and the store on the same .ics files, once in each direction.
// One test saves events through the store and compares khal's printed list, and the other has khal
// create events and compares what a store query returns. SetUp writes the configuration that ties
// khal to acct/work under the temporary root, so it has to finish before khal() is called.
// Expected times differ by side: khal prints New York wall time, while the store's answers are
// formatted in UTC.
const char* const KHAL = "/usr/bin/khal";

class KhalInterop : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The skip leaves SetUp at once and the test body does not run, but TearDown still does, so
    // the base SetUp has to come first.
    if (::access(KHAL, X_OK) != 0) GTEST_SKIP() << "khal is not installed";
    config = root / "khal.conf";
    // The fixed formats make khal's output comparable as text, and the database path keeps its
    // index inside the temporary root.
    writeFile(config, "[calendars]\n[[work]]\npath = " + (root / "acct" / "work").string() +
                          "\ntype = calendar\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                          "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                          "longdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = America/New_York\n"
                          "default_timezone = America/New_York\n[sqlite]\npath = " +
                          (root / "khal.db").string() + "\n");
  }

  // Runs khal with the test's zone (TZ is inherited) and its home and XDG directories in a
  // directory of the test's own, outside the store; returns what it printed, standard error included.
  std::string khal(std::vector<std::string> arguments) {
    // Callers pass only the subcommand and its options; the program and its configuration go in
    // front.
    arguments.insert(arguments.begin(), {KHAL, "-c", config.string()});
    const std::string& home = khalHome.path();
    qb::ChildProcess run(arguments,
                         qb::InheritedEnvWith({{"HOME", home},
                                               {"XDG_CONFIG_HOME", home + "/.config"},
                                               {"XDG_DATA_HOME", home + "/.local/share"},
                                               {"XDG_CACHE_HOME", home + "/.cache"}}),
                         {.stderrLog = "", .stdoutToStderr = true});
    run.CloseStdin();
    // One deadline covers both waits, so a run gets two minutes in total, not two for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    run.WaitForStderrEnd(deadline);
    const int status = run.WaitExitIgnoringOutput(deadline);
    std::string command;
    for (const std::string& argument : arguments) command += "'" + argument + "' ";
    EXPECT_EQ(status, 0) << command << "\n" << run.StderrText();
    return run.StderrText();
  }

  std::filesystem::path config;
  ::eventkit::testing::TempDir khalHome;
};

TEST_F(KhalInterop, KhalListsWhatTheStoreWrote) {
  Event weekly = open().newEvent();
  weekly.calendarIdentifier = "acct/work";
  weekly.title = "Store weekly";
  weekly.startDate = at("2024-06-03T08:00:00Z");  // 10:00 Paris
  weekly.endDate = at("2024-06-03T09:00:00Z");
  weekly.timeZone = "Europe/Paris";
  RecurrenceRule rule;
  rule.frequency = RecurrenceFrequency::weekly;
  // With no end date and a count of 3, the series falls on June 3, 10 and 17.
  rule.end = RecurrenceEnd{std::nullopt, 3};
  weekly.recurrenceRules = {rule};
  weekly.alarms = {Alarm{-900.0, std::nullopt}};
  open().saveEvent(weekly, Span::futureEvents, true);

  Event allDay = open().newEvent();
  allDay.calendarIdentifier = "acct/work";
  allDay.title = "Store all-day";
  allDay.isAllDay = true;
  // Midnight in New York is 04:00Z in June. The end is exclusive, so midnight of June 6 makes a
  // one-day event, which khal prints as June 5 to June 5.
  allDay.startDate = at("2024-06-05T04:00:00Z");
  allDay.endDate = at("2024-06-06T04:00:00Z");
  open().saveEvent(allDay, Span::futureEvents, true);

  Event floating = open().newEvent();
  floating.calendarIdentifier = "acct/work";
  floating.title = "Store floating";
  floating.startDate = at("2024-06-07T13:30:00Z");  // 09:30 New York
  floating.endDate = at("2024-06-07T14:00:00Z");
  open().saveEvent(floating, Span::futureEvents, true);

  // The second weekly occurrence removed.
  for (const auto& event : query("2024-06-10T00:00:00Z", "2024-06-11T00:00:00Z"))
    open().removeEvent(event, Span::thisEvent, false);
  // The removal passed false, so it waits for this commit; khal reads the files and would
  // otherwise still list June 10.
  open().commit();

  EXPECT_EQ(khal({"list", "-df", "", "-f", "{start} {end} {title}", "2024-06-01", "30d"}),
            "2024-06-03 04:00 2024-06-03 05:00 Store weekly\n"
            "2024-06-05 2024-06-05 Store all-day\n"
            "2024-06-07 09:30 2024-06-07 10:00 Store floating\n"
            "2024-06-17 04:00 2024-06-17 05:00 Store weekly\n");
}

TEST_F(KhalInterop, StoreListsWhatKhalWrote) {
  // The query runs to July 1, so an occurrence on the June 24 end date would show; the expected
  // list stops at June 17.
  khal({"new", "-a", "work", "-r", "weekly", "-u", "2024-06-24", "2024-06-03", "10:00", "11:00",
        "Europe/Paris", "Khal weekly"});
  // khal takes June 6 as the last day, while the store reports the exclusive end, midnight of June
  // 7 in New York (04:00Z).
  khal({"new", "-a", "work", "2024-06-05", "2024-06-06", "Khal all-day"});
  // No zone is named, so the event gets the configuration's default zone and the store reports
  // America/New_York instead of "-".
  khal({"new", "-a", "work", "2024-06-07", "09:30", "10:00", "Khal local"});

  std::vector<std::string> lines;
  for (const auto& event : query("2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z"))
    lines.push_back(iso(*event.startDate) + " " + iso(*event.endDate) + " " + event.title.value_or("") +
                    (event.isAllDay ? " all-day" : "") + " " + event.timeZone.value_or("-"));
  // khal's VTIMEZONE for Paris covers 2024 only; the system database places the times.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2024-06-03T08:00:00Z 2024-06-03T09:00:00Z Khal weekly Europe/Paris",
                       "2024-06-05T04:00:00Z 2024-06-07T04:00:00Z Khal all-day all-day -",
                       "2024-06-07T13:30:00Z 2024-06-07T14:00:00Z Khal local America/New_York",
                       "2024-06-10T08:00:00Z 2024-06-10T09:00:00Z Khal weekly Europe/Paris",
                       "2024-06-17T08:00:00Z 2024-06-17T09:00:00Z Khal weekly Europe/Paris",
                   }));
}

}  // namespace
}  // namespace eventkit::vdir::testing
