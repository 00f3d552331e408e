#include <gtest/gtest.h>

#include <chrono>

#include "core/timestamps.hpp"

namespace tessaly::core {
namespace {

using namespace std::chrono;

system_clock::time_point at(nanoseconds since_epoch) {
  return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch));
}

TEST(Timestamps, Rfc3339WritesOnlyTheSignificantFraction) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0s, "1970-01-01T00:00:00Z"},
      {500ms, "1970-01-01T00:00:00.5Z"},
      {123456789ns, "1970-01-01T00:00:00.123456789Z"},
      {1ns, "1970-01-01T00:00:00.000000001Z"},
      {120ms, "1970-01-01T00:00:00.12Z"},
      {1700000000s, "2023-11-14T22:13:20Z"},
      {951782400s + 86399s, "2000-02-29T23:59:59Z"},
      {-1s, "1969-12-31T23:59:59Z"},
      {-500ms, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& [since, expected] : cases) {
    auto text = rfc3339_at(at(since));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, expected);
  }
}

TEST(Timestamps, UnixSecondsAreWholeAndNeverNegative) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {0s, "0"}, {1999ms, "1"}, {1700000000s, "1700000000"}, {-1s, "0"}, {-1ns, "0"}, {-100000s, "0"},
  };
  for (const auto& [since, expected] : cases) EXPECT_EQ(unix_timestamp_at(at(since)), expected);
}

TEST(Timestamps, NowIsReadable) {
  auto text = rfc3339_timestamp();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->back(), 'Z');
  EXPECT_EQ(text->at(10), 'T');
  EXPECT_GT(std::stoll(unix_timestamp()), 1700000000);
}

}  // namespace
}  // namespace tessaly::core
