// A file system held in memory, for tests and fuzzing of the store: the store's whole logic
// at the cost of its parsing alone, with no system call per file.
//
// It keeps directories and regular files, nothing else (no links, modes or owners). Every
// write makes a new version with a stamp of its own (a new inode number; the times are the
// clock's), a replace is atomic and leaves no temporary file, and nothing needs syncing.
// Paths are split at '/'; empty and "." parts are passed over and ".." names nothing. One
// mutex guards it all, so stores may use it from several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "file_system.h"

namespace eventkit::vdir {

class MemoryFileSystem : public FileSystem {
 public:
  MemoryFileSystem();
  ~MemoryFileSystem() override;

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

  // Every regular file under `dir` with its text, by path (`dir` + "/" + the names below it),
  // in byte order of the paths.
  std::vector<std::pair<std::string, std::string>> filesUnder(const std::string& dir);

 private:
  struct Node {
    bool directory = false;
    std::string text;  // a file's
    FileStamp stamp;   // a file's
    std::map<std::string, std::unique_ptr<Node>> children;  // a directory's, by name
  };

  // The node `path` names; nullptr when there is none.
  Node* find(const std::string& path);
  // The directory that holds `path`, and the last part of `path`; a null directory when
  // there is none (or `path` names the root).
  std::pair<Node*, std::string> parentOf(const std::string& path);
  FileStamp newStamp(size_t size);

  std::mutex mutex_;  // guards everything below
  Node root_;
  unsigned long long lastInode_ = 0;
};

}  // namespace eventkit::vdir
