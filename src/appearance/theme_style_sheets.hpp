#pragma once

// The style sheets injected into the official app's pages, and the colour rules the art sheet is
// made from. Every sheet is scoped by the root selector html[data-tessaly-theme="…"] and every
// declaration carries !important. The page side of the contract: the style element with the id
// "tessaly-theme-style", the root attribute `data-tessaly-theme`, the custom property
// `--tessaly-art` holding url("blob:…") of the image, and `window.__tessalyThemeBlobUrl`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "appearance/art_theme.hpp"
#include "appearance/theme_catalogue.hpp"
#include "core/result.hpp"

namespace tessaly::appearance {

inline constexpr std::string_view kThemeStyleElementId = "tessaly-theme-style";
inline constexpr std::string_view kThemeRootAttribute = "data-tessaly-theme";
inline constexpr std::string_view kThemeArtProperty = "--tessaly-art";
inline constexpr std::string_view kThemeBlobGlobal = "__tessalyThemeBlobUrl";

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#" and 3, 6 or 8 bytes after trimming white space: #abc reads as #aabbcc; of 6 or 8 the first
// three pairs are the channels (a pair may be "+" and one digit), the alpha is not examined.
std::optional<Rgb> parse_hex_rgb(std::string_view text);
// The trimmed value when it is 1 to 64 bytes, begins with "#", "rgb" or "hsl" and holds only ASCII
// letters, digits, spaces and # % ( ) , - . ; otherwise the fallback unchanged.
std::string css_color(std::string_view value, std::string_view fallback);
// 0.299 R + 0.587 G + 0.114 B on 0..255.
double luminance(Rgb c);
// "rgba(r, g, b, alpha)" for a hexadecimal colour (alpha in its shortest form, 0.76), else
// css_color(color, fallback).
std::string tint(std::string_view color, double alpha, std::string_view fallback);
// Clamped to 0..1 (not a number: 0), as a whole percentage rounded half away from zero.
int focus_percent(double value);
// "dark" or "light": the appearance when it is exactly one of them, else by the background's
// luminance (no hexadecimal colour: dark).
std::string_view art_scheme(const ArtThemeMeta& meta);

std::string focus_style_sheet();
std::string custom_style_sheet();
std::string art_style_sheet(std::string_view attribute, const ArtThemeMeta& meta);

// A background the page reads from its stored file (up to 8 MiB) rather than from the script.
struct ThemeImageFile {
  std::filesystem::path path;  // absolute; the bytes were checked when the theme was prepared
  std::string mime;
};

// What is injected for one theme. An image theme has exactly one of `image` and `image_file`.
struct PreparedTheme {
  std::string attribute;  // "focus", "custom" or the art attribute value
  std::string style_sheet;
  std::optional<std::string> image;          // "data:{mime};base64,{…}", carried inside the script (presets)
  std::optional<ThemeImageFile> image_file;  // the custom and gallery backgrounds
};

// For a theme id other than "official": "focus", "custom" (read_custom_theme's failure passed on)
// or an art theme (resolve_art_theme's failure passed on; `install` as there: empty means no
// download). Any other id fails with "不支持的主题". The custom background and an installed
// gallery theme's background come as their stored file, a preset's compiled-in image as a data
// address.
core::Result<PreparedTheme> prepare_theme(std::string_view theme_id, const std::filesystem::path& runtime,
                                          const GalleryInstaller& install = {});

}  // namespace tessaly::appearance
