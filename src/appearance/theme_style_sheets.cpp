/*
 * Builds the CSS and the background image reference for one theme. prepare_theme branches on the
 * id, reads or resolves the theme, and returns the root attribute, the sheet and, for an image
 * theme, its image. The custom and art sheets both fill a SheetValues and pass it to
 * backdrop_sheet, so they share one set of rules and differ only in those values; the focus sheet
 * lists its own few rules. Art colours arrive as unchecked text and go through css_color or tint
 * before they reach a rule, because add_rule writes its texts out unescaped.
 */
#include "appearance/theme_style_sheets.hpp"

#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "appearance/custom_theme.hpp"
#include "appearance/theme_store.hpp"
#include "core/text.hpp"

namespace tessaly::appearance {

using core::err;
using core::Result;

namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// A base-16 number of two characters, of which the first may be a plus sign.
std::optional<std::uint8_t> hex_pair(char a, char b) {
  // The second character is read first because it must be a digit in both forms: "+f" gives 15,
  // while "1+" gives no value.
  auto low = hex_digit(b);
  if (!low) return std::nullopt;
  if (a == '+') return static_cast<std::uint8_t>(*low);
  auto high = hex_digit(a);
  if (!high) return std::nullopt;
  return static_cast<std::uint8_t>(*high * 16 + *low);
}

// Luminance times 1000, exact on whole channel values.
int luminance_milli(Rgb c) { return 299 * c.r + 587 * c.g + 114 * c.b; }

// Leaves out semicolons, braces, quotes, slashes and line breaks, so an accepted value cannot end
// its declaration or open a comment.
bool is_css_color_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '#' ||
         c == '%' || c == '(' || c == ')' || c == ',' || c == '-' || c == '.';
}

// The values that differ between the custom sheet and an art sheet.
struct SheetValues {
  // Goes into color-scheme, which tells the browser whether to draw its own controls and
  // scrollbars dark or light.
  std::string scheme;
  std::string background;
  std::string position;  // background-position of the body
  std::string text;
  std::string text_soft;  // rule 4
  std::string panel_start, panel_end;
  std::string panel_border, panel_ring;  // rule 3
  // Gradient stops of the main surface at its left edge, at 52% and at its right edge.
  std::string surface_start, surface_middle, surface_end;
  std::string bar_text, bar, bar_border;                                // rule 9
  std::string composer_text, composer, composer_border, composer_ring;  // rule 11
  std::string composer_soft;                                            // rule 12
  std::string top_bar_soft;                                             // rule 13
  std::string heading_shadow;                                           // a whole declaration
  std::string accent;
  std::string selection_text;
};

std::string root_selector(std::string_view value) { return fmt::format("html[{}=\"{}\"]", kThemeRootAttribute, value); }

// One rule: each selector after the root selector (the root alone for none), each declaration
// followed by !important.
void add_rule(std::string& out, std::string_view root, const std::vector<std::string_view>& selectors,
              const std::vector<std::string>& declarations) {
  // The root is repeated before every selector because a comma starts an independent selector.
  // With "body" and "main.main-surface", a root written once would leave the second one matching
  // pages without the theme attribute.
  if (selectors.empty()) {
    out.append(root);
  } else {
    for (std::size_t i = 0; i < selectors.size(); ++i) {
      if (i) out.append(",\n");
      out.append(root).append(" ").append(selectors[i]);
    }
  }
  out.append(" {\n");
  for (const auto& d : declarations) {
    out.append("  ").append(d);
    // "border: 0" becomes "border: 0 !important;". A declaration that already brings the ending,
    // as the heading shadows do, is kept as it is, since a second ending would make it invalid
    // CSS.
    if (!d.ends_with("!important;")) out.append(" !important;");
    out.append("\n");
  }
  out.append("}\n");
}

