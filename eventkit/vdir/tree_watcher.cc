#include "tree_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include "file_system.h"

namespace eventkit::vdir {
namespace {

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;
// root / account / calendar, and one level more for tools that nest.
constexpr int MAX_DEPTH = 3;
// While the root is missing, look for it this often.
constexpr int ROOT_RETRY_MS = 250;

}  // namespace

TreeWatcher::TreeWatcher(std::string root, std::function<void()> beforeRead)
    : root_(std::move(root)), beforeRead_(std::move(beforeRead)) {
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotifyFd_ >= 0 && stopFd_ >= 0) thread_ = std::thread(&TreeWatcher::run, this);
  else startedUp_.store(true);
}

void TreeWatcher::waitForStartUp() { startedUp_.wait(false); }

TreeWatcher::~TreeWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void TreeWatcher::setCallback(std::function<void()> onChange) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  onChange_ = std::move(onChange);
}

bool TreeWatcher::takeChanges() {
  if (!rootWatched_.load()) return true;
  // The event of a finished change is still queued in the kernel, or it was read in a
  // drain that has begun (odd generation) or ended (a generation not seen yet). The queue
  // is looked at first: an event gone from it was taken after the drain began.
  int queued = 0;
  if (::ioctl(inotifyFd_, FIONREAD, &queued) != 0 || queued > 0) return true;
  const unsigned long generation = generation_.load();
  const bool draining = generation % 2 != 0;
  if (generation == seenGeneration_ && !draining) return false;
  // While a drain runs it may still take the event of a change that finishes now, so every
  // call says yes until it ends, and the call after its end too.
  seenGeneration_ = generation;
  return true;
}

void TreeWatcher::notify() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = onChange_;
  }
  if (callback) callback();
}

void TreeWatcher::run() {
  // Watch descriptor -> directory path, for watching directories that appear later.
  std::unordered_map<int, std::pair<std::string, int>> directories;
  auto watchAll = [&](const std::string& dir, int depth, auto& self) -> void {
    int wd = ::inotify_add_watch(inotifyFd_, dir.c_str(), WATCH_MASK);
    if (wd < 0) return;
    directories[wd] = {dir, depth};
    if (depth >= MAX_DEPTH) return;
    // A directory has two links plus one for each directory in it, on the file systems that
    // count them (others give one): a calendar's thousands of files need not be listed to
    // learn that it holds no directory.
    struct stat info;
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_nlink == 2) return;
    for (const auto& name : PosixFileSystem::instance().sortedSubdirectories(dir))
      self(dir + "/" + name, depth + 1, self);
  };
  int rootWd = -1;
  bool startingUp = true;  // a root that is there from the start is no change

  for (;;) {
    if (!rootWatched_.load()) {
      beginDrain();
      watchAll(root_, 0, watchAll);
      endDrain();
      for (const auto& [wd, entry] : directories)
        if (entry.first == root_) rootWd = wd;
      if (rootWd >= 0) {
        rootWatched_.store(true);
        if (!startingUp) notify();  // the root appeared (or came back)
      }
      if (startingUp) {
        startedUp_.store(true);
        startedUp_.notify_all();
      }
      startingUp = false;
    }

    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, rootWatched_.load() ? -1 : ROOT_RETRY_MS);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;

    beginDrain();
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      if (beforeRead_) beforeRead_();
      ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Some events were lost: watch the tree afresh (the generation bump makes the
          // store re-read everything anyway).
          watchAll(root_, 0, watchAll);
          continue;
        }
        auto found = directories.find(event->wd);
        if (found == directories.end()) continue;
        if (event->mask & IN_IGNORED) {
          if (event->wd == rootWd) {
            rootWd = -1;
            rootWatched_.store(false);
          }
          directories.erase(found);
          continue;
        }
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) &&
            event->len > 0 && event->name[0] != '.') {
          auto [dir, depth] = found->second;
          if (depth < MAX_DEPTH) {
            watchAll(dir + "/" + event->name, depth + 1, watchAll);
          }
        }
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && event->wd == rootWd) {
          rootWd = -1;
          rootWatched_.store(false);
        }
      }
    }
    // Counts every event read above, and the files made in a new directory before its
    // watch existed.
    endDrain();
    notify();
  }
}

}  // namespace eventkit::vdir
