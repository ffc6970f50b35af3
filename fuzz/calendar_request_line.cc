// The calendar helper from request lines to answers, in process, on a small store of its own
// that every input finds as the first one did. An input is what the host writes on the
// helper's input; each gets a helper and a store of its own, as each start of the helper
// process would.
//
// The store is held in memory (MemoryFileSystem), made afresh for each input: the helper's
// whole logic runs without a system call per file, and the store starts no watcher thread.
// With QB_FUZZ_DISK=1 in the environment the store is a real directory tree instead (on
// tmpfs when there is one, so each write's fsync is cheap), brought back to the starting
// files after each input: about half as fast, and closer to a real run (real stamps,
// temporary files, the watcher and the directory scan of the real file system).
//
// Findings besides crashes: a line that is not answered exactly once, an output line that is
// not one JSON object, an item file the helper left that does not read back as an event, and
// a temporary file left behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "finding.h"
#include "helper.h"
#include "ical/ics_item.h"
#include "vdir/memory_file_system.h"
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
const std::map<std::string, std::string>& startingFiles() {
  static const std::map<std::string, std::string> files = {
      {"access", "fullAccess\n"},
      {"default-calendar", "home/work\n"},
      {"home/displayname", "Home\n"},
      {"home/work/displayname", "Work\n"},
      {"home/work/color", "#3366CC\n"},
      {"home/work/standup.ics", kSeries},
      {"feeds/type", "subscribed\n"},
      {"feeds/holidays/displayname", "Holidays\n"},
      {"feeds/holidays/holiday.ics", kAllDay},
  };
  return files;
}

std::string fileContents(const fs::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

bool isTemporaryFile(const std::string& name) { return name.find(".tmp-") != std::string::npos; }

void checkItem(const fs::path& path, const std::string& text) {
  if (path.extension() != ".ics") return;
  auto item = eventkit::ical::parseItem(text, eventkit::ical::Diagnostics::quiet);
  if (!item || !item->hasEvent) finding("an item file does not read back: " + path.string());
}

// The starting store in memory, made afresh for each input.
class MemoryStore {
 public:
  MemoryStore() {
    for (const auto& [relative, text] : startingFiles()) {
      const std::string path = root_ + "/" + relative;
      files_.makeDirectories(path.substr(0, path.rfind('/')));
      files_.writeFile(path, text);
    }
  }

  std::unique_ptr<eventkit::vdir::VdirStore> open() {
    return std::make_unique<eventkit::vdir::VdirStore>(root_, files_);
  }

  // Checks what an input left: no temporary file, and every item file that is not a
  // starting one reads back as an event.
  void check() {
    for (const auto& [path, text] : files_.filesUnder(root_)) {
      if (isTemporaryFile(path)) finding("a temporary file was left: " + path);
      auto starting = startingFiles().find(path.substr(root_.size() + 1));
      if (starting == startingFiles().end() || starting->second != text) checkItem(path, text);
    }
  }

 private:
  const std::string root_ = "/calendars";
  eventkit::vdir::MemoryFileSystem files_;
};

// The store's tree on disk, brought back to the starting files before each input. Only what the
// previous input changed is undone: an entry stays when it is one of the starting tree's,
// of the same type and mode and, for a file, with the same bytes; anything else goes, and
// whatever is missing is written again. The tree that results is the starting one, entry
// for entry, as if it had been made afresh (only inode numbers and times differ, as they do
// between two fresh trees).
class StoreTree {
 public:
  StoreTree() {
    const char* shm = "/dev/shm";
    fs::path base = fs::is_directory(shm) && ::access(shm, W_OK) == 0 ? fs::path(shm)
                                                                       : fs::temp_directory_path();
    std::string pattern = (base / "qb-fuzz-calendar-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) finding("cannot make the store's directory");
    root_ = pattern;
    for (const auto& file : startingFiles()) {
      for (fs::path dir = fs::path(file.first).parent_path(); !dir.empty(); dir = dir.parent_path())
        directories_.insert(dir.string());
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    directoryMode_ = 0777 & ~mask;
    fileMode_ = 0666 & ~mask;
    checkAndRestore();
  }
  ~StoreTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  StoreTree(const StoreTree&) = delete;
  StoreTree& operator=(const StoreTree&) = delete;

  std::unique_ptr<eventkit::vdir::VdirStore> open() {
    return std::make_unique<eventkit::vdir::VdirStore>(root_.string());
  }

  // Checks what an input left in the tree, then restores the starting tree: no temporary
  // file is left, and every item file that is not a starting one reads back as an event.
  void checkAndRestore() {
    std::vector<fs::path> extra;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (isTemporaryFile(name)) finding("a temporary file was left: " + name);
      const std::string relative = path.lexically_relative(root_).string();
      struct stat info;
      if (::lstat(path.c_str(), &info) != 0) finding("cannot stat " + path.string());
      const mode_t mode = info.st_mode & 07777;
      if (S_ISDIR(info.st_mode)) {
        if (directories_.count(relative) && mode == directoryMode_) continue;
        checkItemsUnder(path);
        extra.push_back(path);
        it.disable_recursion_pending();
        continue;
      }
      auto starting = startingFiles().find(relative);
      const bool regular = S_ISREG(info.st_mode);
      std::string text = regular ? fileContents(path) : std::string();
      if (regular && starting != startingFiles().end() && mode == fileMode_ && text == starting->second)
        continue;
      if (regular) checkItem(path, text);
      extra.push_back(path);
    }
    for (const auto& path : extra) fs::remove_all(path);
    for (const auto& dir : directories_) {
      const fs::path path = root_ / dir;
      if (!fs::is_directory(path)) fs::create_directory(path);
    }
    for (const auto& [relative, text] : startingFiles()) {
      const fs::path path = root_ / relative;
      if (fs::exists(fs::symlink_status(path))) continue;
      std::ofstream(path, std::ios::binary) << text;
    }
  }

 private:
  static void checkItemsUnder(const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (isTemporaryFile(name)) finding("a temporary file was left: " + name);
      if (entry.is_regular_file()) checkItem(entry.path(), fileContents(entry.path()));
    }
  }

  fs::path root_;
  std::set<std::string> directories_;  // of the starting tree, relative to the root
  mode_t directoryMode_ = 0;
  mode_t fileMode_ = 0;
};

int memoryFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) finding("memfd_create failed");
  return fd;
}

