/*
 * Resolves an art theme id to its style attribute, metadata and image bytes. A preset is copied
 * from the compiled-in table; a gallery theme is read from its folder, after the caller's
 * installer has run if it was not there yet. Everything read from that folder is checked at each
 * resolve, freshly installed or not.
 */
#include "appearance/art_theme.hpp"

#include <sys/stat.h>

#include "appearance/custom_theme.hpp"
#include "appearance/theme_store.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::appearance {

namespace fs = std::filesystem;
using core::err;
using core::Result;
namespace fsops = transaction::fsops;

namespace {

bool is_safe_background_name(std::string_view name) {
  return name.size() >= 11 && name.starts_with("background.") && is_safe_package_token(name, 64);
}

// Expects a version id that passed parse_theme_id: the first four characters are cut off
// unchecked, so "ver_abc" gives the attribute "art-g-abc".
Result<ResolvedArt> read_installed_theme(const fs::path& folder, std::string_view version_id) {
  std::string text;
  if (files::read_file(folder / kGalleryThemeMetaFileName, text) != 0 || !core::is_valid_utf8(text)) {
    return err("主题信息缺失，请重新下载该主题");
  }
  auto doc = core::parse_json(text);
  if (!doc.ok()) return err("主题信息已损坏，请重新下载");
  auto meta = read_art_theme_meta(*doc);
  if (!meta.ok()) return err("主题信息已损坏，请重新下载");
  if (!is_safe_background_name(meta->stored_file)) return err("主题背景文件名不安全");
  ResolvedArt art{"art-g-" + std::string(version_id.substr(4)), std::move(meta).value(), {}, {}};
  if (int e = files::read_file(folder / art.meta.stored_file, art.image, kMaxInstalledBackgroundBytes)) {
    return err(e == EFBIG ? "主题背景文件超过 8 MB" : "主题背景文件缺失，请重新下载");
  }
  // The metadata's type must match the bytes, since both are handed on together as one image.
  TESSALY_TRY(validate_theme_image(art.meta.mime, art.image));
  art.image_file = folder / art.meta.stored_file;
  return art;
}

}  // namespace

bool gallery_theme_installed(const fs::path& runtime, std::string_view version_id) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as installed; the read that
  // follows then reports the failure.
  return ::lstat((gallery_theme_directory(runtime, version_id) / kGalleryThemeMetaFileName).c_str(), &st) == 0;
}

Result<ResolvedArt> resolve_art_theme(const fs::path& runtime, std::string_view theme_id,
                                      const GalleryInstaller& install) {
  if (!theme_id.starts_with("preset:") && !theme_id.starts_with("gallery:")) {
    return err(std::string(kUnsupportedThemeText));
  }
  TESSALY_TRY_ASSIGN(ThemeId id, parse_theme_id(theme_id));
  if (id.kind == ThemeKind::preset) {
    // Dereferenced without a check, which relies on parse_theme_id having refused presets that are
    // not in the table.
    const ArtPreset& preset = *find_preset(id.rest);
    return ResolvedArt{"art-" + id.rest,
                       preset_meta(preset),
                       std::string(reinterpret_cast<const char*>(preset.image.data()), preset.image.size()),
                       {}};
  }
  if (!gallery_theme_installed(runtime, id.rest)) {
    if (!install) return err(std::string(kThemeFilesMissingText));
    TESSALY_TRY(install(runtime, id.rest));
  }
  return read_installed_theme(gallery_theme_directory(runtime, id.rest), id.rest);
}

}  // namespace tessaly::appearance
