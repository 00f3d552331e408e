/*
 * Checks names that come from outside and builds the theme paths, each path function extending the
 * one before it. Nothing here touches the disk, and the path functions do not call the checks.
 */
#include "appearance/theme_store.hpp"

namespace tessaly::appearance {

namespace fs = std::filesystem;

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_token_char(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-'; }

}  // namespace

core::Status validate_gallery_version_id(std::string_view id) {
  constexpr std::string_view prefix = "ver_";
  // The bounds include the prefix: 4 + 8 = 12 and 4 + 64 = 68.
  bool ok = id.starts_with(prefix) && id.size() >= 12 && id.size() <= 68;
  // A failed prefix or length leaves ok false, so the loop never indexes a too short id.
  for (std::size_t i = prefix.size(); ok && i < id.size(); ++i) ok = is_lower_alnum(id[i]);
  if (!ok) return core::err(std::string(kInvalidVersionIdText));
  return {};
}

bool is_safe_package_token(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

fs::path themes_directory(const fs::path& runtime) { return runtime / "themes"; }

fs::path gallery_store_directory(const fs::path& runtime) { return themes_directory(runtime) / "gallery"; }

fs::path gallery_theme_directory(const fs::path& runtime, std::string_view version_id) {
  return gallery_store_directory(runtime) / std::string(version_id);
}

}  // namespace tessaly::appearance
