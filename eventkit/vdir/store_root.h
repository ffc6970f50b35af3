// The store's directory tree: where it lives, its metadata files and its calendars.
//
//   <root>/access                        access status name
//   <root>/default-calendar              identifier of the default calendar
//   <root>/<account>/{displayname,type}  a source
//   <root>/<account>/<calendar>/         a calendar: displayname, color, read-only, *.ics
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace eventkit::vdir {

class FileSystem;

// QUILLBEAM_CALENDAR_STORE, else ${XDG_DATA_HOME:-$HOME/.local/share}/quillbeam/calendars.
std::string storeRootFromEnvironment();

AccessStatus readAccessStatus(FileSystem& files, const std::string& root);
// Records fullAccess; on a root without accounts also creates a local account holding one
// calendar and makes it the default. Throws StoreError when a write fails.
void grantFullAccess(FileSystem& files, const std::string& root);

struct CalendarDirectory {
  std::string path;  // <root>/<account>/<calendar>
  Calendar calendar;
};

// Every calendar, accounts and calendars in byte order of their directory names.
std::vector<CalendarDirectory> listCalendarDirectories(FileSystem& files, const std::string& root);

std::optional<std::string> readDefaultCalendarIdentifier(FileSystem& files, const std::string& root);

// A single path component that names an entry inside its directory and nothing else.
bool isPlainName(const std::string& name);

// Splits a request identifier into exactly `parts` plain names; none if it is not one.
std::optional<std::vector<std::string>> splitIdentifier(const std::string& id, size_t parts);

// "#RRGGBB" or "#RRGGBBAA" (either case) as sRGB components 0..1.
std::optional<std::vector<double>> parseColor(const std::string& text);

// local 0, exchange 1, calDAV 2, mobileMe 3, subscribed 4, birthdays 5; -1 for any other text.
int sourceTypeCode(const std::string& name);

}  // namespace eventkit::vdir
