#include "output.h"

#include <unistd.h>

#include <cerrno>

namespace eventkit {

std::mutex outputLock;

namespace {

// Writes all of `bytes`; a failed write (a closed pipe, say) is given up silently.
void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void send(const nlohmann::json& object) {
  std::string line;
  try {
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;  // a value that cannot be written is dropped, unreported
  }
  line.push_back('\n');
  std::lock_guard lock(outputLock);
  writeAll(STDOUT_FILENO, line);
}

void logCode(const std::string& code) {
  writeAll(STDERR_FILENO, "[eventkit-helper] " + code + "\n");
}

}  // namespace eventkit
