// The calendar store synced with a real CalDAV server (Radicale, started here on 127.0.0.1)
// by real vdirsyncer, driven through the helper's pipes as the host drives it. The server
// rewrites every file it stores (its own PRODID, property order, line folding, time-zone
// blocks), so each round trip also proves that the rewritten text reads back as the same
// events.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "child_program.h"
#include "dav_client.h"
#include "helper_process.h"
#include "radicale_server.h"

namespace eventkit::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

const json kChanged = {{"event", "changed"}};
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "secret";
constexpr char kCollection[] = "/alice/work/";  // the user's calendar on the server
constexpr char kCalendarId[] = "team/work";     // the same calendar in the store
// vdirsyncer is Python on a possibly loaded machine: seconds, not milliseconds.
constexpr auto kSyncDeadline = 120s;

// "2026-03-01T09:30:00.000Z"
std::string iso(sys_seconds t) {
  std::time_t seconds = system_clock::to_time_t(t);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return text;
}

// The wall-clock form of iCalendar, "20260301T093000", of the instant at `offset` from UTC.
std::string icsLocal(sys_seconds t, seconds offset) {
  std::time_t local = system_clock::to_time_t(t + offset);
  std::tm parts{};
  gmtime_r(&local, &parts);
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &parts);
  return text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The lines of an unfolded iCalendar text that start with `name`.
std::vector<std::string> propertyLines(const std::string& ics, const std::string& name) {
  std::vector<std::string> found;
  std::istringstream in(unfoldICalendar(ics));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(name, 0) == 0) found.push_back(line);
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// One of the user's machines: a calendar store whose account "team" vdirsyncer keeps in
// step with the server, and the helper on that store. Everything vdirsyncer and the helper
// keep (status, caches, configuration) lives in the machine's own directory.
class Machine {
 public:
  explicit Machine(const std::string& serverUrl) {
    fs::create_directories(home());
    // The account directory: a CalDAV source whose calendars vdirsyncer creates.
    writeFile(root() / "access", "fullAccess\n");
    writeFile(root() / "team" / "type", "calDAV\n");
    writeFile(root() / "team" / "displayname", "Team server\n");
    // The configuration the README gives users, with this machine's paths.
    writeFile(config(),
              "[general]\n"
              "status_path = \"" + (dir() / "vdirsyncer-status").string() + "/\"\n"
              "\n"
              "[pair team]\n"
              "a = \"team_local\"\n"
              "b = \"team_server\"\n"
              "collections = [\"from a\", \"from b\"]\n"
              "metadata = [\"color\", \"displayname\"]\n"
              "# An item changed on both sides between two syncs: the server's version is kept.\n"
              "conflict_resolution = \"b wins\"\n"
              "\n"
              "[storage team_local]\n"
              "type = \"filesystem\"\n"
              "path = \"" + (root() / "team").string() + "/\"\n"
              "fileext = \".ics\"\n"
              "\n"
              "[storage team_server]\n"
              "type = \"caldav\"\n"
              "url = \"" + serverUrl + "\"\n"
              "username = \"" + kUser + "\"\n"
              "password = \"" + kPassword + "\"\n");
  }

  fs::path dir() const { return dir_.path(); }
  fs::path home() const { return dir() / "home"; }
  fs::path root() const { return dir() / "calendars"; }
  fs::path config() const { return dir() / "vdirsyncer.conf"; }
  fs::path calendarDir() const { return root() / kCalendarId; }

  ProgramRun vdirsyncer(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/vdirsyncer"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Debian's vdirsyncer needs the system Python first on PATH; proxies would send the
    // requests for 127.0.0.1 elsewhere.
    Environment env = commonEnv();
    env["PATH"] = "/usr/bin:/bin";
    env["VDIRSYNCER_CONFIG"] = config().string();
    env["LC_ALL"] = "C.UTF-8";
    for (const char* name : {"PYTHONPATH", "PYTHONHOME", "PYTHONUSERBASE", "VIRTUAL_ENV",
                             "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY"})
      env[name] = std::nullopt;
    return runProgram(argv, env, input, kSyncDeadline);
  }

