// Watches the whole store tree with inotify, on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace eventkit::vdir {

class TreeWatcher {
 public:
  // `beforeRead` runs on the watcher thread before each read of the event queue. A test
  // seam: a test lands a change at an exact point of a drain with it.
  explicit TreeWatcher(std::string root, std::function<void()> beforeRead = {});
  ~TreeWatcher();  // stops and joins the thread
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Runs `onChange` on the watcher thread after each batch of changes under the root.
  void setCallback(std::function<void()> onChange);

  // False only when nothing under the root can have changed since the previous call that
  // returned; true may be spurious. Call from one thread only.
  bool takeChanges();

  // Returns once the watcher has tried to watch the tree for the first time (at once when it
  // could not start). A scan that follows it is not reported as changed again merely because
  // the watches were being set up while it ran.
  void waitForStartUp();

 private:
  void run();
  void notify();
  // Brackets every stretch in which the thread consumes events or adds watches: the
  // generation is odd inside one, and each end counts whatever was consumed in it.
  void beginDrain() { ++generation_; }
  void endDrain() { ++generation_; }

  const std::string root_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  const std::function<void()> beforeRead_;
  // Odd while the watcher thread is draining events; see beginDrain.
  std::atomic<unsigned long> generation_{0};
  std::atomic<bool> rootWatched_{false};
  std::atomic<bool> startedUp_{false};  // the first attempt to watch the tree is over
  unsigned long seenGeneration_ = 0;  // used by the takeChanges caller only

  std::mutex callbackMutex_;
  std::function<void()> onChange_;  // guarded by callbackMutex_

  std::thread thread_;  // started last: it uses every member above
};

}  // namespace eventkit::vdir
