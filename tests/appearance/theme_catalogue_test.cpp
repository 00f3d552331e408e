/*
 * Checks how theme ids, art records and the preset list are read and written. Ids and colour
 * records run through tables of cases, each giving an input and either the expected fields or a
 * refusal. The metadata test reads a record, writes it back as compact JSON and reads that again,
 * so reader and writer must agree on keys and types. The preset test follows each listed image
 * from its data URL back to the bytes in the preset table, then has the image validator confirm
 * format and pixel size.
 */
#include "appearance/theme_catalogue.hpp"

#include <string>

#include <gtest/gtest.h>

#include "appearance/custom_theme.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"

namespace {

using namespace tessaly::appearance;
using tessaly::core::Json;
using tessaly::core::parse_json;

// Matching is on the whole string, so a trailing space or a capital letter is enough for a
// refusal. The error text shows how far an id got: a known prefix with a bad remainder has its own
// message, while anything else is an unsupported theme.
TEST(ThemeIds, GrammarIsExactAndCaseSensitive) {
  struct Case {
    std::string id;
    std::string error;  // "" when accepted
    ThemeKind kind = ThemeKind::official;
    std::string rest = "";
  };
  // For gallery ids, 8 and 64 characters after "ver_" pass, while 3 and 65 are refused, as are
  // capitals and a hyphen. Refused rows leave kind and rest at their defaults because the loop
  // does not read them.
  const Case cases[] = {
      {"official", "", ThemeKind::official, ""},
      {"focus", "", ThemeKind::focus, ""},
      {"custom", "", ThemeKind::custom, ""},
      {"preset:wukong", "", ThemeKind::preset, "wukong"},
      {"preset:firefly", "", ThemeKind::preset, "firefly"},
      {"preset:vault-office", "", ThemeKind::preset, "vault-office"},
      {"gallery:ver_abcdefgh", "", ThemeKind::gallery, "ver_abcdefgh"},
      {"gallery:ver_" + std::string(64, '9'), "", ThemeKind::gallery, "ver_" + std::string(64, '9')},
      {"preset:WUKONG", "未知的内置主题"},
      {"preset:", "未知的内置主题"},
      {"preset:wukong ", "未知的内置主题"},
      {"Preset:wukong", "不支持的主题"},
      {"wukong", "不支持的主题"},
      {"Official", "不支持的主题"},
      {"focus ", "不支持的主题"},
      {"", "不支持的主题"},
      {"gallery:ver_abc", "主题版本标识不合法"},
      {"gallery:ver_ABCDEFGH", "主题版本标识不合法"},
      {"gallery:ver_abcd-efgh", "主题版本标识不合法"},
      {"gallery:ver_" + std::string(65, 'a'), "主题版本标识不合法"},
      {"gallery:", "主题版本标识不合法"},
  };
  for (const auto& c : cases) {
    auto id = parse_theme_id(c.id);
    // An empty error text doubles as the mark of acceptance, so a row for a refused id must name
    // its message.
    if (c.error.empty()) {
      ASSERT_TRUE(id.ok()) << c.id << ": " << id.error();
      EXPECT_EQ(id->kind, c.kind) << c.id;
      EXPECT_EQ(id->rest, c.rest) << c.id;
    } else {
      ASSERT_FALSE(id.ok()) << c.id;
      EXPECT_EQ(id.error(), c.error) << c.id;
    }
  }
}

TEST(ArtRecords, ColoursReadPerKeyAsObjectOrArray) {
  struct Case {
    std::string json;
    bool ok;
    std::string accent = "#8095a5";
    std::string line = "#3f3f3f";
  };
  // Array entries are taken by position: the fourth is the accent and the eighth the line colour.
  // Four entries therefore set accent to "#333" and leave line at "#3f3f3f", and a ninth entry is
  // refused. Unknown object keys are ignored, and "Line" counts as unknown because keys are
  // case-sensitive. A present key must hold a string; null does not stand for the default.
  const Case cases[] = {
      {R"({})", true},
      {R"({"accent":"#123456"})", true, "#123456"},
      {R"({"accent":"#123456","shadow":"#000","Line":"x"})", true, "#123456"},
      {R"(["#000","#111","#222","#333"])", true, "#333"},
      {R"(["a","b","c","d","e","f","g","h"])", true, "d", "h"},
      {R"([])", true},
      {R"(["a","b","c","d","e","f","g","h","i"])", false},
      {R"({"accent":1})", false},
      {R"({"accent":null})", false},
      {R"(["#000",null])", false},
      {R"("#000")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto colors = read_art_colors(Json::parse(c.json));
    ASSERT_EQ(colors.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(colors->accent, c.accent) << c.json;
    EXPECT_EQ(colors->line, c.line) << c.json;
    // A non-empty array brings its own background, so that case compares the value with itself.
    // Objects and the empty array must keep the default.
    EXPECT_EQ(colors->background, c.json.starts_with("[\"") ? colors->background : "#0b1118");
  }
  // A key given twice never reaches the record: the strict reader refuses the text.
  EXPECT_FALSE(parse_json(R"({"text":"#fff","text":"#000"})").ok());
}

TEST(ArtRecords, MetadataDefaultsAndTypes) {
  auto empty = read_art_theme_meta(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, ArtThemeMeta{});
  EXPECT_EQ(empty->appearance, "dark");
  EXPECT_EQ(empty->mime, "image/jpeg");
  EXPECT_EQ(empty->focus_x, 0.5);
  EXPECT_EQ(empty->colors, ArtColors{});

  // The integer 1 is accepted for a fractional field, the unknown "extra" key is ignored, and a
  // colours object with only "text" keeps the default accent.
  auto full = read_art_theme_meta(Json::parse(
      R"({"name":"N","appearance":"auto","focusX":1,"focusY":-0.25,"colors":{"text":"#eee"},"storedFile":"background.png","mime":"image/png","extra":{}})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->name, "N");
  EXPECT_EQ(full->appearance, "auto");
  EXPECT_EQ(full->focus_x, 1.0);
  EXPECT_EQ(full->focus_y, -0.25);
  EXPECT_EQ(full->colors.text, "#eee");
  EXPECT_EQ(full->colors.accent, "#8095a5");
  EXPECT_EQ(full->stored_file, "background.png");

  // Five positional values fill name, author, license, appearance and focusX in that order. What
  // lies beyond the end of the array keeps its default, hence 0.5 for focus_y.
  auto positional = read_art_theme_meta(Json::parse(R"(["N","A","MIT","light",0.1])"));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->license, "MIT");
  EXPECT_EQ(positional->focus_x, 0.1);
  EXPECT_EQ(positional->focus_y, 0.5);

  // One wrong type anywhere refuses the whole record, nested colours included. The array has ten
  // entries, one more than the nine known keys.
  for (const char* bad :
       {R"({"name":null})", R"({"focusX":"0.5"})", R"({"colors":{"accent":2}})", R"({"colors":"#fff"})",
        R"({"mime":["image/png"]})", R"(["a","b","c","d",1,2,{},"s","m","x"])", R"(7)"}) {
    EXPECT_FALSE(read_art_theme_meta(Json::parse(bad)).ok()) << bad;
  }

  // Written in key order, colours nested; it reads back as the same record.
  const auto written = tessaly::core::to_compact(art_theme_meta_json(*full));
  EXPECT_TRUE(written.starts_with(R"({"name":"N","author":"","license":"","appearance":"auto","focusX":1.0,)"))
      << written;
  EXPECT_EQ(*read_art_theme_meta(Json::parse(written)), *full);
}

TEST(PresetCatalogue, ThreePresetsWithTheirColoursAndWholeImages) {
  auto list = list_preset_themes_inner();
  ASSERT_EQ(list.size(), 3u);
  const char* ids[] = {"preset:wukong", "preset:firefly", "preset:vault-office"};
  const char* mimes[] = {"image/webp", "image/jpeg", "image/jpeg"};
  const std::uint32_t sizes[][2] = {{2560, 1440}, {3840, 2160}, {2560, 1440}};
  // The expected arrays, the listing and preset_table() are matched by index, so a new or moved
  // preset must change place in all of them.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& item = list[i];
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    // Comparing vectors covers order as well as presence, so moving a key in the listing fails
    // here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "author", "license", "appearance", "colors", "previewDataUrl"}));
    EXPECT_EQ(item["id"], ids[i]);
    const std::string url = item["previewDataUrl"];
    const std::string prefix = std::string("data:") + mimes[i] + ";base64,";
    // This must stop the test on a mismatch, since the prefix length is used next to cut the URL.
    // Only 40 characters are printed because the URL holds a whole image.
    ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    auto bytes = tessaly::core::base64_decode(std::string_view(url).substr(prefix.size()));
    ASSERT_TRUE(bytes.has_value());
    const auto& image = preset_table()[i].image;
    EXPECT_EQ(*bytes, std::string(reinterpret_cast<const char*>(image.data()), image.size()));
    // The stated format and pixel size; the JPEG presets are baseline (their frame marker is 0xC0).
    auto check = validate_theme_image(mimes[i], *bytes);
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(check->width, sizes[i][0]);
    EXPECT_EQ(check->height, sizes[i][1]);
    if (std::string(mimes[i]) == "image/jpeg") {
      // FF C0 opens a baseline frame and FF C2 a progressive one. The search covers all the bytes,
      // so a replacement JPEG with a progressive thumbnail embedded would fail too.
      EXPECT_NE(bytes->find("\xff\xc0"), std::string::npos);
      EXPECT_EQ(bytes->find("\xff\xc2"), std::string::npos);
    }
  }
  EXPECT_EQ(tessaly::core::to_compact(list[1]["colors"]),
            R"({"background":"#2d507f","panel":"#c4d8da","panelAlt":"#e9eaea","accent":"#9b850c",)"
            R"("highlight":"#746409","text":"#1c1c1d","muted":"#696969","line":"#d3d3d3"})");
  EXPECT_EQ(list[2]["name"], "保险柜 办公室 卡通");
  EXPECT_EQ(list[2]["license"], "CC BY 4.0");
  EXPECT_EQ(list[1]["appearance"], "light");
}

}  // namespace
