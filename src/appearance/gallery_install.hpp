#pragma once

// Installs one theme of the online gallery: its detail and package, the package's declared size
// and digest, `theme.json` and one background image taken out of the ZIP under fixed limits, and
// the folder with `meta.json` and `background.<ext>` put into the store by one rename.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::appearance {

inline constexpr std::size_t kPackageMaxBytes = 50'331'648;  // 48 MiB
inline constexpr std::size_t kPackageMaxEntries = 64;
inline constexpr std::size_t kManifestReadBytes = 1'048'576;   // 1 MiB
inline constexpr std::size_t kBackgroundMaxBytes = 8'388'608;  // 8 MiB

// Checks a downloaded package and installs it as `version_id` (already valid) into the store of
// `runtime`. Nothing is written before the package has passed every check.
core::Status install_gallery_package(const std::filesystem::path& runtime, std::string_view version_id,
                                     std::string_view package, std::string_view author, std::string_view license);

// Fetches the theme's detail and package from the gallery and installs it; then prunes the store.
core::Status download_gallery_theme(const std::filesystem::path& runtime, const std::string& version_id);

}  // namespace tessaly::appearance
