#include "directory_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// A scan with no more work than this (directories to list plus files to stat) is done on
// the scanning thread alone: starting a thread costs more than listing a few small
// calendars, which is what most stores are.
constexpr size_t SCAN_ALONE_WORK = STAT_CHUNK;

struct Directory {
  int fd = -1;  // open from its listing until its last stat call
  size_t chunksLeft = 0;  // stat tasks of its files not finished yet
  // The errno of a failure for lack of descriptors or memory; written by its listing, then
  // under the work's lock by its stat calls.
  int resourceError = 0;
  std::vector<std::string> fileNames;  // with ".ics", in byte order
  std::vector<std::string> temporaries;
  std::vector<FileStamp> stamps;
  std::vector<char> regular;  // whether each name is a regular file, links followed
};

bool isItemFileName(const std::string& name) {
  return name.size() > ITEM_SUFFIX.size() && name[0] != '.' &&
         name.compare(name.size() - ITEM_SUFFIX.size(), ITEM_SUFFIX.size(), ITEM_SUFFIX) == 0;
}

bool isOutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

void closeDirectory(Directory& directory) {
  if (directory.fd >= 0) ::close(directory.fd);
  directory.fd = -1;
}

// Lists `path` into `directory`, with its descriptor left open for the stat calls (relative
// to an open directory they are cheaper than whole paths). The names are sorted here, on the
// thread that listed them, while other threads are still listing or stat'ing. A directory
// that cannot be read has no files, unless the process lacked the descriptors or memory to
// read it: that says nothing of the directory, and is recorded for the scan to fail.
void listDirectory(const std::string& path, Directory& directory) {
  directory.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory.fd < 0) {
    if (isOutOfResources(errno)) directory.resourceError = errno;
    return;
  }
  const int listingFd = ::dup(directory.fd);
  DIR* stream = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
  if (!stream) {
    if (isOutOfResources(errno)) directory.resourceError = errno;
    if (listingFd >= 0) ::close(listingFd);
    closeDirectory(directory);
    return;
  }
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (!entry) {
      if (isOutOfResources(errno)) directory.resourceError = errno;
      break;
    }
    std::string name = entry->d_name;
    if (isTemporaryName(name, ITEM_SUFFIX)) directory.temporaries.push_back(name);
    if (isItemFileName(name)) directory.fileNames.push_back(std::move(name));
  }
  ::closedir(stream);
  if (directory.fileNames.empty() || directory.resourceError) {
    directory.fileNames.clear();
    closeDirectory(directory);
    return;
  }
  std::sort(directory.fileNames.begin(), directory.fileNames.end());
  directory.stamps.resize(directory.fileNames.size());
  directory.regular.resize(directory.fileNames.size());
}

// Returns the errno of a failure for lack of descriptors or memory, else 0.
int statFiles(Directory& directory, size_t begin, size_t end) {
  int resourceError = 0;
  for (size_t i = begin; i < end; ++i) {
    const char* name = directory.fileNames[i].c_str();
    struct statx info;
    if (::statx(directory.fd, name, 0, STAMP_STATX_MASK, &info) != 0) {
      if (isOutOfResources(errno)) resourceError = errno;
      continue;
    }
    if (!S_ISREG(info.stx_mode)) continue;
    if (!stampFrom(info, directory.stamps[i])) {
      // A file system that leaves a part out of statx's answer: the plain call fills it in.
      struct stat whole;
      if (::fstatat(directory.fd, name, &whole, 0) != 0) {
        if (isOutOfResources(errno)) resourceError = errno;
        continue;
      }
      if (!S_ISREG(whole.st_mode)) continue;
      directory.stamps[i] = stampFrom(whole);
    }
    directory.regular[i] = 1;
  }
  return resourceError;
}

}  // namespace

// The scan's work, shared by its threads. A directory's listing queues the stat calls of its
// files, so one thread may stat the files of a directory while another still lists the next.
// The stat calls go before the listings still queued, and a directory is closed after its
// last one: a store of many calendars holds a few of them open at a time, never all, which
// would run out of descriptors.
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
  size_t work = 0;        // directories and files queued so far
  std::vector<std::thread> threads;  // started once, under the lock

  // Counts `units` more of queued work, and starts the threads once the scan has more than
  // the scanning thread should do alone. Called with the lock held.
  void queued(size_t units) {
    work += units;
    if (work <= SCAN_ALONE_WORK || !threads.empty()) return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < std::min(cores, MAX_SCAN_THREADS); ++i) {
      try {
        threads.emplace_back([this] { serve(false); });
      } catch (const std::system_error&) {
        break;  // no thread to spare: the others take its share
      }
    }
  }

  void run(const Task& task) {
    Directory& directory = directories[task.directory];
    if (!task.list) {
      const int error = statFiles(directory, task.begin, task.end);
      bool last;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (error) directory.resourceError = error;
        last = --directory.chunksLeft == 0;
      }
      if (last) closeDirectory(directory);
      return;
    }
    listDirectory((*paths)[task.directory], directory);
    const size_t files = directory.fileNames.size();
    if (files == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    // In reverse, so that the chunks come off the front of the queue in order.
    size_t chunks = (files + STAT_CHUNK - 1) / STAT_CHUNK;
    directory.chunksLeft = chunks;
    while (chunks-- > 0) {
      const size_t begin = chunks * STAT_CHUNK;
      tasks.push_front({task.directory, false, begin, std::min(begin + STAT_CHUNK, files)});
      ++unfinished;
    }
    queued(files);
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

DirectoryScanner::DirectoryScanner() : work_(std::make_unique<Work>()) {}

DirectoryScanner::~DirectoryScanner() {
  {
    std::lock_guard<std::mutex> lock(work_->mutex);
    work_->closing = true;
  }
  work_->changed.notify_all();
  for (auto& thread : work_->threads) thread.join();
  for (auto& directory : work_->directories) closeDirectory(directory);
}

std::vector<ItemFiles> DirectoryScanner::scan(const std::vector<std::string>& paths) {
  Work& work = *work_;
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    work.paths = &paths;
    work.directories.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) work.tasks.push_back({i, true});
    work.unfinished += paths.size();
    work.queued(paths.size());
  }
  work.changed.notify_all();
  work.serve(true);

  for (size_t i = 0; i < paths.size(); ++i)
    if (const int error = work.directories[i].resourceError) failWhenOutOfResources(paths[i], error);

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
