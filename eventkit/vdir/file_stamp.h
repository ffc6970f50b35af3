// The identity of one version of a file, as the directory tree reports it.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <optional>
#include <string>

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

inline FileStamp stampFrom(const struct stat& info) {
  FileStamp stamp;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
  return stamp;
}

// The stamp of the regular file `path` names (links followed); none for anything else.
inline std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return stampFrom(info);
}

// The parts of a stamp a statx call asks for: a kernel that is asked for less does less.
constexpr unsigned STAMP_STATX_MASK = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

// Gives the same stamp stampFrom gives for a stat call on the same file; none when the file
// system did not give every part asked for.
inline bool stampFrom(const struct statx& info, FileStamp& stamp) {
  if ((info.stx_mask & STAMP_STATX_MASK) != STAMP_STATX_MASK) return false;
  stamp.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  stamp.inode = static_cast<ino_t>(info.stx_ino);
  stamp.size = static_cast<off_t>(info.stx_size);
  stamp.modifiedNs = static_cast<long long>(info.stx_mtime.tv_sec) * 1000000000LL + info.stx_mtime.tv_nsec;
  stamp.changedNs = static_cast<long long>(info.stx_ctime.tv_sec) * 1000000000LL + info.stx_ctime.tv_nsec;
  return true;
}

}  // namespace eventkit::vdir