  // discover (answering yes to creating the calendar here), the first sync, and the
  // metasync that records the server's metadata as the common state.
  ::testing::AssertionResult connect() {
    for (auto args : {std::vector<std::string>{"discover"}, {"sync"}, {"metasync"}}) {
      ProgramRun run = vdirsyncer(args, "y\ny\ny\ny\n");
      if (run.status != 0)
        return ::testing::AssertionFailure() << "vdirsyncer " << args[0] << ": " << run.output;
    }
    if (!fs::is_directory(calendarDir()))
      return ::testing::AssertionFailure() << "discover made no " << calendarDir();
    return ::testing::AssertionSuccess();
  }

  HelperProcess& startHelper() {
    Environment env = commonEnv();
    env["QUILLBEAM_CALENDAR_STORE"] = root().string();
    env["TZ"] = "UTC";
    helper = std::make_unique<HelperProcess>(EVENTKIT_EXE, env);
    return *helper;
  }

  std::vector<fs::path> items() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(calendarDir()))
      if (entry.path().extension() == ".ics") found.push_back(entry.path());
    return found;
  }

  std::unique_ptr<HelperProcess> helper;

 private:
  Environment commonEnv() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_DATA_HOME", (home() / ".local/share").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()}};
  }

  TempDir dir_;
};

// What each side holds, to show that a sync changed nothing: the server's ETags, and each
// file's inode, modification time and text.
struct SyncState {
  std::map<std::string, std::string> serverEtags;
  std::map<std::string, std::string> files;
};

class CalDavSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/vdirsyncer")) << "scripts/install-deps.sh installs vdirsyncer";
    ASSERT_NE(server.port(), 0) << "Radicale did not start:\n" << server.log();
    dav = std::make_unique<DavClient>(server.port(), kUser, kPassword);
    // The calendar exists on the server first, as an account's calendars usually do.
    HttpResponse made = dav->request(
        "MKCALENDAR", kCollection,
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:set><D:prop><D:displayname>Team</D:displayname></D:prop></D:set></C:mkcalendar>",
        {{"Content-Type", "application/xml; charset=utf-8"}});
    ASSERT_EQ(made.status, 201) << made.body << server.log();
    ASSERT_TRUE(here.connect());
    here.startHelper();
  }

  // A request and its response; "changed" lines that come first are skipped.
  json call(HelperProcess& helper, const std::string& method, const json& params = json::object()) {
    int id = nextId++;
    helper.send(json{{"id", id}, {"method", method}, {"params", params}});
    for (int skipped = 0; skipped < 10; ++skipped) {
      auto line = helper.readJson(30s);
      if (!line) break;
      if (line->contains("id")) {
        EXPECT_EQ((*line)["id"], id) << *line;
        return *line;
      }
      EXPECT_EQ(*line, kChanged);
    }
    ADD_FAILURE() << "no answer to " << method << "\n" << helper.stderrText();
    return json();
  }

  json listEvents(HelperProcess& helper) {
    return call(helper, "listEvents",
                {{"startISO", iso(first - days(1))},
                 {"endISO", iso(first + days(60))},
                 {"calendarIds", {kCalendarId}}})["result"];
  }

  // Reads the "changed" lines that earlier writes still have on their way, until the helper
  // has been quiet for longer than its merge delay.
  static void drainChangedLines(HelperProcess& helper) {
    for (int n = 0; n < 10; ++n) {
      auto line = helper.readJson(3s);
      if (!line) return;
      EXPECT_EQ(*line, kChanged);
    }
  }

  ProgramRun sync(Machine& machine, const std::string& command = "sync") {
    ProgramRun run = machine.vdirsyncer({command});
    EXPECT_EQ(run.status, 0) << "vdirsyncer " << command << ":\n" << run.output;
    return run;
  }

  SyncState state(Machine& machine) {
    SyncState s;
    s.serverEtags = dav->itemEtags(kCollection);
    for (const auto& path : machine.items()) {
      struct stat info {};
      stat(path.c_str(), &info);
      s.files[path.filename()] = "inode " + std::to_string(info.st_ino) + " mtime " +
                                 std::to_string(info.st_mtim.tv_sec) + "." +
                                 std::to_string(info.st_mtim.tv_nsec) + "\n" + readFile(path);
    }
    return s;
  }

  // A sync right after another has nothing to do on either side.
  void expectQuietSync(Machine& machine) {
    SyncState before = state(machine);
    ProgramRun run = sync(machine);
    EXPECT_EQ(run.output.find("Copying"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Deleting"), std::string::npos) << run.output;
    SyncState after = state(machine);
    EXPECT_EQ(after.serverEtags, before.serverEtags);
    EXPECT_EQ(after.files, before.files);
  }

  // What the helper's record says of an event, without the file name (each machine's own).
  static json essentials(const json& records) {
    json out = json::array();
    for (const json& r : records)
      out.push_back({{"calendarId", r["calendarId"]},
                     {"externalIdentifier", r["externalIdentifier"]},
                     {"occurrenceStartISO", r["occurrenceStartISO"]},
                     {"startISO", r["startISO"]},
                     {"endISO", r["endISO"]},
                     {"isAllDay", r["isAllDay"]},
                     {"timeZone", r["timeZone"]},
                     {"title", r["title"]},
                     {"notes", r["notes"]},
                     {"isRecurring", r["isRecurring"]}});
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
      return a["occurrenceStartISO"] < b["occurrenceStartISO"];
    });
    return out;
  }

  // A week ahead at midnight UTC, which is 09:00 in Tokyo (a zone without daylight saving
  // time, so every occurrence is at the same UTC time whatever today is).
  sys_seconds first = floor<days>(system_clock::now()) + days(7);
  static constexpr seconds kTokyo = 9h;

  TempDir serverDir;
  RadicaleServer server{serverDir.path()};
  std::unique_ptr<DavClient> dav;
  Machine here{server.url()};
  int nextId = 1;
};


// Long lines folded at 75 octets, as RFC 5545 asks of every writer.
std::string folded(const std::string& line) {
  std::string out = line.substr(0, 75);
  for (size_t at = 75; at < line.size(); at += 74) out += "\r\n " + line.substr(at, 74);
  return out;
}

std::string crlfLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// How another device writes: its own PRODID, time-zone block and property order, escaped
// commas and semicolons, folded lines.
std::string fromThePhone(const std::string& zone, const std::string& offset,
                         const std::vector<std::string>& eventLines) {
  std::vector<std::string> lines = {"BEGIN:VCALENDAR",
                                    "PRODID:-//Example Corp.//Phone Calendar 7.1//EN",
                                    "VERSION:2.0",
                                    "CALSCALE:GREGORIAN",
                                    "BEGIN:VTIMEZONE",
                                    "TZID:" + zone,
                                    "BEGIN:STANDARD",
                                    "DTSTART:19700101T000000",
                                    "TZOFFSETFROM:" + offset,
                                    "TZOFFSETTO:" + offset,
                                    "END:STANDARD",
                                    "END:VTIMEZONE",
                                    "BEGIN:VEVENT"};
  for (const auto& line : eventLines) lines.push_back(folded(line));
  lines.insert(lines.end(), {"END:VEVENT", "END:VCALENDAR"});
  return crlfLines(lines);
}

