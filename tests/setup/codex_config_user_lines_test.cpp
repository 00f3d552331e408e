/*
 * Checks what user_lines_before_setup takes from a config.toml before a setup changes it: a map
 * from key to the user's own text for it, and the shape of the file's beginning and end. An error
 * means the file could not be read as TOML, an empty optional means the managed provider or its
 * marker is already there, and an empty map means there was nothing to keep.
 */
#include "setup/codex_user_lines.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "setup/codex_config_fixture.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using testing::kUsersOwnProvider;

// The user's own top-level lines for the keys a setup sets, as the first setup keeps them.
class CodexConfigUserLines : public testing::CodexConfigFile {};

TEST_F(CodexConfigUserLines, TheFirstSetupKeepsHowTheUsersFileBeginsAndEnds) {
  // The shape holds the leading white space, the trailing white space, and whether every line ends
  // in CR LF. "\n\t a = 1 \n\n" gives "\n\t " and " \n\n"; one bare LF among CR LF lines makes the
  // flag false. A byte-order mark is not counted as leading space, text of white space alone goes
  // wholly to the end, and lone CR line ends give no shape.
  const std::pair<std::string, std::optional<CodexFileShape>> cases[] = {
      {"a = 1\n", CodexFileShape{"", "\n", false}},
      {"a = 1", CodexFileShape{"", "", false}},
      {"\n\t a = 1 \n\n", CodexFileShape{"\n\t ", " \n\n", false}},
      {"a = 1\r\nb = 2\r\n", CodexFileShape{"", "\r\n", true}},
      {"a = 1\r\nb = 2\n", CodexFileShape{"", "\n", false}},
      {"\xEF\xBB\xBF a = 1\n", CodexFileShape{" ", "\n", false}},
      {"\n\n", CodexFileShape{"", "\n\n", false}},
      {"a = 1\u3000\n", CodexFileShape{"", "\u3000\n", false}},
      {"a = 1\rb = 2\r", std::nullopt},
  };
  for (const auto& [text, shape] : cases) {
    SCOPED_TRACE(text);
    put(text);
    auto lines = user_lines_before_setup(config());
    ASSERT_TRUE(lines.ok()) << lines.error();
    ASSERT_TRUE(lines->has_value());
    EXPECT_EQ((*lines)->shape, shape);
  }
}

TEST_F(CodexConfigUserLines, OnlyTheUsersOwnTopLevelPairsAreKeptBeforeTheManagedProviderIsThere) {
  using Lines = std::optional<CodexUserLines>;
  // A value over several lines is kept whole with CR LF turned into LF, and a comment after a
  // value stays with it. Under [profiles.a] the managed provider's name does not count as a setup,
  // so that case gives an empty map, not an empty optional.
  const std::pair<std::string, Lines> cases[] = {
      {kUsersOwnProvider,
       CodexUserLines{{"model", "model = \"gpt-5\"            # the default model"},
                      {"model_provider", "model_provider = \"azure\""},
                      {"model_reasoning_effort", "model_reasoning_effort = \"high\" # think harder"}}},
      {"a = 1\r\nmodel = [\r\n  \"x\",\r\n]\r\n", CodexUserLines{{"model", "model = [\n  \"x\",\n]"}}},
      {"model_catalog_json = \"/home/me/catalog.json\"\n",
       CodexUserLines{{"model_catalog_json", "model_catalog_json = \"/home/me/catalog.json\""}}},
      {"[profiles.a]\nmodel = \"o3\"\nmodel_provider = \"tessaly_router\"\n", CodexUserLines{}},
      {"model = \"o3\"\nmodel_provider = \"tessaly_router\"\n", std::nullopt},
      {"model = \"o3\"\n[model_providers.tessaly_router]\nname = \"x\"\n", std::nullopt},
      {"model = \"o3\"\n# >>> Tessaly Managed Config\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    put(text);
    auto lines = user_lines_before_setup(config());
    ASSERT_TRUE(lines.ok()) << lines.error();
    // The lines; how the file begins and ends is the next test's.
    ASSERT_EQ(lines->has_value(), expected.has_value());
    using Map = std::map<std::string, std::string>;
    if (*lines) {
      // The casts compare the map part alone, since the expected values set no shape.
      EXPECT_EQ(static_cast<const Map&>(**lines), static_cast<const Map&>(*expected));
    }
  }
  fs::remove(config());
  EXPECT_EQ(user_lines_before_setup(config()).value_or(std::nullopt), CodexUserLines{});
  // The byte 0xFF never occurs in UTF-8, so the parse fails and must surface as an error, not as a
  // file without user lines.
  put("model = \"\xff\"\n");
  auto unreadable = user_lines_before_setup(config());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("读取 Codex 配置失败: ")) << unreadable.error();
}

}  // namespace
}  // namespace tessaly::setup