// Writes the rules in a fixed order; the rule numbers beside the SheetValues fields count the
// calls below from 1. The attribute and the values are inserted as they are, so the caller must
// pass only checked colours and an attribute without quotes or backslashes.
std::string backdrop_sheet(std::string_view attribute, const SheetValues& v) {
  const std::string root = root_selector(attribute);
  std::string out;
  add_rule(out, root, {}, {"color-scheme: " + v.scheme, "background-color: " + v.background});
  // The sheet holds no image, only a reference to the custom property the page sets. While that
  // property is missing, the background image computes to none and the background colour shows.
  add_rule(out, root, {"body"},
           {"min-height: 100vh", "background-color: " + v.background, "background-image: var(--tessaly-art)",
            "background-position: " + v.position, "background-size: cover", "background-repeat: no-repeat",
            "background-attachment: fixed", "color: " + v.text});
  // The panel colours are meant to be translucent, so that the body's image shows through; the
  // blur keeps the text over it readable.
  add_rule(out, root, {"aside.app-shell-left-panel"},
           {"color: " + v.text, fmt::format("background: linear-gradient(90deg, {}, {})", v.panel_start, v.panel_end),
            "border-color: " + v.panel_border, "box-shadow: inset -1px 0 " + v.panel_ring,
            "backdrop-filter: blur(10px) saturate(1.06)"});
  add_rule(out, root,
           {"aside.app-shell-left-panel button", "aside.app-shell-left-panel a",
            "aside.app-shell-left-panel [class*=\"text-token\"]", "aside.app-shell-left-panel svg"},
           {"color: " + v.text_soft});
  add_rule(out, root, {"main.main-surface"},
           {"color: " + v.text,
            fmt::format("background: linear-gradient(90deg, {}, {} 52%, {})", v.surface_start, v.surface_middle,
                        v.surface_end),
            "border: 0", "box-shadow: none"});
  // These layers lie inside the main surface. Their own backgrounds would cover both the image and
  // the gradient set on the surface by the rule before.
  add_rule(out, root,
           {"main.main-surface > header.app-header-tint", "main.main-surface [role=\"main\"]",
            "main.main-surface .app-shell-main-content-frame", "main.main-surface .app-shell-main-content-top-fade",
            "main.main-surface .thread-scroll-container .bg-gradient-to-t.from-token-main-surface-primary"},
           {"background: transparent", "box-shadow: none"});
  add_rule(out, root, {"main.main-surface .app-shell-main-content-top-fade"}, {"display: none"});
  // This full-size inner surface gets a fixed, nearly opaque light background in every theme, dark
  // ones included; no theme value reaches it.
  add_rule(out, root,
           {"main.main-surface [class~=\"bg-token-main-surface-primary\"][class~=\"h-full\"][class~=\"w-full\"]"},
           {"background: rgba(246, 248, 251, .90)",
            "box-shadow: 0 10px 28px rgba(0, 0, 0, .18), inset 0 0 0 1px rgba(255, 255, 255, .22)",
            "backdrop-filter: blur(8px) saturate(1.04)"});
  // The selector matches part of the class attribute, so it still applies when the class name has
  // other text before or after this piece.
  add_rule(out, root, {"main.main-surface [class*=\"_homeUtilityBar_\"]"},
           {"color: " + v.bar_text, "background: " + v.bar, "border-color: " + v.bar_border, "box-shadow: none",
            "backdrop-filter: blur(10px) saturate(1.04)"});
  // Makes every descendant follow the bar's text colour in place of one set on the element itself.
  add_rule(out, root, {"main.main-surface [class*=\"_homeUtilityBar_\"] *"}, {"color: inherit"});
  add_rule(out, root, {".composer-surface-chrome"},
           {"color: " + v.composer_text, "background: " + v.composer, "border-color: " + v.composer_border,
            "box-shadow: 0 12px 34px rgba(0, 0, 0, .28), inset 0 0 0 1px " + v.composer_ring,
            "backdrop-filter: blur(12px) saturate(1.04)"});
  // Buttons with the bg-token-foreground class are left out here, so this rule does not recolour
  // their text against their own fill.
  add_rule(out, root,
           {".composer-surface-chrome button:not([class~=\"bg-token-foreground\"])", ".composer-surface-chrome input",
            ".composer-surface-chrome textarea", ".composer-surface-chrome [contenteditable=\"true\"]",
            ".composer-surface-chrome [class*=\"text-token\"]", ".composer-surface-chrome svg"},
           {"color: " + v.composer_soft});
  add_rule(out, root,
           {"[class~=\"group/application-menu-top-bar\"]", "[class~=\"group/application-menu-top-bar\"] button",
            "[class~=\"group/application-menu-top-bar\"] svg"},
           {"color: " + v.top_bar_soft});
  add_rule(out, root,
           {"main.main-surface h1", "main.main-surface h2", "main.main-surface h3", "main.main-surface .heading-xl",
            "main.main-surface .heading-xl *"},
           {"color: " + v.text, v.heading_shadow});
  add_rule(out, root, {"::selection"}, {"background-color: " + v.accent, "color: " + v.selection_text});
  return out;
}