TEST_F(CalDavSync, SeriesMadeHereTravelsThroughTheServerAndBack) {
  HelperProcess& helper = *here.helper;

  // Made here, with an alarm and one excluded occurrence, and uploaded.
  json params = {{"calendarId", kCalendarId},
                 {"title", "Weekly review"},
                 {"startISO", iso(first)},
                 {"endISO", iso(first + 45min)},
                 {"timeZone", "Asia/Tokyo"},
                 {"recurrence", {{"frequency", "weekly"}, {"count", 6}}},
                 {"alarms", json::array({json{{"relativeSeconds", -600}}})},
                 {"exdatesISO", json::array({iso(first + days(7))})},
                 {"notes", "Agenda: numbers, risks; owners"}};
  json created = call(helper, "createEvent", params)["result"];
  ASSERT_TRUE(created["externalIdentifier"].is_string()) << created;
  const std::string uid = created["externalIdentifier"];
  EXPECT_NE(sync(here).output.find("uploading"), std::string::npos);

  auto onServer = dav->itemEtags(kCollection);
  ASSERT_EQ(onServer.size(), 1u);
  const std::string href = onServer.begin()->first;
  HttpResponse item = dav->get(href);
  ASSERT_EQ(item.status, 200);
  EXPECT_EQ(joined(propertyLines(item.body, "UID")), "UID:" + uid + "\n");
  EXPECT_EQ(joined(propertyLines(item.body, "SUMMARY")), "SUMMARY:Weekly review\n");
  EXPECT_EQ(joined(propertyLines(item.body, "DESCRIPTION:Agenda")),
            "DESCRIPTION:Agenda: numbers\\, risks\\; owners\n");
  std::string rule = joined(propertyLines(item.body, "RRULE"));
  EXPECT_NE(rule.find("FREQ=WEEKLY"), std::string::npos) << item.body;
  EXPECT_NE(rule.find("COUNT=6"), std::string::npos) << item.body;
  EXPECT_EQ(joined(propertyLines(item.body, "TRIGGER")), "TRIGGER:-PT10M\n") << item.body;
  std::string exdates = joined(propertyLines(item.body, "EXDATE"));
  EXPECT_NE(exdates.find(icsLocal(first + days(7), kTokyo)), std::string::npos) << item.body;

  // Another machine of the user's gets the server's rewrite of the file and lists the same
  // events (file names are each machine's own).
  json listedHere = listEvents(helper);
  ASSERT_EQ(listedHere.size(), 5u) << listedHere;
  {
    Machine laptop(server.url());
    ASSERT_TRUE(laptop.connect());
    EXPECT_EQ(essentials(listEvents(laptop.startHelper())), essentials(listedHere));
  }

  // Changed on the server by another device: a new title, one hour later, one more
  // exclusion; and a new event beside it whose UID holds '@'.
  drainChangedLines(helper);
  sys_seconds moved = first + 1h;
  std::string series = fromThePhone(
      "Asia/Tokyo", "+0900",
      {"DTSTAMP:20260105T081500Z", "SEQUENCE:1", "UID:" + uid,
       "DTSTART;TZID=Asia/Tokyo:" + icsLocal(moved, kTokyo),
       "DTEND;TZID=Asia/Tokyo:" + icsLocal(moved + 45min, kTokyo),
       "RRULE:FREQ=WEEKLY;COUNT=6",
       "EXDATE;TZID=Asia/Tokyo:" + icsLocal(moved + days(7), kTokyo) + "," +
           icsLocal(moved + days(21), kTokyo),
       "SUMMARY:Weekly review\\, moved to ten",
       "DESCRIPTION:Agenda: numbers\\, risks\\; owners. Moved an hour later so that the "
       "Osaka office can join\\; bring the figures\\, please.",
       "BEGIN:VALARM", "TRIGGER:-PT10M", "ACTION:DISPLAY", "DESCRIPTION:Reminder",
       "END:VALARM"});
  HttpResponse put = dav->putCalendar(href, series, onServer.begin()->second);
  ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << put.body;
  // The zone block that comes with the lunch disagrees with the system database (+05:00
  // where Kolkata is +05:30): an IANA name is always read from the database.
  const std::string lunchUid = "lunch-2f9c@phone.example.org";
  sys_seconds lunch = first + days(2) + 6h + 30min;  // 12:00 in Kolkata
  std::string lunchText = fromThePhone(
      "Asia/Kolkata", "+0500",
      {"UID:" + lunchUid, "DTSTAMP:20260105T081500Z",
       "DTSTART;TZID=Asia/Kolkata:" + icsLocal(lunch, 5h + 30min),
       "DTEND;TZID=Asia/Kolkata:" + icsLocal(lunch + 1h, 5h + 30min),
       "SUMMARY:Lunch with the Pune team"});
  put = dav->putCalendar(std::string(kCollection) + "lunch-2f9c.ics", lunchText, "");
  ASSERT_EQ(put.status, 201) << put.body;

  sync(here);
  auto changed = helper.readJson(30s);
  ASSERT_TRUE(changed) << "no change event after the sync\n" << helper.stderrText();
  EXPECT_EQ(*changed, kChanged);
  EXPECT_TRUE(helper.noMoreOutput(3s));

  json expected = json::array();
  for (int week : {0, 2, 4, 5})
    expected.push_back(
        {{"calendarId", kCalendarId},
         {"externalIdentifier", uid},
         {"occurrenceStartISO", iso(moved + days(7 * week))},
         {"startISO", iso(moved + days(7 * week))},
         {"endISO", iso(moved + days(7 * week) + 45min)},
         {"isAllDay", false},
         {"timeZone", "Asia/Tokyo"},
         {"title", "Weekly review, moved to ten"},
         {"notes", "Agenda: numbers, risks; owners. Moved an hour later so that the Osaka "
                   "office can join; bring the figures, please."},
         {"isRecurring", true}});
  expected.push_back({{"calendarId", kCalendarId},
                      {"externalIdentifier", lunchUid},
                      {"occurrenceStartISO", iso(lunch)},
                      {"startISO", iso(lunch)},
                      {"endISO", iso(lunch + 1h)},
                      {"isAllDay", false},
                      {"timeZone", "Asia/Kolkata"},
                      {"title", "Lunch with the Pune team"},
                      {"notes", nullptr},
                      {"isRecurring", false}});
  std::sort(expected.begin(), expected.end(), [](const json& a, const json& b) {
    return a["occurrenceStartISO"] < b["occurrenceStartISO"];
  });
  json listed = listEvents(helper);
  EXPECT_EQ(essentials(listed), expected) << helper.stderrText();
  // vdirsyncer names a file after a UID only when the UID is safe in a file name.
  for (const json& record : listed) {
    if (record["externalIdentifier"] != lunchUid) continue;
    std::string name = record["calendarItemIdentifier"];
    EXPECT_EQ(name.find('@'), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(here.root() / (name + ".ics"))) << name;
  }

  expectQuietSync(here);

  // Deleted here: gone from the server. (The lunch stays: vdirsyncer refuses to empty a
  // whole calendar on one side without --force-delete.)
  json name = {{"calendarItemIdentifier", created["calendarItemIdentifier"]}};
  EXPECT_EQ(call(helper, "deleteEvent", name)["result"]["deleted"], true);
  sync(here);
  onServer = dav->itemEtags(kCollection);
  ASSERT_EQ(onServer.size(), 1u);
  EXPECT_EQ(propertyLines(dav->get(onServer.begin()->first).body, "UID"),
            std::vector<std::string>{"UID:" + lunchUid});
  EXPECT_EQ(dav->get(href).status, 404);
}

