// Everything the calendar store does to files, behind one narrow interface.
//
// The interface is abstract so that the store's logic can run on another file system than
// the real one: an in-memory one (memory_file_system.h) lets tests and fuzzing drive the
// whole store at the speed of its parsing, without a system call per file. The real file
// system (PosixFileSystem) is what the helper always uses. Only the store's files go
// through here: the persistent item cache (SQLite) and the inotify watcher work on real
// paths alone, so a store on any other file system has neither.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "directory_scan.h"
#include "file_stamp.h"
#include "file_version.h"

namespace eventkit::vdir {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file `path` names (links followed), or none when it cannot be read.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  // The text and stamp of one version of the regular file `path` names (see readVersion in
  // file_version.h); none when it cannot be read.
  virtual std::optional<FileVersion> readVersion(const std::string& path) = 0;
  // The stamp of the regular file `path` names (links followed); none for anything else.
  virtual std::optional<FileStamp> stampOf(const std::string& path) = 0;
  // Whether anything, a dangling link included, has the name `path`.
  virtual bool exists(const std::string& path) = 0;
  // The directories in `dir` (links followed), in byte order, dot names passed over.
  virtual std::vector<std::string> sortedSubdirectories(const std::string& dir) = 0;
  // The item files of each of `directories` (see DirectoryScanner::scan).
  virtual std::vector<ItemFiles> scanItemFiles(const std::vector<std::string>& directories) = 0;

  // Replaces `path` with `contents` so that a reader sees the old file or the new one, and
  // the change has reached the disk on return (see replaceFileAtomically in atomic_file.h).
  virtual bool replaceFile(const std::string& path, const std::string& contents,
                           const StillCurrent& stillCurrent) = 0;
  // Removes `path` durably (see removeFileDurably in atomic_file.h).
  virtual bool removeFile(const std::string& path, const StillCurrent& stillCurrent) = 0;
  // Makes `path` and every directory above it that is missing; private ones.
  virtual void makeDirectories(const std::string& path) = 0;
  // Removes those of the temporary files `names` in `dir` that are regular files last
  // written longer than `age` ago: left by a write that will never finish.
  virtual void removeTemporariesOlderThan(const std::string& dir, const std::vector<std::string>& names,
                                          std::chrono::nanoseconds age) = 0;

  // Whether the paths are those of the real file system, where the item cache and the
  // watcher can follow them.
  virtual bool isReal() const { return false; }

  void writeFile(const std::string& path, const std::string& contents) { replaceFile(path, contents, {}); }
  // The file with surrounding white space trimmed, or none when it cannot be read.
  std::optional<std::string> readTrimmedFile(const std::string& path) {
    auto text = readFile(path);
    if (!text) return std::nullopt;
    return trimmed(*text);
  }
};

// The real file system, through POSIX calls. Errors that say the process ran out of
// descriptors or memory are thrown (see failWhenOutOfResources), never taken for a missing
// or unreadable file.
class PosixFileSystem : public FileSystem {
 public:
  // The one every store on real paths shares: it holds no state.
  static PosixFileSystem& instance();

  std::optional<std::string> readFile(const std::string& path) override;
  std::optional<FileVersion> readVersion(const std::string& path) override;
  std::optional<FileStamp> stampOf(const std::string& path) override;
  bool exists(const std::string& path) override;
  std::vector<std::string> sortedSubdirectories(const std::string& dir) override;
  std::vector<ItemFiles> scanItemFiles(const std::vector<std::string>& directories) override;
  bool replaceFile(const std::string& path, const std::string& contents,
                   const StillCurrent& stillCurrent) override;
  bool removeFile(const std::string& path, const StillCurrent& stillCurrent) override;
  void makeDirectories(const std::string& path) override;
  void removeTemporariesOlderThan(const std::string& dir, const std::vector<std::string>& names,
                                  std::chrono::nanoseconds age) override;
  bool isReal() const override { return true; }
};

}  // namespace eventkit::vdir