// Complete declarations with their own ending, which add_rule recognises and does not add again.
constexpr const char* kDarkHeadingShadow = "text-shadow: 0 1px 3px rgba(0, 0, 0, .56) !important;";
constexpr const char* kLightHeadingShadow = "text-shadow: 0 1px 2px rgba(255, 255, 255, .35) !important;";

}  // namespace

std::optional<Rgb> parse_hex_rgb(std::string_view text) {
  const std::string_view t = core::trim_view(text);
  if (t.empty() || t[0] != '#') return std::nullopt;
  const std::string_view d = t.substr(1);
  if (d.size() == 3) {
    auto r = hex_digit(d[0]), g = hex_digit(d[1]), b = hex_digit(d[2]);
    if (!r || !g || !b) return std::nullopt;
    // Multiplying by 17 doubles a digit: a is 10, and 10 * 17 = 170, which is aa.
    return Rgb{static_cast<std::uint8_t>(*r * 17), static_cast<std::uint8_t>(*g * 17),
               static_cast<std::uint8_t>(*b * 17)};
  }
  // The four-digit form with alpha is refused along with every other length.
  if (d.size() != 6 && d.size() != 8) return std::nullopt;
  auto r = hex_pair(d[0], d[1]), g = hex_pair(d[2], d[3]), b = hex_pair(d[4], d[5]);
  if (!r || !g || !b) return std::nullopt;
  return Rgb{*r, *g, *b};
}

// Checks the form only and does not parse the colour. Prefixes are case-sensitive, so "RGB(1, 2,
// 3)" and named colours such as "red" take the fallback. The fallback itself is not checked, so
// callers must pass a valid one.
std::string css_color(std::string_view value, std::string_view fallback) {
  const std::string_view t = core::trim_view(value);
  const bool shape =
      !t.empty() && t.size() <= 64 && (t.starts_with("#") || t.starts_with("rgb") || t.starts_with("hsl"));
  if (!shape) return std::string(fallback);
  for (char c : t) {
    if (!is_css_color_char(c)) return std::string(fallback);
  }
  return std::string(t);
}

double luminance(Rgb c) { return luminance_milli(c) / 1000.0; }

std::string tint(std::string_view color, double alpha, std::string_view fallback) {
  // "#151c25" with 0.76 gives "rgba(21, 28, 37, 0.76)"; an alpha in the hexadecimal text is
  // replaced. A colour written as rgb or hsl keeps its own opacity, and alpha has no effect on it
  // or on the fallback.
  if (auto rgb = parse_hex_rgb(color)) return fmt::format("rgba({}, {}, {}, {})", rgb->r, rgb->g, rgb->b, alpha);
  return css_color(color, fallback);
}

