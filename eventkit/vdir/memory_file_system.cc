/*
 * Keeps the files as a tree of nodes below one root. A public call takes the mutex, resolves its
 * path with find or parentOf and works on the node it gets before letting the lock go; results are
 * copies, so none points into the tree. find, parentOf and newStamp take no lock themselves: the
 * mutex is not recursive, so their callers must already hold it. Reads answer a path that names
 * nothing with an empty result, while a write whose parent directory is missing throws StoreError.
 */
#include "memory_file_system.h"

#include <algorithm>
#include <chrono>

#include "store.h"

namespace eventkit::vdir {
namespace {

const std::string ITEM_SUFFIX = ".ics";
// Any number a real device would not have: stamps of this system are never taken for the
// real one's.
constexpr dev_t MEMORY_DEVICE = static_cast<dev_t>(-1);

// The parts of `path`; false when one of them is "..", which names nothing here.
bool splitPath(const std::string& path, std::vector<std::string>& parts) {
  // The bound is inclusive so that a trailing slash ends the loop normally: for "a/" the second
  // round starts at 2, the size, and cuts an empty part that is passed over. For "a/b" begin goes
  // 0, 2, 4 and stops.
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t slash = path.find('/', begin);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(begin, slash - begin);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    begin = slash + 1;
  }
  return true;
}

// Wall-clock time since the epoch, the unit the stamps' times are kept in, so that ages can be had
// by plain subtraction.
long long clockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The name must be longer than the suffix, which also keeps the subtraction below from wrapping
// around for short names.
bool isItemFileName(const std::string& name) {
  return name.size() > ITEM_SUFFIX.size() && name[0] != '.' &&
         name.compare(name.size() - ITEM_SUFFIX.size(), ITEM_SUFFIX.size(), ITEM_SUFFIX) == 0;
}

}  // namespace

// A node is a file unless marked otherwise, and find descends through directories only.
MemoryFileSystem::MemoryFileSystem() { root_.directory = true; }
MemoryFileSystem::~MemoryFileSystem() = default;

// A path without parts, such as "/" or ".", gives the root.
MemoryFileSystem::Node* MemoryFileSystem::find(const std::string& path) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return nullptr;
  Node* node = &root_;
  for (const auto& part : parts) {
    if (!node->directory) return nullptr;
    auto child = node->children.find(part);
    if (child == node->children.end()) return nullptr;
    node = child->second.get();
  }
  return node;
}

// Does not ask whether the last part exists: "/a/b.ics" gives the node of "a" and the name "b.ics"
// either way. The node returned is a directory, as each step down is checked, so callers may use
// its children at once.
std::pair<MemoryFileSystem::Node*, std::string> MemoryFileSystem::parentOf(const std::string& path) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts) || parts.empty()) return {nullptr, {}};
  std::string name = std::move(parts.back());
  parts.pop_back();
  Node* node = &root_;
  for (const auto& part : parts) {
    auto child = node->children.find(part);
    if (child == node->children.end() || !child->second->directory) return {nullptr, {}};
    node = child->second.get();
  }
  return {node, std::move(name)};
}

// The inode number alone tells versions apart when two writes of equal size fall on the same clock
// reading.
FileStamp MemoryFileSystem::newStamp(size_t size) {
  FileStamp stamp;
  stamp.device = MEMORY_DEVICE;
  stamp.inode = static_cast<ino_t>(++lastInode_);
  stamp.size = static_cast<off_t>(size);
  stamp.modifiedNs = stamp.changedNs = clockNs();
  return stamp;
}

std::optional<std::string> MemoryFileSystem::readFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(path);
  if (!node || node->directory) return std::nullopt;
  return node->text;
}

// Text and stamp are copied under one lock, so they belong to the same version; readFile followed
// by stampOf could have a replace in between.
std::optional<FileVersion> MemoryFileSystem::readVersion(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(path);
  if (!node || node->directory) return std::nullopt;
  return FileVersion{node->text, node->stamp};
}

std::optional<FileStamp> MemoryFileSystem::stampOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* node = find(path);
  if (!node || node->directory) return std::nullopt;
  return node->stamp;
}

bool MemoryFileSystem::exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(path) != nullptr;
}

std::vector<std::string> MemoryFileSystem::sortedSubdirectories(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  const Node* node = find(dir);
  if (!node || !node->directory) return names;
  for (const auto& [name, child] : node->children)
    if (name[0] != '.' && child->directory) names.push_back(name);
  return names;
}

