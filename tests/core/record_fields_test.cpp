#include "core/record_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessaly::core {
namespace {

// The boolean members of a record: absent and null are none, anything but a boolean is refused.
TEST(RecordFields, BooleanMembers) {
  struct Case {
    const char* record;
    std::optional<bool> value;  // of the optional reader
    std::string refusal;        // of the required reader when it has no value; the optional one's too
                                // when the member is of the wrong type
  };
  const Case cases[] = {
      {R"({"flag":true})", true, ""},
      {R"({"flag":false,"other":1})", false, ""},
      {R"({})", std::nullopt, "missing field `flag`"},
      {R"({"flag":null})", std::nullopt, "missing field `flag`"},
      {R"([true])", std::nullopt, "missing field `flag`"},
      {R"({"flag":1})", std::nullopt, "invalid type: number, expected a boolean for `flag`"},
      {R"({"flag":"true"})", std::nullopt, "invalid type: string, expected a boolean for `flag`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Json record = Json::parse(c.record);
    auto required = bool_field(record, "flag");
    auto optional = optional_bool_field(record, "flag");
    if (c.value) {
      ASSERT_TRUE(required.ok()) << required.error();
      EXPECT_EQ(*required, *c.value);
      ASSERT_TRUE(optional.ok());
      EXPECT_EQ(*optional, c.value);
      continue;
    }
    ASSERT_FALSE(required.ok());
    EXPECT_EQ(required.error(), c.refusal);
    const bool wrong_type = c.refusal.starts_with("invalid type");
    ASSERT_EQ(optional.ok(), !wrong_type);
    if (wrong_type)
      EXPECT_EQ(optional.error(), c.refusal);
    else
      EXPECT_FALSE(*optional);
  }
}

}  // namespace
}  // namespace tessaly::core