int focus_percent(double value) {
  // Not a number is tested first because clamp would return it unchanged, and converting it to int
  // is undefined. 0.375 becomes 37.5 and then 38.
  double v = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  return static_cast<int>(std::round(v * 100.0));
}

std::string_view art_scheme(const ArtThemeMeta& meta) {
  if (meta.appearance == "dark") return "dark";
  if (meta.appearance == "light") return "light";
  auto bg = parse_hex_rgb(meta.colors.background);
  // The threshold itself counts as light: #808080 gives 128000 and is light, #7f7f7f gives 127000
  // and is dark.
  return bg && luminance_milli(*bg) >= 128000 ? "light" : "dark";
}

// Uses constant colours and no image, so the page needs no --tessaly-art for this theme.
std::string focus_style_sheet() {
  const std::string root = root_selector("focus");
  std::string out;
  add_rule(out, root, {}, {"color-scheme: dark"});
  add_rule(out, root, {"body", "main.main-surface"}, {"background-color: #11151b", "color: #e6e9ee"});
  add_rule(out, root, {"aside.app-shell-left-panel"},
           {"background-color: #191f28", "border-color: #303846", "color: #e6e9ee"});
  add_rule(out, root, {".composer-surface-chrome"},
           {"background-color: #202732", "border-color: #3a4554", "box-shadow: 0 10px 32px rgba(0,0,0,.24)"});
  add_rule(out, root, {"main.main-surface h1", "main.main-surface h2", "main.main-surface h3", "main.main-surface p"},
           {"color: #e6e9ee"});
  add_rule(out, root, {"::selection"}, {"background-color: #477a67", "color: #ffffff"});
  return out;
}

// The values are constants in a dark scheme: neither the image nor its record influences them, and
// the image is always centred.
std::string custom_style_sheet() {
  SheetValues v;
  v.scheme = "dark";
  v.background = "#0b1118";
  v.position = "center center";
  v.text = "#f4f7fb";
  v.text_soft = "rgba(244, 247, 251, .90)";
  v.panel_start = "rgba(8, 14, 22, .76)";
  v.panel_end = "rgba(8, 14, 22, .46)";
  v.panel_border = "rgba(255, 255, 255, .14)";
  v.panel_ring = "rgba(255, 255, 255, .08)";
  v.surface_start = "rgba(7, 12, 19, .22)";
  v.surface_middle = "rgba(7, 12, 19, .06)";
  v.surface_end = "rgba(7, 12, 19, .16)";
  v.bar_text = "#eef3f8";
  v.bar = "rgba(15, 23, 33, .78)";
  v.bar_border = "rgba(255, 255, 255, .15)";
  v.composer_text = "#eef3f8";
  v.composer = "rgba(15, 23, 33, .84)";
  v.composer_border = "rgba(255, 255, 255, .18)";
  v.composer_ring = "rgba(255, 255, 255, .07)";
  v.composer_soft = "rgba(238, 243, 248, .88)";
  v.top_bar_soft = "rgba(244, 247, 251, .88)";
  v.heading_shadow = kDarkHeadingShadow;
  v.accent = "#4f8f78";
  v.selection_text = "#ffffff";
  return backdrop_sheet("custom", v);
}

