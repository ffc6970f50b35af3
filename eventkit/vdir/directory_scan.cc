#include "directory_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "atomic_file.h"

namespace eventkit::vdir {
namespace {

const std::string ITEM_SUFFIX = ".ics";
// Files stat'ed per turn of a thread: few enough that the threads end together.
constexpr size_t STAT_CHUNK = 128;
// More threads than this only queue up on the directories' locks.
constexpr unsigned MAX_SCAN_THREADS = 4;

struct Directory {
  int fd = -1;
  std::vector<std::string> fileNames;  // with ".ics", in byte order
  std::vector<std::string> temporaries;
  std::vector<FileStamp> stamps;
  std::vector<char> regular;  // whether each name is a regular file, links followed
};

bool isItemFileName(const std::string& name) {
  return name.size() > ITEM_SUFFIX.size() && name[0] != '.' &&
         name.compare(name.size() - ITEM_SUFFIX.size(), ITEM_SUFFIX.size(), ITEM_SUFFIX) == 0;
}

// Lists `path` into `directory`, with its descriptor left open for the stat calls (relative
// to an open directory they are cheaper than whole paths). The names are sorted here, on the
// thread that listed them, while other threads are still listing or stat'ing.
void listDirectory(const std::string& path, Directory& directory) {
  directory.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory.fd < 0) return;
  const int listingFd = ::dup(directory.fd);
  DIR* stream = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
  if (!stream) {
    if (listingFd >= 0) ::close(listingFd);
    return;
  }
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (isTemporaryName(name, ITEM_SUFFIX)) directory.temporaries.push_back(name);
    if (isItemFileName(name)) directory.fileNames.push_back(std::move(name));
  }
  ::closedir(stream);
  std::sort(directory.fileNames.begin(), directory.fileNames.end());
  directory.stamps.resize(directory.fileNames.size());
  directory.regular.resize(directory.fileNames.size());
}

void statFiles(Directory& directory, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    const char* name = directory.fileNames[i].c_str();
    struct statx info;
    if (::statx(directory.fd, name, 0, STAMP_STATX_MASK, &info) != 0 || !S_ISREG(info.stx_mode))
      continue;
    if (!stampFrom(info, directory.stamps[i])) {
      // A file system that leaves a part out of statx's answer: the plain call fills it in.
      struct stat whole;
      if (::fstatat(directory.fd, name, &whole, 0) != 0 || !S_ISREG(whole.st_mode)) continue;
      directory.stamps[i] = stampFrom(whole);
    }
    directory.regular[i] = 1;
  }
}

}  // namespace

// The scan's work, shared by its threads. A directory's listing queues the stat calls of its
// files, so one thread may stat the files of a directory while another still lists the next.
struct DirectoryScanner::Work {
  struct Task {
    size_t directory;
    bool list;  // else: stat the files [begin, end)
    size_t begin = 0, end = 0;
  };

  // Guards the queue and the counts. The directories are written by the task that owns each
  // part of them; the queue's lock orders a listing before the stat calls it queues, and every
  // task before the end of the scan.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task> tasks;
  size_t unfinished = 0;  // tasks queued or running
  bool closing = false;

  const std::vector<std::string>* paths = nullptr;  // set before the first task is queued
  std::vector<Directory> directories;              // sized before the first task is queued
  std::vector<std::thread> threads;

  void run(const Task& task) {
    Directory& directory = directories[task.directory];
    if (!task.list) {
      statFiles(directory, task.begin, task.end);
      return;
    }
    listDirectory((*paths)[task.directory], directory);
    const size_t files = directory.fileNames.size();
    if (files == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t begin = 0; begin < files; begin += STAT_CHUNK) {
      tasks.push_back({task.directory, false, begin, std::min(begin + STAT_CHUNK, files)});
      ++unfinished;
    }
    changed.notify_all();
  }

  // Runs tasks as they come: on the scanner's threads until it closes, on the scanning thread
  // until every task has run.
  void serve(bool untilDone) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (tasks.empty() && !closing && !(untilDone && unfinished == 0)) changed.wait(lock);
      if (tasks.empty()) return;
      const Task task = tasks.front();
      tasks.pop_front();
      lock.unlock();
      run(task);
      lock.lock();
      if (--unfinished == 0) changed.notify_all();
    }
  }
};

DirectoryScanner::DirectoryScanner() : work_(std::make_unique<Work>()) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < std::min(cores, MAX_SCAN_THREADS); ++i) {
    try {
      work_->threads.emplace_back([work = work_.get()] { work->serve(false); });
    } catch (const std::system_error&) {
      break;  // no thread to spare: the others take its share
    }
  }
}

DirectoryScanner::~DirectoryScanner() {
  {
    std::lock_guard<std::mutex> lock(work_->mutex);
    work_->closing = true;
  }
  work_->changed.notify_all();
  for (auto& thread : work_->threads) thread.join();
  for (auto& directory : work_->directories)
    if (directory.fd >= 0) ::close(directory.fd);
}

std::vector<ItemFiles> DirectoryScanner::scan(const std::vector<std::string>& paths) {
  Work& work = *work_;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    work.paths = &paths;
    work.directories.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) work.tasks.push_back({i, true});
    work.unfinished += paths.size();
  }
  work.changed.notify_all();
  work.serve(true);

  std::vector<ItemFiles> result(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    Directory& directory = work.directories[i];
    auto& items = result[i].items;
    items.reserve(directory.fileNames.size());
    for (size_t j = 0; j < directory.fileNames.size(); ++j) {
      if (!directory.regular[j]) continue;
      std::string& name = directory.fileNames[j];
      name.resize(name.size() - ITEM_SUFFIX.size());
      items.emplace_back(std::move(name), directory.stamps[j]);
    }
    result[i].temporaries = std::move(directory.temporaries);
  }
  return result;
}

}  // namespace eventkit::vdir
