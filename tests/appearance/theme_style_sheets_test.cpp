/*
 * Pins the CSS generated for themes, from single colour values up to whole sheets. The first tests
 * cover the helpers that parse, filter and tint colours and turn focus fractions into percentages.
 * The sheet tests then compare complete output with stored files, which catches any change in
 * wording or order. The last test feeds unusable colours through the art sheet and requires the
 * same text as plain fallbacks, with a line-by-line check that the rule structure holds.
 */
#include "appearance/theme_style_sheets.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fakes/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::appearance;

TEST(ThemeColours, HexadecimalReading) {
  struct Case {
    std::string text;
    std::optional<Rgb> rgb;
  };
  // Three digits are doubled, so "#abc" gives aa, bb, cc. Six or eight are read in pairs, and each
  // pair may start with a plus: "#+1+2+3" splits into +1, +2, +3, while in "#1+2345" the pair "1+"
  // fails. The digits after \xa9 are written as escapes because a hex escape swallows every hex
  // digit that follows it.
  const Case cases[] = {
      {"#FFF", Rgb{255, 255, 255}},
      {"  #fff\t", Rgb{255, 255, 255}},
      {"#abc", Rgb{0xaa, 0xbb, 0xcc}},
      {"#1d1e1d", Rgb{29, 30, 29}},
      {"#11223344", Rgb{17, 34, 51}},
      {"#112233zz", Rgb{17, 34, 51}},  // the alpha is not examined
      {"#+1+2+3", Rgb{1, 2, 3}},
      {"#+f0000", Rgb{15, 0, 0}},
      {"#1+2345", std::nullopt},
      {"#-10000", std::nullopt},
      {"#12345", std::nullopt},
      {"#1234567", std::nullopt},
      {"#ab", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"fff", std::nullopt},
      {"#ggg", std::nullopt},
      {"#\xc3\xa9\x31\x32\x33\x34", std::nullopt},  // six bytes, one character beyond ASCII
      {"#\xc3\xa9z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_rgb(c.text), c.rgb) << c.text;
}

TEST(ThemeColours, SafeCssColour) {
  const std::string fb = "#0b1118";
  struct Case {
    std::string value;
    std::string out;
  };
  // Four characters, 59 digits and a closing bracket make exactly 64, which is accepted; the same
  // text with one more character falls back.
  const std::string long64 = "rgb(" + std::string(59, '1') + ")";
  // Accepted values are trimmed and otherwise returned unchanged. Named colours and a capitalised
  // function name fall back even though CSS allows them.
  const Case cases[] = {
      {"#123", "#123"},
      {"  rgb(240, 240, 240) ", "rgb(240, 240, 240)"},
      {"rgba(1,2,3,.5)", "rgba(1,2,3,.5)"},
      {"hsl(10, 50%, 20%)", "hsl(10, 50%, 20%)"},
      {"hsla(10, 50%, 20%, 0.5)", "hsla(10, 50%, 20%, 0.5)"},
      {long64, long64},
      {long64 + "1", fb},
      {"#000;} body{display:none", fb},
      {"rgb(0,0,0)}*{", fb},
      {"url(x)", fb},
      {"RGB(1,2,3)", fb},
      {"red", fb},
      {"#fff\"", fb},
      {"#fff/**/", fb},
      {"", fb},
      {"   ", fb},
  };
  for (const auto& c : cases) EXPECT_EQ(css_color(c.value, fb), c.out) << c.value;
}

TEST(ThemeColours, LuminanceTintAndFocus) {
  // The weights 0.299, 0.587 and 0.114 give 206.88, inside the tolerance; 0.2126, 0.7152 and
  // 0.0722 give about 204.7 and would miss it. The grey below shows that the weights add up to
  // one.
  EXPECT_NEAR(luminance({246, 198, 150}), 207.0, 1.0);
  EXPECT_DOUBLE_EQ(luminance({150, 150, 150}), 150.0);
  EXPECT_EQ(tint("#1d1e1d", 0.76, "x"), "rgba(29, 30, 29, 0.76)");
  EXPECT_EQ(tint("#ffffff", 0.3, "x"), "rgba(255, 255, 255, 0.3)");
  EXPECT_EQ(tint("#070c13", 0.06, "x"), "rgba(7, 12, 19, 0.06)");
  EXPECT_EQ(tint("#fff", 0.9, "x"), "rgba(255, 255, 255, 0.9)");
  // An accepted colour that is not hexadecimal passes through as it is and the opacity is dropped.
  // Only a refused value yields the fallback.
  EXPECT_EQ(tint("rgb(240, 240, 240)", 0.9, "x"), "rgb(240, 240, 240)");
  EXPECT_EQ(tint("url(x)", 0.78, "rgba(15, 23, 33, .78)"), "rgba(15, 23, 33, .78)");

  struct Focus {
    double value;
    int percent;
  };
  // Fractions become whole percentages, halves rounded up (0.125 is 12.5, so 13) and held between
  // 0 and 100. NaN needs an answer of its own because converting it to an integer is undefined in
  // C++.
  const Focus focus[] = {{0.0, 0},
                         {0.5, 50},
                         {0.37, 37},
                         {0.28, 28},
                         {1.5, 100},
                         {-0.2, 0},
                         {0.125, 13},
                         {0.004, 0},
                         {0.995, 100},
                         {std::numeric_limits<double>::quiet_NaN(), 0},
                         {std::numeric_limits<double>::infinity(), 100}};
  for (const auto& f : focus) EXPECT_EQ(focus_percent(f.value), f.percent) << f.value;
}

TEST(ThemeColours, SchemeAndSelectionText) {
  ArtThemeMeta meta;
  meta.appearance = "light";
  meta.colors.background = "#2d507f";  // luminance about 75: the appearance wins
  EXPECT_EQ(art_scheme(meta), "light");
  // With "auto" the background decides: its luminance of about 75 is below 128, so the scheme is
  // dark.
  meta.appearance = "auto";
  EXPECT_EQ(art_scheme(meta), "dark");
  meta.colors.background = "#fafafa";
  EXPECT_EQ(art_scheme(meta), "light");
  meta.colors.background = "#808080";  // 128 exactly
  EXPECT_EQ(art_scheme(meta), "light");
  meta.colors.background = "#7f7f7f";
  EXPECT_EQ(art_scheme(meta), "dark");
  // A colour name cannot be read as hexadecimal, so there is no luminance to compare and the
  // scheme stays dark.
  meta.colors.background = "white";
  EXPECT_EQ(art_scheme(meta), "dark");
  meta.appearance = "Light";
  meta.colors.background = "#ffffff";
  EXPECT_EQ(art_scheme(meta), "light");  // decided by the background, not the misspelt word

  // Takes the seven characters after the last "color: " in the sheet, which is one "#rrggbb"
  // value. This relies on the selection rule being the last to set a text colour; a later rule
  // that sets one would be read in its place.
  auto selection_of = [](std::string accent) {
    ArtThemeMeta m;
    m.colors.accent = std::move(accent);
    const std::string sheet = art_style_sheet("art-x", m);
    const auto at = sheet.rfind("color: ");
    return sheet.substr(at + 7, 7);
  };
  // 0x96 is 150 and 0x95 is 149, so dark text starts at a luminance of 150. A light accent in
  // rgb() form still gets white text, because only hexadecimal accents are measured.
  EXPECT_EQ(selection_of("#969696"), "#201a18");
  EXPECT_EQ(selection_of("#959595"), "#ffffff");
  EXPECT_EQ(selection_of("rgb(250, 250, 250)"), "#ffffff");
}

// Read from the source tree, so the tests do not depend on the working directory.
std::string golden(const std::string& name) {
  return tessaly::fakes::read_file(fs::path(TESSALY_SOURCE_DIR) / "tests/appearance/data/sheets" / name);
}

// Picks a different path for each field: a light background under "auto", a text colour that is
// not hexadecimal, a line colour that is refused, an accent right at the 150 limit, and focus
// values that must come out as 13 and 100 percent.
ArtThemeMeta gallery_auto_meta() {
  ArtThemeMeta g;
  g.appearance = "auto";
  g.colors.background = "#fafafa";
  g.colors.panel = "#eeeeee";
  g.colors.text = "rgb(20, 20, 20)";
  g.colors.line = "url(x)";
  g.colors.accent = "#969696";
  g.focus_x = 0.125;
  g.focus_y = 1.5;
  return g;
}

// The comparison is exact, whitespace included, so a deliberate change to a sheet needs its stored
// file updated too.
TEST(ThemeSheets, GoldenSheets) {
  EXPECT_EQ(focus_style_sheet(), golden("focus.css"));
  EXPECT_EQ(custom_style_sheet(), golden("custom.css"));
  EXPECT_EQ(art_style_sheet("art-wukong", preset_meta(*find_preset("wukong"))), golden("wukong.css"));
  EXPECT_EQ(art_style_sheet("art-firefly", preset_meta(*find_preset("firefly"))), golden("firefly.css"));
  EXPECT_EQ(art_style_sheet("art-g-abcdefgh", gallery_auto_meta()), golden("gallery-auto.css"));
  EXPECT_EQ(focus_style_sheet().find("--tessaly-art"), std::string::npos);
}

// Every declaration is one line "  name: value !important;" and every rule opens and closes once.
void expect_well_formed(const std::string& sheet) {
  int depth = 0;
  std::size_t start = 0;
  while (start < sheet.size()) {
    // The last line needs its newline as well, since the next start is counted from the position
    // found here.
    const std::size_t end = sheet.find('\n', start);
    const std::string line = sheet.substr(start, end - start);
    start = end + 1;
    if (line.ends_with("{")) {
      // The depth is compared before it is raised, so a rule opened inside another one fails.
      EXPECT_EQ(depth++, 0) << line;
      EXPECT_TRUE(line.starts_with("html[data-tessaly-theme=")) << line;
      EXPECT_EQ(line.find('{'), line.size() - 1) << line;
    } else if (line == "}") {
      EXPECT_EQ(depth--, 1);
    } else if (depth == 1) {
      EXPECT_TRUE(line.starts_with("  ") && line.ends_with(" !important;")) << line;
      // Two leading spaces and the twelve characters of " !important;" make the 14 removed,
      // leaving "name: value". A semicolon, brace or exclamation mark in what remains means a
      // value has broken out of its declaration.
      const std::string body = line.substr(2, line.size() - 14);
      EXPECT_EQ(body.find_first_of("{};!"), std::string::npos) << line;
    } else {
      // Outside a rule only selectors continued by a comma are allowed, so blank lines and CSS
      // comments fail too.
      EXPECT_TRUE(line.starts_with("html[data-tessaly-theme=") && line.ends_with(",")) << line;
    }
  }
  EXPECT_EQ(depth, 0);
}

// The appearance gets the text along with all eight colours, so it is covered as well.
ArtThemeMeta all_colours(const std::string& value) {
  ArtThemeMeta meta;
  meta.appearance = value;
  meta.colors = ArtColors{value, value, value, value, value, value, value, value};
  return meta;
}

TEST(ThemeSheets, HostileColoursStayInTheirDeclaration) {
  // "none" is not an accepted colour, so this sheet consists of fallbacks and serves as the
  // reference below.
  const std::string fallbacks = art_style_sheet("art-x", all_colours("none"));
  // Fixes one fallback by its text, so the loop does not merely show that two sheets agree.
  EXPECT_NE(fallbacks.find("background: rgba(15, 23, 33, .84)"), std::string::npos);
  // The "#" followed by 64 letters is 65 characters long and is there for the length limit; the
  // others try to close the value, the rule or the style element.
  const std::string hostile[] = {"#000;} body{display:none", "rgb(0,0,0)}*{",
                                 "#" + std::string(64, 'a'), "rgb(1,2,3) !important; color: red",
                                 "hsl(1,1%,1%)\n}\nhtml{",   "</style><script>"};
  for (const auto& value : hostile) {
    const std::string sheet = art_style_sheet("art-x", all_colours(value));
    expect_well_formed(sheet);
    EXPECT_EQ(sheet.find("display:none"), std::string::npos) << value;
    EXPECT_EQ(sheet.find("script"), std::string::npos) << value;
    EXPECT_EQ(sheet.find("red"), std::string::npos) << value;
    // Every colour fell back.
    EXPECT_TRUE(sheet == fallbacks) << value;
  }
  expect_well_formed(focus_style_sheet());
  expect_well_formed(custom_style_sheet());
}

}  // namespace
