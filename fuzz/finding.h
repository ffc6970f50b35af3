// What a fuzz target does when an input shows a fault that is no crash of its own: say what
// it saw and abort, so libFuzzer keeps the input as a reproducer and the replay test fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qb::fuzz {

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qb::fuzz
