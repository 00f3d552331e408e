/*
 * Checks that an apply record survives rendering and parsing, and that the parser refuses damaged
 * numbers with one common error prefix.
 */
#include "appearance/apply_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaly::appearance {
namespace {

TEST(ApplyRecord, RoundTrips) {
  // The start time and port sit at the top of 64 and 16 unsigned bits, so a field narrowed on the
  // way shows up.
  const ApplyRecord record{1234, 18446744073709551615ull, true, 65535};
  auto parsed = parse_apply_record(render_apply_record(record));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, record);
}

// A damaged record is incomplete unless each number is an integer its field can hold: nothing is cut,
// wrapped or converted out of range.
TEST(ApplyRecord, NumbersMustFitTheirFields) {
  // Arguments are pasted in as raw JSON text, so a case can hold numbers that the record's own
  // integer types could not carry.
  auto record = [](const std::string& pid, const std::string& start, const std::string& port) {
    return R"({"pid":)" + pid + R"(,"processStart":)" + start + R"(,"appWasRunning":false,"port":)" + port + "}";
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // 2147483647 is the largest pid accepted. 1234.0 fails although it is whole, and
  // 18446744073709551616 is one past the largest start time.
  const Case cases[] = {
      {record("1234", "5", "9222"), true},
      {record("2147483647", "0", "0"), true},
      {record("4294968530", "5", "9222"), false},  // would wrap to 1234
      {record("2147483648", "5", "9222"), false},
      {record("1234.5", "5", "9222"), false},
      {record("1234.0", "5", "9222"), false},
      {record("1e92", "5", "9222"), false},
      {record("\"1234\"", "5", "9222"), false},
      {record("1234", "-1", "9222"), false},
      {record("1234", "18446744073709551616", "9222"), false},
      {record("1234", "1e19", "9222"), false},
      {record("1234", "5", "65536"), false},
      {record("1234", "5", "-1"), false},
      {record("1234", "5", "9222.5"), false},
      {record("1234", "5", "1e92"), false},
      {R"({"pid":1234,"processStart":5,"appWasRunning":1,"port":9222})", false},
      {R"({"pid":1234,"processStart":5,"appWasRunning":true})", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_apply_record(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (!parsed.ok()) {
      EXPECT_TRUE(parsed.error().starts_with("the record is incomplete")) << parsed.error();
    }
  }
  // Names the wrap itself: 4294968530 - 4294967296 = 1234, which would be the pid of an unrelated
  // process.
  auto wrapped = parse_apply_record(record("4294968530", "5", "9222"));
  EXPECT_FALSE(wrapped.ok() && wrapped->pid == 1234);
}

}  // namespace
}  // namespace tessaly::appearance
