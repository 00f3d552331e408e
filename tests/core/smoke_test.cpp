#include <gtest/gtest.h>

#include "core/json.hpp"

namespace tessaly::core {
namespace {

TEST(StrictJson, RejectsDuplicateKeysAndTrailingGarbage) {
  EXPECT_TRUE(parse_json(R"({"a":1,"b":{"a":2}})").ok());
  EXPECT_FALSE(parse_json(R"({"a":1,"a":2})").ok());
  EXPECT_FALSE(parse_json(R"({"a":{"x":1,"x":1}})").ok());
  EXPECT_FALSE(parse_json(R"({"a":1} x)").ok());
  EXPECT_FALSE(parse_json("\"\xff\"").ok());
}

TEST(StrictJson, OrderedKeepsInsertionOrder) {
  auto v = parse_ordered_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_compact(*v), R"({"z":1,"a":2})");
  EXPECT_EQ(to_compact(Json{{"z", 1}, {"a", 2}}), R"({"a":2,"z":1})");
}

}  // namespace
}  // namespace tessaly::core
