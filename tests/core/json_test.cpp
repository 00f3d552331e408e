#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tessaly::core {
namespace {

TEST(StrictJsonReader, RejectsWhatALenientReaderWouldAccept) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},
      {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"a":1})", false},
      {R"({"o":{"x":1,"x":1}})", false},
      {R"([{"x":[{"k":1,"k":2}]}])", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {" {\"a\":1}\n ", true},
      {"", false},
      {"\"\xFF\"", false},
      {R"("\ud800")", false},  // lone surrogate escape
      {R"({"a":1,})", false},
      {"[1,2,]", false},
      {"NaN", false},
      // A NUL ends the reader's input: what follows it must not be ignored.
      {"[1]\0]"s, false},
      {"{\"a\":1}\0{\"evil\":2}"s, false},
      {"\0"s, false},
      {"\"a\0b\""s, false},
      {R"("a\u0000b")", true},  // an escaped NUL is a character like any other
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(parse_json(text).ok(), ok) << text;
    EXPECT_EQ(parse_ordered_json(text).ok(), ok) << text;
  }
  auto dup = parse_json(R"({"request":{},"request":{}})");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("request"), std::string::npos) << dup.error();
}

TEST(StrictJsonReader, KeepsValuesExactly) {
  auto v = parse_ordered_json(R"({"z":18446744073709551615,"a":-9223372036854775808,"m":[true,null,1.5,"\u4e2d"]})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(to_compact(*v),
            "{\"z\":18446744073709551615,\"a\":-9223372036854775808,\"m\":[true,null,1.5,\"\xE4\xB8\xAD\"]}");
  auto sorted = parse_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(to_compact(*sorted), R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(JsonWriter, NeverThrowsOnBadUtf8AndPrettyUsesTwoSpaces) {
  OrderedJson v = OrderedJson::object();
  v["b"] = std::string("ok\xFFok");
  v["a"] = OrderedJson::array({1});
  EXPECT_EQ(to_compact(v), "{\"b\":\"ok\xEF\xBF\xBDok\",\"a\":[1]}");
  EXPECT_EQ(to_pretty(v), "{\n  \"b\": \"ok\xEF\xBF\xBDok\",\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(to_compact(Json(std::string("\xC3"))), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(to_pretty(Json::object()), "{}");
}

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Every reader stops at kMaxJsonDepth before it reads deeper, so that no value it gives can
// overflow the stack of a recursive copy, comparison or dump; the bound itself is read, and its
// value copied and written.
TEST(StrictJsonReader, NestingDeeperThanTheBoundIsRefused) {
  const std::string refused = "JSON nested deeper than 256 levels";
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth, "{\"a\":", "}"), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      {nested(kMaxJsonDepth / 2 + 1, "[{\"k\":", "}]"), false},
      {nested(150'000), false},
      {std::string(300'000, '['), false},  // never closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12) + " … " + std::to_string(c.text.size()) + " bytes");
    auto plain = parse_json(c.text);
    auto ordered = parse_ordered_json(c.text);
    auto lenient = parse_json_keeping_last_duplicate(c.text);
    ASSERT_EQ(plain.ok(), c.ok);
    ASSERT_EQ(ordered.ok(), c.ok);
    ASSERT_EQ(lenient.ok(), c.ok);
    if (c.ok) {
      Json copy = *plain;  // a recursive walk of the deepest value allowed
      EXPECT_EQ(copy, *lenient);
      EXPECT_EQ(to_compact(*ordered), c.text);
    } else {
      EXPECT_EQ(plain.error(), refused);
      EXPECT_EQ(ordered.error(), refused);
      EXPECT_EQ(lenient.error(), refused);
    }
  }
  // A limit of the caller's own never raises the bound.
  EXPECT_EQ(parse_json(nested(kMaxJsonDepth + 1), JsonLimits{1'000'000, 1'000'000}).error(), refused);
}

// For outside answers that may repeat a key: the last value counts, and everything else is
// refused as the strict reader refuses it.
TEST(StrictJsonReader, KeepingTheLastDuplicateIsTheOnlyLeniency) {
  auto v = parse_json_keeping_last_duplicate(R"({"a":1,"b":{"x":[1],"x":{"y":2}},"a":[3]})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(to_compact(*v), R"({"a":[3],"b":{"x":{"y":2}}})");
  using namespace std::string_literals;
  for (const std::string& text :
       {R"({"a":1} x)"s, "\"\xFF\""s, "[1]\0]"s, R"({"a":1,})"s, ""s, "NaN"s, R"("\ud800")"s}) {
    EXPECT_FALSE(parse_json_keeping_last_duplicate(text).ok()) << text;
  }
}

TEST(StrictJsonReader, LimitsBoundNestingAndValueCount) {
  const JsonLimits limits{3, 6};
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"[[[1]]]", true},            // three levels, four values
      {"[[[[]]]]", false},          // four levels
      {R"({"a":{"b":[]}})", true},  // three levels, three values
      {R"({"a":{"b":{"c":{}}}})", false},
      {"[1,2,3,4,5]", true},           // six values
      {"[1,2,3,4,5,6]", false},        // seven
      {"[[],[],[],[],[],[]]", false},  // empty containers count too
      {std::string(1 << 20, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = parse_json(c.text, limits);
    EXPECT_EQ(v.ok(), c.ok) << (v.ok() ? std::string() : v.error());
  }
  EXPECT_EQ(parse_json(std::string(100, '['), limits).error(), "JSON nested deeper than 3 levels");
  EXPECT_EQ(parse_json("[1,2,3,4,5,6]", limits).error(), "JSON holds more than 6 values");
  EXPECT_FALSE(parse_json(R"([1,{"a":1,"a":2}])", limits).ok());  // still strict
}

// Both record types read a text member alike; null is a value for a required field, none for an
// optional one.
TEST(JsonFields, TextMembersNameTheKeyAtFault) {
  struct Case {
    const char* record;
    bool ok;
    const char* required;  // the text, or the error
    const char* optional;  // the text, "(none)", or the error
  };
  const Case cases[] = {
      {R"({"name":"a b"})", true, "a b", "a b"},
      {R"({"name":""})", true, "", ""},
      {R"({"other":"x"})", false, "missing field `name`", "(none)"},
      {R"({"name":null})", false, "invalid type: null, expected a string for `name`", "(none)"},
      {R"({"name":7})", false, "invalid type: number, expected a string for `name`",
       "invalid type: number, expected a string for `name`"},
      {R"({"name":["a"]})", false, "invalid type: array, expected a string for `name`",
       "invalid type: array, expected a string for `name`"},
      {R"({"name":{"a":1}})", false, "invalid type: object, expected a string for `name`",
       "invalid type: object, expected a string for `name`"},
      {R"(["name"])", false, "missing field `name`", "(none)"},
  };
  const auto shown = [](const auto& r) { return r.ok() ? (*r ? **r : std::string("(none)")) : r.error(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const Json plain = *parse_json(c.record);
    const OrderedJson ordered = *parse_ordered_json(c.record);
    auto a = text_field(plain, "name");
    auto b = text_field(ordered, "name");
    EXPECT_EQ(a.ok(), c.ok);
    EXPECT_EQ(a.ok() ? *a : a.error(), c.required);
    EXPECT_EQ(b.ok() ? *b : b.error(), c.required);
    EXPECT_EQ(shown(optional_text_field(plain, "name")), c.optional);
    EXPECT_EQ(shown(optional_text_field(ordered, "name")), c.optional);
  }
  EXPECT_EQ(invalid_type(Json(true), "a map", "k").message, "invalid type: boolean, expected a map for `k`");
}

}  // namespace
}  // namespace tessaly::core