// The result has one entry for each directory asked for, in the same order; one that is missing or
// is a file keeps an empty entry.
std::vector<ItemFiles> MemoryFileSystem::scanItemFiles(const std::vector<std::string>& directories) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ItemFiles> result(directories.size());
  for (size_t i = 0; i < directories.size(); ++i) {
    const Node* node = find(directories[i]);
    if (!node || !node->directory) continue;
    // The children are in byte order of their whole names, as the items must be.
    for (const auto& [name, child] : node->children) {
      if (isTemporaryName(name, ITEM_SUFFIX)) result[i].temporaries.push_back(name);
      // The suffix is cut off but the order stays that of the whole names: "a-b.ics" comes before
      // "a.ics" because '-' sorts below '.', although "a" sorts before "a-b".
      if (isItemFileName(name) && !child->directory)
        result[i].items.emplace_back(name.substr(0, name.size() - ITEM_SUFFIX.size()), child->stamp);
    }
  }
  return result;
}

bool MemoryFileSystem::replaceFile(const std::string& path, const std::string& contents,
                                   const StillCurrent& stillCurrent) {
  {
    // A missing parent is reported before the caller's check is asked at all.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!parentOf(path).first) throw StoreError("cannot create a file in the directory of " + path);
  }
  // Asked without the lock: the check reads this file system too.
  if (stillCurrent && !stillCurrent(path)) return false;
  // Other threads may have changed the tree while the lock was free, so the parent is looked up
  // afresh.
  std::lock_guard<std::mutex> lock(mutex_);
  auto [parent, name] = parentOf(path);
  if (!parent) throw StoreError("cannot create a file in the directory of " + path);
  // A new name gets a null slot here, filled just below. An existing file gets a whole new node,
  // never an edit in place; the throw can only hit a slot that was already filled.
  auto& node = parent->children[name];
  if (node && node->directory) throw StoreError("cannot replace " + path + ": Is a directory");
  node = std::make_unique<Node>();
  node->text = contents;
  node->stamp = newStamp(contents.size());
  return true;
}

bool MemoryFileSystem::removeFile(const std::string& path, const StillCurrent& stillCurrent) {
  // Asked before the lock is taken, since a check that reads this file system would otherwise
  // block on the mutex. False is returned only when the check refuses.
  if (stillCurrent && !stillCurrent(path)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto [parent, name] = parentOf(path);
  if (!parent) throw StoreError("cannot open the directory of " + path);
  auto node = parent->children.find(name);
  if (node == parent->children.end()) return true;  // already gone counts as removed
  if (node->second->directory) throw StoreError("cannot remove " + path + ": Is a directory");
  parent->children.erase(node);
  return true;
}

// Directories that exist are kept as they are. The throw for a file in the way leaves the tree
// unchanged: what this loop adds are directories, so such a file can only be met before anything
// was added.
void MemoryFileSystem::makeDirectories(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) throw StoreError("cannot create directory " + path);
  Node* node = &root_;
  for (const auto& part : parts) {
    if (!node->directory) throw StoreError("cannot create directory " + path + ": Not a directory");
    auto& child = node->children[part];
    if (!child) {
      child = std::make_unique<Node>();
      child->directory = true;
    }
    node = child.get();
  }
}

void MemoryFileSystem::removeTemporariesOlderThan(const std::string& dir, const std::vector<std::string>& names,
                                                  std::chrono::nanoseconds age) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* node = find(dir);
  if (!node || !node->directory) return;
  const long long now = clockNs();
  // The loop runs over the names and not the children, so erasing a child does not disturb it, and
  // a name given twice is simply not found again. A file exactly as old as the limit stays.
  for (const auto& name : names) {
    auto child = node->children.find(name);
    if (child == node->children.end() || child->second->directory) continue;
    if (now - child->second->stamp.modifiedNs > age.count()) node->children.erase(child);
  }
}

std::vector<std::pair<std::string, std::string>> MemoryFileSystem::filesUnder(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> files;
  const Node* top = find(dir);
  if (!top || !top->directory) return files;
  // Depth first, each directory's children in byte order of their names.
  std::vector<std::pair<std::string, const Node*>> stack{{dir, top}};
  while (!stack.empty()) {
    // Copied out, as pop_back destroys the stack's entry.
    auto [path, node] = stack.back();
    stack.pop_back();
    if (!node->directory) {
      files.emplace_back(path, node->text);
      continue;
    }
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
      stack.emplace_back(path + "/" + child->first, child->second.get());
  }
  // The walk's order is not yet that of the full paths: it visits the directory "a" before the
  // file "a.ics", but "a.ics" sorts before "a/x" because '.' is below '/'.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace eventkit::vdir
