#pragma once

// The custom background: the image check shared by every theme image, the import of the user's
// image (a data URL from the page) into the themes folder, its record `custom-theme.json`, and
// reading both back with every check made again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "appearance/appearance_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::appearance {

inline constexpr std::size_t kMaxThemeImageBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kCustomThemeFileName = "custom-theme.json";
inline constexpr std::string_view kCustomBackgroundPrefix = "custom-background-";
inline constexpr std::string_view kDefaultCustomName = "自定义背景";

// What the header of an image says: "png", "jpg" or "webp", and its pixel size.
struct ThemeImageCheck {
  std::string extension;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ThemeImageCheck&) const = default;
};

// Reads only the header: the PNG IHDR, the WebP VP8/VP8L/VP8X chunk, the JPEG segments up to the
// first frame header. `mime` is compared exactly ("image/png", "image/jpeg", "image/webp").
// Failures: "只支持 PNG、JPEG 或 WebP 背景图片", "无法识别主题图片内容或尺寸",
// "主题图片尺寸过大；最大边长 16384，总像素不超过 5000 万" (a side outside 1..16384 or more than
// 50,000,000 pixels).
core::Result<ThemeImageCheck> validate_theme_image(std::string_view mime, std::string_view bytes);

// The display name: the last path component without control characters, at most 120 characters;
// "自定义背景" when nothing (or only white space) is left.
std::string safe_theme_file_name(std::string_view file_name);

// The record `custom-theme.json`, keys in this order; all six required when read.
struct ThemeImageInfo {
  std::string file_name;
  std::string mime_type;
  std::string stored_file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string imported_at;

  core::OrderedJson to_json() const;
  bool operator==(const ThemeImageInfo&) const = default;
};

core::Result<ThemeImageInfo> parse_theme_image_info(std::string_view text);

struct CustomTheme {
  ThemeImageInfo info;
  std::string image;
};

std::filesystem::path theme_image_info_path(const std::filesystem::path& runtime);

// The record and the image, checked again. Failures: "尚未导入自定义背景", "自定义背景信息已损坏",
// "自定义背景文件名不安全", "自定义背景文件缺失", "自定义背景文件超过 8 MB", the image check's
// texts, "自定义背景尺寸与导入记录不一致".
core::Result<CustomTheme> read_custom_theme(const std::filesystem::path& runtime);

// Removes every entry of `themes_dir` named "custom-background-…" other than `keep`; never fails.
void cleanup_old_theme_images(const std::filesystem::path& themes_dir, std::string_view keep);

// The command's argument: an object with the three keys, or an array of the three texts.
struct ThemeImageRequest {
  std::string file_name;
  std::string mime_type;
  std::string data_url;
};

core::Result<ThemeImageRequest> read_theme_image_request(const core::Json& value);

// Checks and stores the image, replaces the record (one rename over the old one, so a failure
// leaves the previous record in force), removes older backgrounds and answers the appearance
// status. The selection is not changed.
core::Result<AppearanceStatus> import_theme_image_inner(const ThemeImageRequest& request);

}  // namespace tessaly::appearance
