// Fault runs of the built calendar helper on one store: helpers killed with SIGKILL at random
// points of a run of writes, and two helpers beside another program writing the same calendar.
// After each round a fresh helper lists the store: every change a helper acknowledged must be
// there, and every item file must list. Randomness is seeded; the seed and the counts are
// printed. QB_FAULT_SEED repeats a run; QB_FAULT_KILLS and QB_FAULT_ROUNDS make it longer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper_fixture.h"

namespace eventkit::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

long envCount(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

unsigned seedOfRun() {
  const char* text = std::getenv("QB_FAULT_SEED");
  unsigned seed = text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
  std::printf("fault run seed %u (QB_FAULT_SEED=%u repeats it)\n", seed, seed);
  return seed;
}

// What the store must hold by what was acknowledged: titles by external identifier. A write
// whose answer never came may or may not have happened; its outcomes are allowed until the
// next listing settles them.
class Expected {
 public:
  void acknowledged(const std::string& id, std::optional<std::string> title) {
    settled_[id] = std::move(title);
    unsure_.erase(id);
  }
  void unanswered(const std::string& id, std::optional<std::string> title) { unsure_[id].insert(title); }
  void unansweredCreate(const std::string& title) { unsureCreates_.insert(title); }

  // Compares a listing (titles by external identifier) and takes it as the new state.
  // Returns how many acknowledged changes it lacks.
  long settle(const std::map<std::string, std::string>& listed) {
    long lost = 0;
    for (const auto& [id, title] : settled_) {
      auto found = listed.find(id);
      std::optional<std::string> now =
          found == listed.end() ? std::nullopt : std::optional<std::string>(found->second);
      const auto maybe = unsure_.find(id);
      const bool allowed = now == title || (maybe != unsure_.end() && maybe->second.count(now));
      if (!allowed) {
        ++lost;
        ADD_FAILURE() << id << " lists as '" << now.value_or("(absent)") << "', acknowledged '"
                      << title.value_or("(deleted)") << "'";
      }
    }
    for (const auto& [id, title] : listed) {
      if (settled_.count(id)) continue;
      if (!unsureCreates_.count(title)) {
        ++lost;
        ADD_FAILURE() << id << " ('" << title << "') lists but was never created";
      }
    }
    for (auto& [id, title] : settled_) {
      auto found = listed.find(id);
      title = found == listed.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    for (const auto& [id, title] : listed) settled_.emplace(id, title);
    unsure_.clear();
    unsureCreates_.clear();
    return lost;
  }
  // The identifiers of events that exist now.
  std::vector<std::string> present() const {
    std::vector<std::string> ids;
    for (const auto& [id, title] : settled_)
      if (title) ids.push_back(id);
    return ids;
  }

 private:
  std::map<std::string, std::optional<std::string>> settled_;
  std::map<std::string, std::set<std::optional<std::string>>> unsure_;
  std::set<std::string> unsureCreates_;
};

class FaultRun : public HelperFixture {
 protected:
  void SetUp() override {
    makeStore("fullAccess");
    writeStoreFile("default-calendar", "home/work\n");
    now = std::chrono::system_clock::now();
  }

  std::unique_ptr<HelperProcess> startHelper() {
    return std::make_unique<HelperProcess>(
        EVENTKIT_EXE, std::map<std::string, std::optional<std::string>>{
                          {"QUILLBEAM_CALENDAR_STORE", root.path()},
                          {"TZ", "UTC"},
                          {"XDG_CACHE_HOME", cache.path()},
                          {"HOME", cache.path()}});
  }

  // The fields of a save: a one-hour event `slot` hours from now.
  json fields(const std::string& title, int slot) const {
    const auto start = now + std::chrono::hours(24 + slot);
    return {{"calendarId", "home/work"}, {"title", title},          {"isAllDay", false},
            {"startISO", isoUtc(start)},  {"endISO", isoUtc(start + std::chrono::hours(1))},
            {"timeZone", "UTC"}};
  }

  // A fresh helper's listing of the calendar (titles by external identifier), and how many
  // item files it did not list (files that do not read are corrupt).
  std::map<std::string, std::string> listStore(long& corrupt) {
    auto checker = startHelper();
    checker->send(json{{"id", 1},
                       {"method", "listEvents"},
                       {"params",
                        {{"startISO", isoUtc(now)},
                         {"endISO", isoUtc(now + std::chrono::hours(24 * 60))},
                         {"calendarIds", {"home/work"}}}}});
    json answer;
    while (auto line = checker->readJson(30s)) {
      if (line->contains("event")) continue;
      answer = *line;
      break;
    }
    std::map<std::string, std::string> listed;
    std::set<std::string> items;
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    for (const json& event : answer.value("result", json::array())) {
      listed[event["externalIdentifier"].get<std::string>()] = event["title"].get<std::string>();
      items.insert(event["calendarItemIdentifier"].get<std::string>());
    }
    long files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(root.path()) / "home/work")) {
      const std::string name = entry.path().filename().string();
      if (name[0] != '.' && entry.path().extension() == ".ics") ++files;
    }
    corrupt += files - static_cast<long>(items.size());
    checker->closeInput();
    EXPECT_EQ(checker->wait(), 0);
    return listed;
  }

  TempDir cache;
  std::chrono::system_clock::time_point now;
};

