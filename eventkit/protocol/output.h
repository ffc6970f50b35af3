// Standard output and standard error of the calendar helper.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace eventkit {

// The helper's response lines and log lines. Lines from any thread are written whole: a
// response, a "changed" event and an access answer never cut into each other.
// A write that fails (the parent closed the pipe, say) is given up silently: the helper goes
// on until its input ends.
class Output {
 public:
  // Writes to the descriptors given; both stay open and owned by the caller.
  Output(int outputFd, int errorFd) : outputFd_(outputFd), errorFd_(errorFd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes the object as one compact JSON line. Strings that are not valid UTF-8 (from a
  // calendar file, say) are written with U+FFFD in place of the bad bytes.
  void send(const nlohmann::json& object);

  // Writes "[eventkit-helper] <code>" to standard error in one write.
  void logCode(const std::string& code);

  // One line written in pieces as they are made, so a response of many megabytes is never
  // held whole. The line holds the output from construction to destruction; other lines
  // wait. Whatever is appended must be finished JSON text; the destructor ends the line.
  class Line {
   public:
    explicit Line(Output& output);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Room for appending; handed out in chunks of the size below.
    std::string& buffer() { return buffer_; }
    // Writes what the buffer holds once it has grown past a chunk.
    void flushIfFull() {
      if (buffer_.size() >= kChunk) flush();
    }

   private:
    static constexpr size_t kChunk = 256 * 1024;
    void flush();

    Output& output_;
    std::lock_guard<std::mutex> lock_;
    std::string buffer_;
  };

 private:
  const int outputFd_;
  const int errorFd_;
  std::mutex mutex_;  // held while a line of standard output is written
};

}  // namespace eventkit