// Policy: conflict_resolution = "b wins", the server's version. The server is where every
// device meets, so its version is the one the other devices already have.
TEST_F(CalDavSync, AnEventChangedOnBothSidesEndsAsTheServersVersion) {
  HelperProcess& helper = *here.helper;
  json params = {{"calendarId", kCalendarId},
                 {"title", "Design review"},
                 {"startISO", iso(first + 1h)},
                 {"endISO", iso(first + 2h)},
                 {"timeZone", "Asia/Tokyo"}};
  json created = call(helper, "createEvent", params)["result"];
  ASSERT_TRUE(created["externalIdentifier"].is_string()) << created;
  const std::string uid = created["externalIdentifier"];
  sync(here);
  auto onServer = dav->itemEtags(kCollection);
  ASSERT_EQ(onServer.size(), 1u);
  const std::string href = onServer.begin()->first;

  // Between two syncs: moved here to 11:00 and on the phone to 12:00 (Tokyo).
  params.erase("calendarId");
  params["calendarItemIdentifier"] = created["calendarItemIdentifier"];
  params["title"] = "Design review (moved here)";
  params["startISO"] = iso(first + 2h);
  params["endISO"] = iso(first + 3h);
  ASSERT_EQ(call(helper, "updateEvent", params)["result"], created);
  sys_seconds phoneStart = first + 3h;
  HttpResponse put = dav->putCalendar(
      href,
      fromThePhone("Asia/Tokyo", "+0900",
                   {"UID:" + uid, "DTSTAMP:20260105T081500Z", "SEQUENCE:1",
                    "DTSTART;TZID=Asia/Tokyo:" + icsLocal(phoneStart, kTokyo),
                    "DTEND;TZID=Asia/Tokyo:" + icsLocal(phoneStart + 1h, kTokyo),
                    "SUMMARY:Design review (moved on the phone)"}),
      onServer.begin()->second);
  ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << put.body;

  ProgramRun run = sync(here);
  EXPECT_NE(run.output.find("conflict resolution"), std::string::npos) << run.output;
  // One version, the server's, on both sides: nothing lost, nothing doubled.
  json listed = listEvents(helper);
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["title"], "Design review (moved on the phone)");
  EXPECT_EQ(listed[0]["startISO"], iso(phoneStart));
  EXPECT_EQ(listed[0]["externalIdentifier"], uid);
  EXPECT_EQ(here.items().size(), 1u);
  onServer = dav->itemEtags(kCollection);
  ASSERT_EQ(onServer.size(), 1u);
  EXPECT_EQ(joined(propertyLines(dav->get(href).body, "SUMMARY")),
            "SUMMARY:Design review (moved on the phone)\n");

  expectQuietSync(here);
}