// One helper's run of writes: creates, updates and deletes of its own events, sent at once.
struct WriteBatch {
  struct Write {
    json request;
    std::string id;     // the event it changes; empty for a create
    std::optional<std::string> title;  // the title it leaves; none for a delete
  };
  std::vector<Write> writes;

  static WriteBatch random(std::mt19937& random, const std::vector<std::string>& present,
                           const std::string& tag, int count,
                           const std::function<json(const std::string&, int)>& fields) {
    WriteBatch batch;
    std::uniform_int_distribution<int> kind(0, 9), slot(0, 24 * 30);
    std::vector<std::string> left = present;  // not deleted by this batch
    for (int n = 0; n < count; ++n) {
      const std::string title = tag + "-" + std::to_string(n);
      const int k = left.empty() ? 0 : kind(random);
      if (k < 5) {
        batch.writes.push_back({{{"id", n}, {"method", "createEvent"}, {"params", fields(title, slot(random))}}, "", title});
        continue;
      }
      const size_t pick = std::uniform_int_distribution<size_t>(0, left.size() - 1)(random);
      const std::string id = left[pick];
      if (k < 9) {
        json params = fields(title, slot(random));
        params["externalIdentifier"] = id;
        batch.writes.push_back({{{"id", n}, {"method", "updateEvent"}, {"params", params}}, id, title});
      } else {
        batch.writes.push_back(
            {{{"id", n}, {"method", "deleteEvent"}, {"params", {{"externalIdentifier", id}}}}, id, std::nullopt});
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
      }
    }
    return batch;
  }
};

// Reads answers of `batch` (sent whole) into `expected`, up to `limit` of them; the rest are
// left unanswered. Returns the number acknowledged.
long collectAnswers(HelperProcess& helper, const WriteBatch& batch, Expected& expected, size_t limit) {
  long acknowledged = 0;
  size_t next = 0;
  while (next < limit) {
    auto line = helper.readJson(30s);
    if (!line) break;
    if (line->contains("event")) continue;
    const auto& write = batch.writes[next++];
    EXPECT_TRUE(line->contains("result")) << write.request.dump() << " -> " << line->dump();
    if (!line->contains("result")) continue;
    ++acknowledged;
    if (write.request["method"] == "createEvent")
      expected.acknowledged((*line)["result"]["externalIdentifier"].get<std::string>(), write.title);
    else
      expected.acknowledged(write.id, write.title);
  }
  for (size_t n = next; n < batch.writes.size(); ++n) {
    const auto& write = batch.writes[n];
    if (write.id.empty()) expected.unansweredCreate(*write.title);
    else expected.unanswered(write.id, write.title);
  }
  return acknowledged;
}