std::string art_style_sheet(std::string_view attribute, const ArtThemeMeta& meta) {
  const ArtColors& c = meta.colors;
  const bool dark = art_scheme(meta) == "dark";
  // Veil laid over the image on the main surface: near black in a dark scheme, white in a light
  // one.
  const std::string base = dark ? "#070c13" : "#ffffff";
  SheetValues v;
  v.scheme = dark ? "dark" : "light";
  v.background = css_color(c.background, "#0b1118");
  v.position = fmt::format("{}% {}%", focus_percent(meta.focus_x), focus_percent(meta.focus_y));
  v.text = css_color(c.text, "#f4f7fb");
  v.text_soft = tint(c.text, 0.9, "rgba(244, 247, 251, .90)");
  // A light scheme gets more opaque panels, 0.88 fading to 0.62 against 0.76 to 0.46. The fallback
  // text has its own alpha and is the same for both schemes.
  v.panel_start = tint(c.panel, dark ? 0.76 : 0.88, "rgba(8, 14, 22, .76)");
  v.panel_end = tint(c.panel, dark ? 0.46 : 0.62, "rgba(8, 14, 22, .46)");
  const std::string line_strong = tint(c.line, 0.5, "rgba(255, 255, 255, .14)");
  const std::string line_faint = tint(c.line, 0.3, "rgba(255, 255, 255, .08)");
  v.panel_border = line_strong;
  v.panel_ring = line_faint;
  // base is one of two literal hexadecimal colours, so tint always parses it and never reaches the
  // fallback.
  v.surface_start = tint(base, dark ? 0.22 : 0.3, "");
  v.surface_middle = tint(base, dark ? 0.06 : 0.1, "");
  v.surface_end = tint(base, dark ? 0.16 : 0.18, "");
  v.bar_text = v.text;
  v.bar = tint(c.panel, 0.78, "rgba(15, 23, 33, .78)");
  v.bar_border = line_strong;
  v.composer_text = v.text;
  v.composer = tint(c.panel_alt, 0.84, "rgba(15, 23, 33, .84)");
  v.composer_border = line_strong;
  v.composer_ring = line_faint;
  v.composer_soft = v.text_soft;
  v.top_bar_soft = v.text_soft;
  v.heading_shadow = dark ? kDarkHeadingShadow : kLightHeadingShadow;
  v.accent = css_color(c.accent, "#4f8f78");
  auto accent = parse_hex_rgb(c.accent);
  // Selected text sits on the accent, so a bright accent takes dark text. The default accent
  // #8095a5 gives 38272 + 87463 + 18810 = 144545, below 150000, and takes white. An accent that is
  // not hexadecimal also takes white, even when css_color accepts it.
  v.selection_text = accent && luminance_milli(*accent) >= 150000 ? "#201a18" : "#ffffff";
  return backdrop_sheet(attribute, v);
}

namespace {

// The app resolves an image file's path itself, from its own working directory.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  // The error code overload does not throw; on failure the path is handed on as it came.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace

// The two fixed ids are compared first and every other id goes to resolve_art_theme, which also
// decides on unknown ones. A failed read or resolve returns at once, before any sheet is built.
Result<PreparedTheme> prepare_theme(std::string_view theme_id, const std::filesystem::path& runtime,
                                    const GalleryInstaller& install) {
  if (theme_id == "focus") return PreparedTheme{"focus", focus_style_sheet(), std::nullopt, std::nullopt};
  if (theme_id == "custom") {
    TESSALY_TRY_ASSIGN(CustomTheme custom, read_custom_theme(runtime));
    ThemeImageFile file{absolute_path(themes_directory(runtime) / custom.info.stored_file), custom.info.mime_type};
    return PreparedTheme{"custom", custom_style_sheet(), std::nullopt, std::move(file)};
  }
  TESSALY_TRY_ASSIGN(ResolvedArt art, resolve_art_theme(runtime, theme_id, install));
  // Built while art still owns its attribute, because the returns below move it out.
  std::string sheet = art_style_sheet(art.attribute, art.meta);
  // A non-empty path means a stored file, and only the path and mime are passed on. Otherwise the
  // bytes in memory are encoded into the data address, so exactly one of the two image fields is
  // set.
  if (!art.image_file.empty())
    return PreparedTheme{std::move(art.attribute), std::move(sheet), std::nullopt,
                         ThemeImageFile{absolute_path(art.image_file), art.meta.mime}};
  std::string image = image_data_url(art.meta.mime, art.image);
  return PreparedTheme{std::move(art.attribute), std::move(sheet), std::move(image), std::nullopt};
}

}  // namespace tessaly::appearance
