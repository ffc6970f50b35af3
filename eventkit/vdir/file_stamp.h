// The identity of one version of a file, as the directory tree reports it.
#pragma once

#include <sys/types.h>

namespace eventkit::vdir {

// Identity of a file version; a change in any part means the file must be read again.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedNs = 0;
  long long changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

}  // namespace eventkit::vdir