TEST_F(FaultRun, KilledHelpersLoseNoAcknowledgedWriteAndLeaveNoCorruptFile) {
  std::mt19937 random(seedOfRun());
  const long kills = envCount("QB_FAULT_KILLS", 50);
  Expected expected;
  long acknowledged = 0, lost = 0, corrupt = 0;
  for (long round = 0; round < kills; ++round) {
    auto writer = startHelper();
    WriteBatch batch = WriteBatch::random(random, expected.present(), "k" + std::to_string(round), 24,
                                          [this](const std::string& t, int s) { return fields(t, s); });
    for (const auto& write : batch.writes) writer->send(write.request);
    // Killed after a random number of answers, a random moment later: mid-write or between.
    const size_t answered = std::uniform_int_distribution<size_t>(0, batch.writes.size() - 1)(random);
    acknowledged += collectAnswers(*writer, batch, expected, answered);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ASSERT_EQ(::kill(writer->pid(), SIGKILL), 0);
    writer.reset();
    lost += expected.settle(listStore(corrupt));
  }
  std::printf("kills %ld, acknowledged writes %ld, lost %ld, corrupt %ld\n", kills, acknowledged, lost, corrupt);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(corrupt, 0);
}

// Another program's item: written beside, then renamed over, as vdirsyncer does.
void writeOutside(const fs::path& directory, const std::string& name, const std::string& title,
                  const std::string& startUtc) {
  const fs::path temporary = directory / ("." + name + ".outside");
  std::ofstream(temporary, std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//outside//EN\r\nBEGIN:VEVENT\r\nUID:" << name
      << "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" << startUtc << "\r\nDURATION:PT1H\r\nSUMMARY:" << title
      << "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  fs::rename(temporary, directory / (name + ".ics"));
}

TEST_F(FaultRun, TwoHelpersAndAnotherProgramOnOneStoreLoseNoAcknowledgedChange) {
  std::mt19937 random(seedOfRun());
  const long rounds = envCount("QB_FAULT_ROUNDS", 10);
  Expected expected;
  long acknowledged = 0, lost = 0, corrupt = 0, outside = 0;
  const fs::path calendar = fs::path(root.path()) / "home/work";
  const std::string day = isoUtc(now + std::chrono::hours(48));  // YYYY-MM-DDT...
  const std::string outsideStart = day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2) + "T100000Z";
  for (long round = 0; round < rounds; ++round) {
    auto first = startHelper();
    auto second = startHelper();
    // Each helper changes events of its own; the other program rewrites files of its own.
    std::vector<std::string> present = expected.present();
    std::vector<std::string> ofFirst, ofSecond;
    for (const auto& id : present)
      if (id.rfind("outside-", 0) != 0) (ofFirst.size() <= ofSecond.size() ? ofFirst : ofSecond).push_back(id);
    auto fieldsOf = [this](const std::string& t, int s) { return fields(t, s); };
    WriteBatch a = WriteBatch::random(random, ofFirst, "a" + std::to_string(round), 30, fieldsOf);
    WriteBatch b = WriteBatch::random(random, ofSecond, "b" + std::to_string(round), 30, fieldsOf);
    std::thread other([&, round] {
      for (int n = 0; n < 30; ++n) {
        const std::string name = "outside-" + std::to_string(n % 8);
        writeOutside(calendar, name, "o" + std::to_string(round) + "-" + std::to_string(n), outsideStart);
      }
    });
    for (const auto& write : a.writes) first->send(write.request);
    for (const auto& write : b.writes) second->send(write.request);
    acknowledged += collectAnswers(*first, a, expected, a.writes.size());
    acknowledged += collectAnswers(*second, b, expected, b.writes.size());
    other.join();
    for (int n = 22; n < 30; ++n)
      expected.acknowledged("outside-" + std::to_string(n % 8), "o" + std::to_string(round) + "-" + std::to_string(n));
    outside += 30;
    first->closeInput();
    second->closeInput();
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(second->wait(), 0);
    lost += expected.settle(listStore(corrupt));
  }
  std::printf("rounds %ld, acknowledged writes %ld, outside writes %ld, lost %ld, corrupt %ld\n", rounds,
              acknowledged, outside, lost, corrupt);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(corrupt, 0);
}

}  // namespace
}  // namespace eventkit::testing
