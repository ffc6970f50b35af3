#include "protocol/output.h"

#include "common/fd_io.h"

namespace eventkit {

void Output::send(const nlohmann::json& object) {
  std::string line;
  try {
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;  // a value that cannot be written is dropped, unreported
  }
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  qb::WriteAll(outputFd_, line);
}

void Output::logCode(const std::string& code) {
  qb::WriteAll(errorFd_, "[eventkit-helper] " + code + "\n");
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
  qb::WriteAll(output_.outputFd_, buffer_);
  buffer_.clear();
}

}  // namespace eventkit
