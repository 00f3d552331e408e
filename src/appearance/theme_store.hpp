#pragma once

// Where theme files live in the runtime directory, and the two name rules that guard every name
// taken from outside before it becomes part of a path or an address.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::appearance {

inline constexpr std::string_view kInvalidVersionIdText = "主题版本标识不合法";

// "ver_" followed by 8 to 64 lower-case ASCII letters and digits. Failure: "主题版本标识不合法".
core::Status validate_gallery_version_id(std::string_view id);
// 1 to `max_bytes` bytes of ASCII letters, digits, '.', '_' and '-'.
bool is_safe_package_token(std::string_view text, std::size_t max_bytes);

// <runtime>/themes
std::filesystem::path themes_directory(const std::filesystem::path& runtime);
// <runtime>/themes/gallery, the store of installed gallery themes.
std::filesystem::path gallery_store_directory(const std::filesystem::path& runtime);
// The store folder of one gallery theme; the id is not checked here (callers check it first).
std::filesystem::path gallery_theme_directory(const std::filesystem::path& runtime, std::string_view version_id);
// The record in a gallery theme's folder that describes it; the folder counts as installed while it is there.
inline constexpr std::string_view kGalleryThemeMetaFileName = "meta.json";

}  // namespace tessaly::appearance
