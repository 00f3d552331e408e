/*
 * Runs a table of version pairs through compare_versions and checks the direction of each result,
 * or its absence for malformed input.
 */
#include "updater/version_order.hpp"

#include <gtest/gtest.h>

namespace tessaly::updater {
namespace {

TEST(VersionOrder, SemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    // Empty means the pair must yield no order, as with the leading zero in "01.0.0".
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.9.16", "0.9.16", 0},
      {"0.9.17", "0.9.16", 1},
      {"0.10.0", "0.9.16", 1},
      {"0.9.9", "0.9.16", -1},
      {"1.0.0", "0.99.99", 1},
      {"0.9.17-beta.1", "0.9.16", 1},
      {"0.9.16-rc.1", "0.9.16", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"0.9.16+build.5", "0.9.16", 0},
      {"v0.9.17", "0.9.16", std::nullopt},
      {"0.9", "0.9.16", std::nullopt},
      {"01.0.0", "0.9.16", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto order = compare_versions(c.a, c.b);
    if (!c.order) {
      EXPECT_FALSE(order);
      continue;
    }
    // A failure returns from the test, so the dereferences below never touch an empty optional.
    ASSERT_TRUE(order);
    // Only signs are compared: 5 would pass for 1, but an expected 0 fails on any nonzero result.
    EXPECT_EQ(*order > 0, *c.order > 0);
    EXPECT_EQ(*order < 0, *c.order < 0);
  }
}

}  // namespace
}  // namespace tessaly::updater
