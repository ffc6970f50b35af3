// End-to-end helpers: a temporary store root, the helper process on it, and dates
// computed from today so the tests never depend on the machine's date.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "helper_process.h"
#include "protocol/iso_date.h"
#include "store.h"

namespace eventkit::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Midnight UTC, `days` from today.
inline Instant dayFromToday(int days) {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return Instant(today + std::chrono::days(days));
}

inline std::string iso(Instant instant) { return isoString(instant).get<std::string>(); }

// iCalendar forms: "20240603T090000Z" and "20240603".
inline std::string icsTime(Instant instant) {
  std::string text = iso(instant);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + "T" + text.substr(11, 2) +
         text.substr(14, 2) + text.substr(17, 2) + "Z";
}
inline std::string icsDate(Instant instant) { return icsTime(instant).substr(0, 8); }

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A store root with full access and one writable calendar "home/main".
class StoreRoot {
 public:
  StoreRoot() {
    writeFile(root() / "access", "fullAccess\n");
    fs::create_directories(root() / "home" / "main");
    writeFile(root() / "default-calendar", "home/main\n");
  }
  fs::path root() const { return dir_.path(); }
  void addCalendar(const std::string& id) { fs::create_directories(root() / id); }
  void setAccess(const std::string& status) { writeFile(root() / "access", status + "\n"); }
  // One item with the VEVENT bodies given.
  void addItem(const std::string& calendarId, const std::string& name, const std::string& body) {
    writeFile(root() / calendarId / (name + ".ics"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body +
                  "END:VCALENDAR\r\n");
  }
  std::vector<fs::path> items(const std::string& calendarId) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root() / calendarId))
      if (entry.path().extension() == ".ics") found.push_back(entry.path());
    return found;
  }

 private:
  TempDir dir_;
};

inline std::map<std::string, std::optional<std::string>> helperEnv(const StoreRoot& store) {
  return {{"QUILLBEAM_CALENDAR_STORE", store.root().string()}, {"TZ", "UTC"}};
}

}  // namespace eventkit::testing
