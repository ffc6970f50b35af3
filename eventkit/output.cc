#include "output.h"

#include <unistd.h>

#include <cerrno>

namespace eventkit {

namespace {

// Writes all of `bytes`; a failed write (a closed pipe, say) is given up silently.
void writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void Output::send(const nlohmann::json& object) {
  std::string line;
  try {
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;  // a value that cannot be written is dropped, unreported
  }
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  writeAll(outputFd_, line);
}

void Output::logCode(const std::string& code) {
  writeAll(errorFd_, "[eventkit-helper] " + code + "\n");
}

Output::Line::Line(Output& output) : output_(output), lock_(output.mutex_) {
  buffer_.reserve(kChunk + kChunk / 4);
}

Output::Line::~Line() {
  // Never allocates here: the buffer always has room once it is empty.
  if (buffer_.size() == buffer_.capacity()) flush();
  buffer_.push_back('\n');
  flush();
}

void Output::Line::flush() {
  writeAll(output_.outputFd_, buffer_);
  buffer_.clear();
}

}  // namespace eventkit