// The helper's input, output and error: made once, and emptied for each input (files made
// and closed for each would cost system calls of their own).
class Channels {
 public:
  Channels()
      : in_(memoryFile("requests")),
        out_(memoryFile("answers")),
        err_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    if (err_ < 0) finding("cannot open /dev/null");
  }
  ~Channels() {
    ::close(in_);
    ::close(out_);
    ::close(err_);
  }
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // Holds exactly `input` to read from the start, and an empty output.
  void load(const std::string& input) {
    if (::ftruncate(in_, 0) != 0 || ::ftruncate(out_, 0) != 0) finding("cannot empty the channels");
    if (::pwrite(in_, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()))
      finding("cannot write the input");
    ::lseek(in_, 0, SEEK_SET);
    ::lseek(out_, 0, SEEK_SET);
  }

  std::string output() const {
    std::string text;
    char chunk[65536];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(out_, chunk, sizeof chunk, at)) > 0; at += n)
      text.append(chunk, static_cast<size_t>(n));
    return text;
  }

  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }

 private:
  const int in_;
  const int out_;
  const int err_;
};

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

// Runs one helper on `store` until it has answered `input`, and checks its answers.
void answer(std::unique_ptr<eventkit::CalendarStore> store, const std::string& input) {
  static Channels channels;
  channels.load(input);
  {
    eventkit::Helper helper(std::move(store), channels.in(), channels.out(), channels.err());
    helper.run();
  }
  checkAnswers(input, channels.output());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  static const bool onDisk = [] {
    const char* disk = std::getenv("QB_FUZZ_DISK");
    return disk && std::string(disk) == "1";
  }();
  if (onDisk) {
    static StoreTree store;
    answer(store.open(), input);
    store.checkAndRestore();
  } else {
    MemoryStore store;
    answer(store.open(), input);
    store.check();
  }
  return 0;
}