TEST_F(CalDavSync, ColourAndNameSetOnTheServerAreListed) {
  HelperProcess& helper = *here.helper;
  auto calendar = [&] {
    json calendars = call(helper, "listCalendars")["result"];
    for (const json& c : calendars)
      if (c["id"] == kCalendarId) return c;
    return json();
  };
  // The account directory is a CalDAV source; the first metasync brought the name.
  json before = calendar();
  EXPECT_EQ(before["title"], "Team") << before;
  EXPECT_TRUE(before["colorHex"].is_null()) << before;
  EXPECT_EQ(before["sourceTitle"], "Team server");
  EXPECT_EQ(before["sourceType"], "calDAV");
  EXPECT_EQ(before["writable"], true);

  HttpResponse patched = dav->request(
      "PROPPATCH", kCollection,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:I=\"http://apple.com/ns/ical/\">"
      "<D:set><D:prop><D:displayname>Design reviews</D:displayname>"
      "<I:calendar-color>#1E90FFFF</I:calendar-color></D:prop></D:set></D:propertyupdate>",
      {{"Content-Type", "application/xml; charset=utf-8"}});
  ASSERT_EQ(patched.status, 207) << patched.body;
  sync(here, "metasync");

  json after = calendar();
  EXPECT_EQ(after["title"], "Design reviews") << after;
  EXPECT_EQ(after["colorHex"], "#1E90FF") << after;
  EXPECT_EQ(after["sourceType"], "calDAV");
}

}  // namespace
}  // namespace eventkit::testing
