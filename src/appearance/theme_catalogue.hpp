#pragma once

// Theme ids and the catalogue of art themes: the colour and metadata records every art theme
// carries, and the built-in presets compiled into the program with their images.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::appearance {

inline constexpr std::string_view kUnsupportedThemeText = "不支持的主题";
inline constexpr std::string_view kUnknownPresetText = "未知的内置主题";

enum class ThemeKind { official, focus, custom, preset, gallery };

// A theme id read byte for byte, case-sensitively: "official", "focus", "custom",
// "preset:{preset id}" or "gallery:{version id}". `rest` is the text after the prefix.
struct ThemeId {
  ThemeKind kind;
  std::string rest;
};

// Failures: "不支持的主题" (no known kind), "未知的内置主题" (a preset id not in the table),
// "主题版本标识不合法" (a gallery version id against the rule).
core::Result<ThemeId> parse_theme_id(std::string_view id);

// The eight colours of an art theme, in key order. The texts are not checked here: the style
// sheets check each before use.
struct ArtColors {
  std::string background = "#0b1118";
  std::string panel = "#151c25";
  std::string panel_alt = "#202a35";
  std::string accent = "#8095a5";
  std::string highlight = "#a4b4c0";
  std::string text = "#f4f7fb";
  std::string muted = "#9aa5ad";
  std::string line = "#3f3f3f";

  bool operator==(const ArtColors&) const = default;
};

// The metadata of an art theme; `meta.json` of an installed gallery theme.
struct ArtThemeMeta {
  std::string name;
  std::string author;
  std::string license;
  std::string appearance = "dark";  // "dark", "light"; a gallery theme may say "auto"
  double focus_x = 0.5;
  double focus_y = 0.5;
  ArtColors colors;
  std::string stored_file;  // empty for presets
  std::string mime = "image/jpeg";

  bool operator==(const ArtThemeMeta&) const = default;
};

// Read from an object (keys matched exactly, each missing key takes its default, unknown keys
// skipped) or from an array of the values in key order (missing trailing values take their
// defaults). A value of the wrong type, null included, or too many elements makes the record
// unreadable; the text says why. Duplicate keys are refused by the strict JSON reader before.
core::Result<ArtColors> read_art_colors(const core::Json& value);
core::Result<ArtThemeMeta> read_art_theme_meta(const core::Json& value);
core::OrderedJson art_colors_json(const ArtColors& colors);
core::OrderedJson art_theme_meta_json(const ArtThemeMeta& meta);

// One built-in preset; constant data.
struct ArtPreset {
  std::string_view id;
  std::string_view name;
  std::string_view author;
  std::string_view license;
  std::string_view appearance;
  std::string_view mime;
  std::span<const unsigned char> image;
  ArtColors palette;
  double focus_x;
  double focus_y;
};

// The three presets in table order: wukong, firefly, vault-office.
const std::vector<ArtPreset>& preset_table();
// The preset with this id, or nullptr.
const ArtPreset* find_preset(std::string_view preset_id);
// The metadata a preset resolves to: its texts, focus point, colours and mime, no stored file.
ArtThemeMeta preset_meta(const ArtPreset& preset);

// "data:{mime};base64,{standard Base64 with padding}"
std::string image_data_url(std::string_view mime, std::span<const unsigned char> bytes);
std::string image_data_url(std::string_view mime, std::string_view bytes);

// The items of `list_preset_themes`: {id, name, author, license, appearance, colors,
// previewDataUrl}, the preview being the whole image.
core::OrderedJson list_preset_themes_inner();

}  // namespace tessaly::appearance
