#include "directory_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "atomic_file.h"

namespace eventkit::vdir {
namespace {

const std::string ITEM_SUFFIX = ".ics";
// Files stat'ed per turn of a thread: few enough that the threads end together.
constexpr size_t STAT_CHUNK = 128;
// More threads than this only queue up on the directory's lock.
constexpr unsigned MAX_STAT_THREADS = 4;
// Below this many files a second thread costs more than it saves.
constexpr size_t FILES_PER_EXTRA_THREAD = 1024;

struct Directory {
  int fd = -1;
  std::vector<std::string> fileNames;  // with ".ics"
  std::vector<FileStamp> stamps;
  std::vector<char> regular;  // whether each name is a regular file, links followed
};

bool isItemFileName(const std::string& name) {
  return name.size() > ITEM_SUFFIX.size() && name[0] != '.' &&
         name.compare(name.size() - ITEM_SUFFIX.size(), ITEM_SUFFIX.size(), ITEM_SUFFIX) == 0;
}

// The names of `path`, with its descriptor left open for the stat calls (relative to an
// open directory they are cheaper than whole paths).
Directory listDirectory(const std::string& path, std::vector<std::string>& temporaries) {
  Directory directory;
  directory.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory.fd < 0) return directory;
  const int listingFd = ::dup(directory.fd);
  DIR* stream = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
  if (!stream) {
    if (listingFd >= 0) ::close(listingFd);
    return directory;
  }
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (isTemporaryName(name, ITEM_SUFFIX)) temporaries.push_back(name);
    if (isItemFileName(name)) directory.fileNames.push_back(std::move(name));
  }
  ::closedir(stream);
  directory.stamps.resize(directory.fileNames.size());
  directory.regular.resize(directory.fileNames.size());
  return directory;
}

// Stats every listed name, in chunks taken by as many threads as the work is worth.
void statAll(std::vector<Directory>& directories) {
  struct Chunk {
    Directory* directory;
    size_t begin, end;
  };
  std::vector<Chunk> chunks;
  size_t files = 0;
  for (auto& directory : directories) {
    files += directory.fileNames.size();
    for (size_t begin = 0; begin < directory.fileNames.size(); begin += STAT_CHUNK)
      chunks.push_back({&directory, begin, std::min(begin + STAT_CHUNK, directory.fileNames.size())});
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t index; (index = next.fetch_add(1, std::memory_order_relaxed)) < chunks.size();) {
      const Chunk& chunk = chunks[index];
      Directory& directory = *chunk.directory;
      for (size_t i = chunk.begin; i < chunk.end; ++i) {
        struct stat info;
        if (::fstatat(directory.fd, directory.fileNames[i].c_str(), &info, 0) != 0 ||
            !S_ISREG(info.st_mode))
          continue;
        directory.stamps[i] = stampFrom(info);
        directory.regular[i] = 1;
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t extra = std::min<size_t>({cores, MAX_STAT_THREADS, files / FILES_PER_EXTRA_THREAD + 1}) - 1;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < extra; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the others take its share
    }
  }
  work();
  for (auto& thread : threads) thread.join();
}

}  // namespace

std::vector<ItemFiles> scanItemFiles(const std::vector<std::string>& paths) {
  std::vector<ItemFiles> result(paths.size());
  std::vector<Directory> directories;
  directories.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) directories.push_back(listDirectory(paths[i], result[i].temporaries));
  statAll(directories);
  for (size_t i = 0; i < paths.size(); ++i) {
    Directory& directory = directories[i];
    auto& items = result[i].items;
    items.reserve(directory.fileNames.size());
    for (size_t j = 0; j < directory.fileNames.size(); ++j)
      if (directory.regular[j]) items.emplace_back(std::move(directory.fileNames[j]), directory.stamps[j]);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, stamp] : items) name.resize(name.size() - ITEM_SUFFIX.size());
    if (directory.fd >= 0) ::close(directory.fd);
  }
  return result;
}

}  // namespace eventkit::vdir
