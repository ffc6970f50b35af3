/*
 * Finds the store's root directory and reads the small files that describe it: the access status,
 * the default calendar, and the accounts with their calendars. The layout is two levels deep,
 * account then calendar, and a calendar's identifier is those two directory names joined by a
 * slash, which splitIdentifier takes apart again. Apart from the environment lookup, file access
 * goes through the FileSystem passed in, and nothing is kept between calls.
 */
#include "store_root.h"

#include <cstdlib>

#include "file_system.h"

namespace eventkit::vdir {
namespace {

// Longer names than this are not names any file system here keeps.
constexpr size_t MAX_NAME_BYTES = 255;

// Scales two hex digits to 0 through 1: "80" is 128 and gives about 0.502. The caller must see to
// it that both digits lie within the text.
std::optional<double> hexByte(const std::string& text, size_t at) {
  unsigned value = 0;
  for (size_t i = at; i < at + 2; ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value / 255.0;
}

}  // namespace

// A variable set to the empty string counts as unset. The explicit root is used as it stands,
// while the other two bases get the subdirectories appended.
std::string storeRootFromEnvironment() {
  const char* explicitRoot = std::getenv("QUILLBEAM_CALENDAR_STORE");
  if (explicitRoot && *explicitRoot) return explicitRoot;
  std::string data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    data = std::string(home ? home : "") + "/.local/share";
  }
  return data + "/quillbeam/calendars";
}

AccessStatus readAccessStatus(FileSystem& files, const std::string& root) {
  const std::string path = root + "/access";
  // A missing file means nobody was asked yet; one that cannot be read, or holds an unknown word,
  // counts as denied.
  if (!files.exists(path)) return AccessStatus::notDetermined;
  auto name = files.readTrimmedFile(path);
  if (!name) return AccessStatus::denied;
  if (*name == "notDetermined") return AccessStatus::notDetermined;
  if (*name == "restricted") return AccessStatus::restricted;
  if (*name == "denied") return AccessStatus::denied;
  if (*name == "fullAccess") return AccessStatus::fullAccess;
  if (*name == "writeOnly") return AccessStatus::writeOnly;
  return AccessStatus::denied;
}

void grantFullAccess(FileSystem& files, const std::string& root) {
  files.makeDirectories(root);
  // The first account and calendar are made only in a store without any visible subdirectory, so
  // granting access again leaves existing accounts alone.
  if (files.sortedSubdirectories(root).empty()) {
    const std::string account = root + "/local";
    const std::string calendar = account + "/calendar";
    files.makeDirectories(calendar);
    files.writeFile(account + "/displayname", "Local\n");
    files.writeFile(account + "/type", "local\n");
    files.writeFile(calendar + "/displayname", "Calendar\n");
    files.writeFile(root + "/default-calendar", "local/calendar\n");
  }
  // Written last, so an exception from a step above leaves the earlier status standing.
  files.writeFile(root + "/access", "fullAccess\n");
}

std::vector<CalendarDirectory> listCalendarDirectories(FileSystem& files, const std::string& root) {
  std::vector<CalendarDirectory> result;
  for (const auto& account : files.sortedSubdirectories(root)) {
    const std::string accountPath = root + "/" + account;
    Source source;
    auto sourceTitle = files.readTrimmedFile(accountPath + "/displayname");
    source.title = sourceTitle && !sourceTitle->empty() ? *sourceTitle : account;
    auto type = files.readTrimmedFile(accountPath + "/type");
    // Without a type file the account counts as local, code 0; an unknown type gives -1.
    source.sourceType = type ? sourceTypeCode(*type) : 0;
    // Codes 4 and 5 are "subscribed" and "birthdays" in sourceTypeCode's table.
    const bool sourceReadOnly = source.sourceType == 4 || source.sourceType == 5;

    for (const auto& name : files.sortedSubdirectories(accountPath)) {
      CalendarDirectory entry;
      entry.path = accountPath + "/" + name;
      // Built from directory names, not titles, so a changed displayname keeps the identifier.
      entry.calendar.calendarIdentifier = account + "/" + name;
      auto title = files.readTrimmedFile(entry.path + "/displayname");
      entry.calendar.title = title && !title->empty() ? *title : name;
      if (auto color = files.readTrimmedFile(entry.path + "/color")) entry.calendar.color = parseColor(*color);
      entry.calendar.allowsContentModifications =
          !sourceReadOnly && !files.exists(entry.path + "/read-only");
      entry.calendar.source = source;
      result.push_back(std::move(entry));
    }
  }
  return result;
}

std::optional<std::string> readDefaultCalendarIdentifier(FileSystem& files, const std::string& root) {
  auto id = files.readTrimmedFile(root + "/default-calendar");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name.size() <= MAX_NAME_BYTES && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<std::vector<std::string>> splitIdentifier(const std::string& id, size_t parts) {
  // Refuses overlong input before splitting it. For two parts the limit is 512 bytes, while the
  // longest valid identifier has 255 + 1 + 255 = 511.
  if (id.size() > parts * (MAX_NAME_BYTES + 1)) return std::nullopt;
  std::vector<std::string> names;
  size_t begin = 0;
  for (;;) {
    size_t slash = id.find('/', begin);
    names.push_back(id.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  // "a//b" splits into three names and fails here for two parts; "a/" gives two, and its empty
  // second name fails below.
  if (names.size() != parts) return std::nullopt;
  for (const auto& name : names)
    if (!isPlainName(name)) return std::nullopt;
  return names;
}

std::optional<std::vector<double>> parseColor(const std::string& text) {
  // Six or eight digits after the '#'. Both leave an even number, so hexByte stays within the
  // text: "#ff8000" gives 1, about 0.502 and 0.
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  std::vector<double> components;
  for (size_t at = 1; at < text.size(); at += 2) {
    auto value = hexByte(text, at);
    if (!value) return std::nullopt;
    components.push_back(*value);
  }
  return components;
}

int sourceTypeCode(const std::string& name) {
  // A name's position is its code, so the order must stay, and the loop's bound must match the
  // number of names.
  static const char* const NAMES[] = {"local", "exchange", "calDAV", "mobileMe", "subscribed",
                                      "birthdays"};
  for (int code = 0; code < 6; ++code)
    if (name == NAMES[code]) return code;
  return -1;
}

}  // namespace eventkit::vdir
