/*
 * Turns a theme id into a kind and the rest of the id, converts theme metadata to and from JSON,
 * and holds the built-in presets. A preset id is accepted only if the preset table has it; the
 * listing adds the prefix that the parser takes off again. Reading and writing colours share one
 * key list and one field list, matched by position, so neither may change its order alone.
 */
#include "appearance/theme_catalogue.hpp"

#include <fmt/format.h>

#include "appearance/preset_images.hpp"
#include "appearance/theme_store.hpp"
#include "core/base64.hpp"
#include "core/record_fields.hpp"

namespace tessaly::appearance {

using core::err;
using core::Json;
using core::OrderedJson;
using core::Result;

namespace {

// Paired by index with color_fields(): key 2, `panelAlt`, goes with `panel_alt`. It also sets the
// order in which the colours are written.
constexpr std::array<const char*, 8> kColorKeys = {"background", "panel", "panelAlt", "accent",
                                                   "highlight",  "text",  "muted",    "line"};
// A key's index is its case number in read_art_theme_meta(), so a key put in the middle renumbers
// the cases after it.
constexpr std::array<const char*, 9> kMetaKeys = {"name",   "author", "license",    "appearance", "focusX",
                                                  "focusY", "colors", "storedFile", "mime"};

// The pointers lead into `c` itself and are good only while it lives.
std::array<std::string*, 8> color_fields(ArtColors& c) {
  return {&c.background, &c.panel, &c.panel_alt, &c.accent, &c.highlight, &c.text, &c.muted, &c.line};
}

core::Status read_text(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return core::invalid_type(v, "a string", key);
  out = v.get<std::string>();
  return {};
}

// Integers pass too: a `focusX` of 0 is read as 0.0.
core::Status read_number(const Json& v, std::string_view key, double& out) {
  if (!v.is_number()) return core::invalid_type(v, "f64", key);
  out = v.get<double>();
  return {};
}

// All eight parameters have one type, so two swapped colours still compile; keep to the order used
// here.
ArtColors palette(std::string_view bg, std::string_view panel, std::string_view panel_alt, std::string_view accent,
                  std::string_view highlight, std::string_view text, std::string_view muted, std::string_view line) {
  return ArtColors{std::string(bg),        std::string(panel), std::string(panel_alt), std::string(accent),
                   std::string(highlight), std::string(text),  std::string(muted),     std::string(line)};
}

}  // namespace

// The fixed ids must match exactly; for the prefixed ones the rest is checked before a ThemeId is
// made. `preset:wukong` gives the preset kind with `wukong`, while a bare `preset:` leaves an
// empty id that no preset has, and fails.
Result<ThemeId> parse_theme_id(std::string_view id) {
  if (id == "official") return ThemeId{ThemeKind::official, ""};
  if (id == "focus") return ThemeId{ThemeKind::focus, ""};
  if (id == "custom") return ThemeId{ThemeKind::custom, ""};
  if (id.starts_with("preset:")) {
    auto rest = id.substr(7);
    if (!find_preset(rest)) return err(std::string(kUnknownPresetText));
    return ThemeId{ThemeKind::preset, std::string(rest)};
  }
  if (id.starts_with("gallery:")) {
    auto rest = id.substr(8);
    TESSALY_TRY(validate_gallery_version_id(rest));
    return ThemeId{ThemeKind::gallery, std::string(rest)};
  }
  return err(std::string(kUnsupportedThemeText));
}

Result<ArtColors> read_art_colors(const Json& value) {
  ArtColors colors;
  auto fields = color_fields(colors);
  // Each value is written through its pointer into `colors`; a failure returns the error and drops
  // what was read so far.
  TESSALY_TRY(core::read_record_fields(
      value, kColorKeys, 0, [&](std::size_t i, const Json& v) { return read_text(v, kColorKeys[i], *fields[i]); }));
  return colors;
}

Result<ArtThemeMeta> read_art_theme_meta(const Json& value) {
  ArtThemeMeta meta;
  TESSALY_TRY(core::read_record_fields(value, kMetaKeys, 0, [&](std::size_t i, const Json& v) -> core::Status {
    switch (i) {
      case 0: return read_text(v, kMetaKeys[i], meta.name);
      case 1: return read_text(v, kMetaKeys[i], meta.author);
      case 2: return read_text(v, kMetaKeys[i], meta.license);
      case 3: return read_text(v, kMetaKeys[i], meta.appearance);
      case 4: return read_number(v, kMetaKeys[i], meta.focus_x);
      case 5: return read_number(v, kMetaKeys[i], meta.focus_y);
      case 6: {
        auto colors = read_art_colors(v);
        // Puts the outer key before the message, since read_art_colors() does not know under which
        // key its object stood.
        if (!colors.ok()) return err("`colors`: " + colors.error());
        meta.colors = std::move(colors).value();
        return {};
      }
      case 7: return read_text(v, kMetaKeys[i], meta.stored_file);
      // Index 8, `mime`; a tenth key without a case of its own would end up here too.
      default: return read_text(v, kMetaKeys[i], meta.mime);
    }
  }));
  return meta;
}

OrderedJson art_colors_json(const ArtColors& colors) {
  OrderedJson doc = OrderedJson::object();
  // color_fields() takes a mutable reference, hence the copy.
  ArtColors copy = colors;
  auto fields = color_fields(copy);
  for (std::size_t i = 0; i < kColorKeys.size(); ++i) doc[kColorKeys[i]] = *fields[i];
  return doc;
}

OrderedJson art_theme_meta_json(const ArtThemeMeta& meta) {
  OrderedJson doc = OrderedJson::object();
  doc["name"] = meta.name;
  doc["author"] = meta.author;
  doc["license"] = meta.license;
  doc["appearance"] = meta.appearance;
  doc["focusX"] = meta.focus_x;
  doc["focusY"] = meta.focus_y;
  doc["colors"] = art_colors_json(meta.colors);
  doc["storedFile"] = meta.stored_file;
  doc["mime"] = meta.mime;
  return doc;
}

// Built on the first call and not changed after that, so the pointers find_preset() returns into
// it stay valid between calls.
const std::vector<ArtPreset>& preset_table() {
  static const std::vector<ArtPreset> table = {
      {"wukong", "悟空 WUKONG", "Ash Hollow", "MIT", "dark", "image/webp", wukong_image(),
       palette("#131313", "#1d1e1d", "#2a2a2a", "#f6c696", "#f8d4b0", "#f0f0f0", "#939393", "#3f3f3f"), 0.0, 0.5},
      {"firefly", "firefly", "Nico Brand", "MIT", "light", "image/jpeg", firefly_image(),
       palette("#2d507f", "#c4d8da", "#e9eaea", "#9b850c", "#746409", "#1c1c1d", "#696969", "#d3d3d3"), 0.37, 0.5},
      {"vault-office", "保险柜 办公室 卡通", "Ye Lan", "CC BY 4.0", "dark", "image/jpeg", vault_office_image(),
       palette("#131313", "#1e1e1d", "#2b2b2a", "#d04f37", "#dc7b69", "#f0f0ef", "#939393", "#3f3f3f"), 0.28, 0.5},
  };
  return table;
}

const ArtPreset* find_preset(std::string_view preset_id) {
  for (const auto& preset : preset_table()) {
    if (preset.id == preset_id) return &preset;
  }
  return nullptr;
}

ArtThemeMeta preset_meta(const ArtPreset& p) {
  ArtThemeMeta meta;
  meta.name = p.name;
  meta.author = p.author;
  meta.license = p.license;
  meta.appearance = p.appearance;
  meta.focus_x = p.focus_x;
  meta.focus_y = p.focus_y;
  meta.colors = p.palette;
  // The image is part of the program, so there is no stored file to name.
  meta.stored_file.clear();
  meta.mime = p.mime;
  return meta;
}

std::string image_data_url(std::string_view mime, std::span<const unsigned char> bytes) {
  std::string b64 = core::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string out;
  // The 13 is `data:` (5) plus `;base64,` (8): for `image/webp` and 3 bytes, 10 + 4 + 13 = 27
  // characters, so the appends need not grow the string.
  out.reserve(mime.size() + b64.size() + 13);
  out.append("data:").append(mime).append(";base64,").append(b64);
  return out;
}

std::string image_data_url(std::string_view mime, std::string_view bytes) {
  return image_data_url(mime, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Encodes each preset's whole image anew on every call, and base64 makes it about a third larger.
OrderedJson list_preset_themes_inner() {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : preset_table()) {
    OrderedJson item = OrderedJson::object();
    item["id"] = fmt::format("preset:{}", p.id);
    item["name"] = p.name;
    item["author"] = p.author;
    item["license"] = p.license;
    item["appearance"] = p.appearance;
    item["colors"] = art_colors_json(p.palette);
    item["previewDataUrl"] = image_data_url(p.mime, p.image);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace tessaly::appearance
