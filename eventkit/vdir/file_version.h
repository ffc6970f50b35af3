// Reading item files: one version of a file, and many of them read ahead of their parse.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_stamp.h"

namespace eventkit::vdir {

class FileSystem;

// One version of a file: its text and the identity of exactly the file that text came from.
struct FileVersion {
  std::string text;
  FileStamp stamp;
};

// The regular file `path` names (links followed), or none when it cannot be read. The stamp
// and the text come from one open file, so they describe the same version. Throws StoreError
// when the process lacks descriptors or memory to read it (see failWhenOutOfResources).
std::optional<FileVersion> readVersion(const std::string& path);

// Reads a list of files, in order, on a thread of its own while the caller parses the ones
// already read. Opening, stat'ing and reading a file are system calls, which on some
// machines cost as much as parsing the text: done apart, a long list takes about the time of
// the longer of the two. The thread stays a bounded number of files ahead, so the texts held
// at once stay few. A short list, or one for which no thread can be started, is read file by
// file as each is taken, and so is every list on a file system other than the real one (a
// file there is read sooner than a thread is started).
class VersionReader {
 public:
  // Reads from the real file system. `paths` must outlive the reader.
  explicit VersionReader(const std::vector<std::string>& paths);
  // Reads from `files`, which must outlive the reader, as `paths` must.
  VersionReader(FileSystem& files, const std::vector<std::string>& paths);
  ~VersionReader();  // stops and joins the thread
  VersionReader(const VersionReader&) = delete;
  VersionReader& operator=(const VersionReader&) = delete;

  // The version of the `index`th file. Each index once, in increasing order.
  std::optional<FileVersion> take(size_t index);

 private:
  void readAll();

  FileSystem& files_;
  const std::vector<std::string>& paths_;
  std::mutex mutex_;  // guards everything below but the thread
  // Each side waits on its own condition and is woken only when it waits: a wake-up is a
  // system call and a switch of threads, too dear to pay for every file.
  std::condition_variable room_;   // the thread waits for the caller to take files
  std::condition_variable ready_;  // the caller waits for the thread to read one
  bool threadWaits_ = false;
  bool callerWaits_ = false;
  // By index: the versions read and not taken yet (a bounded number of them).
  std::vector<std::optional<FileVersion>> versions_;
  size_t read_ = 0;   // files read so far, from the first
  size_t taken_ = 0;  // files taken so far
  bool reading_ = false;  // the thread runs and has not stopped
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace eventkit::vdir
