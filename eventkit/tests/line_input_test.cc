#include "line_input.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace eventkit {
namespace {

const std::string kTooLong = "<too long>";

// Feeds `bytes` through a pipe, in pieces of `piece` bytes, and collects the lines (a line
// over the limit as kTooLong).
std::vector<std::string> linesOf(const std::string& bytes, size_t maxLine = 64u << 20,
                                 size_t piece = 7) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t i = 0; i < bytes.size(); i += piece) {
      size_t n = std::min(piece, bytes.size() - i);
      EXPECT_EQ(write(fds[1], bytes.data() + i, n), static_cast<ssize_t>(n));
    }
    close(fds[1]);
  });
  LineInput input(fds[0], maxLine);
  std::vector<std::string> lines;
  while (auto line = input.next()) {
    EXPECT_TRUE(!line->tooLong || line->text.empty());
    lines.push_back(line->tooLong ? kTooLong : line->text);
  }
  writer.join();
  close(fds[0]);
  return lines;
}

TEST(LineInput, SplitsAtLineFeedsAndDropsTerminators) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(linesOf("a\nb\r\n\nc"), (Lines{"a", "b", "", "c"}));
  EXPECT_EQ(linesOf("a\r\r\n"), (Lines{"a\r"}));
  EXPECT_EQ(linesOf("only\r"), (Lines{"only"}));
  EXPECT_EQ(linesOf("x\ry\n"), (Lines{"x\ry"}));
  EXPECT_EQ(linesOf(std::string("n\0ul\n", 5)), (Lines{std::string("n\0ul", 4)}));
  EXPECT_EQ(linesOf(""), Lines{});
}

TEST(LineInput, LongLinesArriveWholeUpToTheLimit) {
  std::string big(3u << 20, 'x');
  auto lines = linesOf(big + "\nnext\n", 64u << 20, 65536);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "next");

  // Past the limit the whole line is dropped, none of its bytes turn into lines of their
  // own, however the bytes arrive (the line feed may come in the same read as the excess).
  using Lines = std::vector<std::string>;
  const std::string y100(100, 'y');
  const std::pair<std::string, Lines> cases[] = {
      {std::string(1000, 'y') + "\nafter\n", {kTooLong, "after"}},
      {y100 + "y\nafter\n", {kTooLong, "after"}},
      {y100 + "\r\n" + y100 + "\n", {y100, y100}},  // the CR of CR LF is no part of the line
      {y100 + "y\r\n", {kTooLong}},
      {"{\"id\":1}" + std::string(200, ' '), {kTooLong}},  // the last line, without a line feed
      {y100 + "y\r", {kTooLong}},
  };
  for (size_t piece : {1u, 64u, 4096u}) {
    for (const auto& [bytes, expected] : cases)
      EXPECT_EQ(linesOf(bytes, 100, piece), expected) << piece << ": " << bytes.substr(0, 12);
  }
}

TEST(RepairUtf8, ReplacesEachIllFormedSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC3", fffd},                                  // truncated at the end
      {"\xE2\x82" "x", fffd + "x"},                    // truncated in the middle
      {"\xC0\xAF", fffd + fffd},                       // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // beyond U+10FFFF
      {"\x80\x80", fffd + fffd},                       // stray continuation bytes
      {std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repairUtf8(in), out) << in;
}

TEST(JsonNestingDepth, CountsOnlyStructure) {
  EXPECT_EQ(jsonNestingDepth("1"), 0u);
  EXPECT_EQ(jsonNestingDepth(R"({"a":[1,{"b":[]}]})"), 4u);
  EXPECT_EQ(jsonNestingDepth(R"({"a":"[[[[{{{\"[["})"), 1u);
  EXPECT_EQ(jsonNestingDepth(std::string(100000, '[')), 100000u);
  EXPECT_EQ(jsonNestingDepth("]]]]{"), 1u);
}

}  // namespace
}  // namespace eventkit
