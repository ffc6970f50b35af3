// The item files of the calendar directories and the stamps of their current versions.
//
// A helper's first answer waits for this: every file of the store is stat'ed so that no
// version the helper has not read can hide behind a cached one. With thousands of files the
// directory listings and stat calls are most of that wait, so they are spread over a few
// threads.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file_stamp.h"

namespace eventkit::vdir {

struct ItemFiles {
  // Items (file names without ".ics") with the stamps of the files they name, links followed,
  // in the order of the file names (with ".ics": "a-b" comes before "a"). Entries that are
  // not regular files are passed over.
  std::vector<std::pair<std::string, FileStamp>> items;
  // Dot files that may be temporaries of the store's own writes.
  std::vector<std::string> temporaries;
};

// Scans directories on the calling thread, joined by a few threads once the listings show
// more work than a few small calendars (one thread's turn of stat calls).
class DirectoryScanner {
 public:
  DirectoryScanner();
  ~DirectoryScanner();  // joins the threads
  DirectoryScanner(const DirectoryScanner&) = delete;
  DirectoryScanner& operator=(const DirectoryScanner&) = delete;

  // The item files of each of `directories`, in the same order. A directory that cannot be
  // read has none. Throws StoreError when the process lacked the descriptors or memory to
  // read one (see failWhenOutOfResources). Once per scanner.
  std::vector<ItemFiles> scan(const std::vector<std::string>& directories);

 private:
  struct Work;
  std::unique_ptr<Work> work_;
};

}  // namespace eventkit::vdir
