// The calendar helper from request lines to answers, in process, on a small store of its own
// that every input starts from afresh (on tmpfs when there is one, so each write's fsync is
// cheap). An input is what the host writes on the helper's input.
//
// Findings besides crashes: a line that is not answered exactly once, an output line that is
// not one JSON object, an item file the helper left that does not read back as an event, and
// a temporary file left behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "finding.h"
#include "helper.h"
#include "ical/ics_item.h"
#include "vdir/vdir_store.h"

namespace {

namespace fs = std::filesystem;
using qb::fuzz::finding;

const char* const kSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\n"
    "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20261201T000000Z\r\n"
    "DTSTART;TZID=Europe/Paris:20261201T093000\r\nDTEND;TZID=Europe/Paris:20261201T094500\r\n"
    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\r\nEXDATE;TZID=Europe/Paris:20261204T093000\r\n"
    "SUMMARY:Stand-up\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\n"
    "DESCRIPTION:Stand-up\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:standup\r\nDTSTAMP:20261201T000000Z\r\n"
    "RECURRENCE-ID;TZID=Europe/Paris:20261207T093000\r\n"
    "DTSTART;TZID=Europe/Paris:20261207T110000\r\nDTEND;TZID=Europe/Paris:20261207T111500\r\n"
    "SUMMARY:Stand-up (moved)\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
const char* const kAllDay =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\n"
    "BEGIN:VEVENT\r\nUID:holiday\r\nDTSTAMP:20261201T000000Z\r\n"
    "DTSTART;VALUE=DATE:20261225\r\nDTEND;VALUE=DATE:20261226\r\nSUMMARY:Holiday\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// The store every input starts from: a writable calendar "home/work" (the default) with a
// weekly series, and a read-only subscribed calendar with an all-day event.
class FreshStore {
 public:
  FreshStore() {
    const char* shm = "/dev/shm";
    fs::path base = fs::is_directory(shm) && ::access(shm, W_OK) == 0 ? fs::path(shm)
                                                                       : fs::temp_directory_path();
    std::string pattern = (base / "qb-fuzz-calendar-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) finding("cannot make the store's directory");
    root_ = pattern;
  }
  ~FreshStore() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  FreshStore(const FreshStore&) = delete;
  FreshStore& operator=(const FreshStore&) = delete;

  const fs::path& root() const { return root_; }

  void reset() {
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    write("access", "fullAccess\n");
    write("default-calendar", "home/work\n");
    write("home/displayname", "Home\n");
    write("home/work/displayname", "Work\n");
    write("home/work/color", "#3366CC\n");
    write("home/work/standup.ics", kSeries);
    write("feeds/type", "subscribed\n");
    write("feeds/holidays/displayname", "Holidays\n");
    write("feeds/holidays/holiday.ics", kAllDay);
  }

 private:
  void write(const std::string& relative, const std::string& text) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
};

int memoryFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) finding("memfd_create failed");
  return fd;
}

std::string contentsOf(int fd) {
  std::string text;
  char chunk[65536];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  return text;
}

// The request lines the helper must answer: lines split at LF, a CR right before it (or at
// the very end) dropped, empty ones skipped.
size_t requestLinesIn(const std::string& input) {
  size_t count = 0;
  size_t start = 0;
  while (start < input.size()) {
    size_t lf = input.find('\n', start);
    size_t end = lf == std::string::npos ? input.size() : lf;
    size_t length = end - start;
    if (length > 0 && input[end - 1] == '\r') --length;
    if (length > 0) ++count;
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return count;
}

void checkAnswers(const std::string& input, const std::string& output) {
  size_t answers = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) finding("an output line is no JSON object: " + line);
    if (value.contains("event")) continue;
    if (!value.contains("id") || (value.contains("result") == value.contains("error")))
      finding("an output line is no answer: " + line);
    ++answers;
  }
  if (!output.empty() && output.back() != '\n') finding("the output ends inside a line");
  const size_t requests = requestLinesIn(input);
  if (answers != requests)
    finding(std::to_string(requests) + " request lines got " + std::to_string(answers) + " answers");
}

void checkFiles(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) finding("a temporary file was left: " + name);
    if (!entry.is_regular_file() || entry.path().extension() != ".ics") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto item = eventkit::ical::parseItem(text.str(), eventkit::ical::Diagnostics::quiet);
    if (!item || !item->hasEvent) finding("an item file does not read back: " + entry.path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static FreshStore store;
  store.reset();
  const std::string input(reinterpret_cast<const char*>(data), size);
  int in = memoryFile("requests");
  int out = memoryFile("answers");
  int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    finding("cannot write the input");
  ::lseek(in, 0, SEEK_SET);
  {
    eventkit::Helper helper(std::make_unique<eventkit::vdir::VdirStore>(store.root().string()), in,
                            out, err);
    helper.run();
  }
  checkAnswers(input, contentsOf(out));
  checkFiles(store.root());
  ::close(in);
  ::close(out);
  ::close(err);
  return 0;
}
