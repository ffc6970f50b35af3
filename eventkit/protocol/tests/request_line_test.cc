/*
 * Checks the depth count on a scalar, mixed nesting, strings and unbalanced text.
 */
#include "protocol/request_line.h"

#include <gtest/gtest.h>

#include <string>

namespace eventkit {
namespace {

TEST(JsonNestingDepth, CountsOnlyStructure) {
  EXPECT_EQ(jsonNestingDepth("1"), 0u);
  EXPECT_EQ(jsonNestingDepth(R"({"a":[1,{"b":[]}]})"), 4u);
  // The escaped quote keeps the string open, so only the outer brace counts.
  EXPECT_EQ(jsonNestingDepth(R"({"a":"[[[[{{{\"[["})"), 1u);
  EXPECT_EQ(jsonNestingDepth(std::string(100000, '[')), 100000u);
  EXPECT_EQ(jsonNestingDepth("]]]]{"), 1u);
}

}  // namespace
}  // namespace eventkit
