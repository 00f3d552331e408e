#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"
#include "core/utf8_lossy.hpp"

namespace tessaly::core {
namespace {

TEST(Text, Utf8Validity) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},  // 中文
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xC0\xAF", false},                 // overlong
      {"\xE0\x80\xAF", false},             // overlong
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xE4\xB8", false},                 // cut short
      {"\x80", false},                     // lone continuation
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xE3\x80\x80"
       "全角\xE3\x80\x80",
       "全角"},                                                    // U+3000 ideographic space
      {"\xC2\xA0x\xC2\x85", "x"},                                  // NBSP, NEL
      {"\xE2\x80\xA8x\xE2\x80\xAF\xE2\x81\x9F", "x"},              // U+2028, U+202F, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the BOM
      {" \xC2 ", "\xC2"},                                          // a broken byte is kept
      {"\xC0\xA0x", "\xC0\xA0x"},                                  // an overlong space is not a space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim(input), expected) << input;
}

TEST(Text, PrefixEndsOnACharacterBoundary) {
  const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";  // two 3-byte characters
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 5, "abc"},       {"abc", 2, "ab"}, {zh, 6, zh}, {zh, 5, "\xE4\xB8\xAD"},
      {zh, 3, "\xE4\xB8\xAD"}, {zh, 2, ""},      {zh, 0, ""}, {"a" + zh, 3, "a"},
  };
  for (const auto& [text, max, expected] : cases) EXPECT_EQ(utf8_prefix(text, max), expected) << max;
}

TEST(Text, AsciiCaseHelpers) {
  EXPECT_TRUE(starts_with_ignore_ascii_case("operation_busy: x", "OPERATION_BUSY:"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("OPERATION", "OPERATION_BUSY"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));  // é vs É: ASCII only
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
}

TEST(Text, LossyUtf8ReplacesEachMaximalBadSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE4\xB8", r},  // truncated at the end: one replacement
      {"\xE4\xB8"
       "a",
       r + "a"},  // the breaking byte starts over
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                  // overlong lead: each byte alone
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},
      {"\xE4\xB8\xE4\xB8\xAD", r + "\xE4\xB8\xAD"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(utf8_lossy(input), expected);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(input)));
  }
}

}  // namespace
}  // namespace tessaly::core
