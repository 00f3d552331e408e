#pragma once

// Turning an art theme id ("preset:…" or "gallery:…") into what its injection needs: the style
// attribute value, the metadata and the image bytes. Presets come from the compiled-in table;
// gallery themes from their installed copy in the runtime directory's gallery store.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "appearance/theme_catalogue.hpp"
#include "core/result.hpp"

namespace tessaly::appearance {

inline constexpr std::string_view kThemeFilesMissingText = "主题文件缺失，请在外观页重新应用该主题";
inline constexpr std::size_t kMaxInstalledBackgroundBytes = 8 * 1024 * 1024;

struct ResolvedArt {
  std::string attribute;  // "art-{preset id}" or "art-g-{version id without "ver_"}"
  ArtThemeMeta meta;
  std::string image;                 // of type meta.mime
  std::filesystem::path image_file;  // where an installed gallery theme's image is stored; empty for a preset
};

// Installs one gallery theme (a valid version id) into the store so that its folder holds
// `meta.json` and the background; its failure text is passed on unchanged.
using GalleryInstaller = std::function<core::Status(const std::filesystem::path& runtime, std::string_view version_id)>;

// Steps: the id's kind ("不支持的主题"), the preset ("未知的内置主题"), the version id rule; an
// installed gallery theme is read from disk without any request, whatever `install` is. A theme
// not installed fails with "主题文件缺失，请在外观页重新应用该主题" when `install` is empty
// (downloading not allowed), else `install` runs first. Reading the installed copy fails with
// "主题信息缺失，请重新下载该主题", "主题信息已损坏，请重新下载", "主题背景文件名不安全",
// "主题背景文件缺失，请重新下载", "主题背景文件超过 8 MB" or the image check's text.
core::Result<ResolvedArt> resolve_art_theme(const std::filesystem::path& runtime, std::string_view theme_id,
                                            const GalleryInstaller& install = {});

// Whether a gallery theme counts as installed: an entry exists at its folder's `meta.json`.
bool gallery_theme_installed(const std::filesystem::path& runtime, std::string_view version_id);

}  // namespace tessaly::appearance
