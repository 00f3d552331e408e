/*
 * Searches config.toml as plain text and marks the page address on a miss, so a mention in a
 * comment also withholds the mark.
 */
#include "setup/first_start_hint.hpp"

#include <cerrno>

#include "files/file_ops.hpp"

namespace tessaly::setup {

bool codex_config_names_no_provider(const std::filesystem::path& config_path) {
  std::string text;
  const int error = files::read_file(config_path, text, kFirstStartHintCap);
  // Only a missing file counts as naming no provider; other read errors leave that unknown and
  // give false.
  if (error == ENOENT) return true;
  return error == 0 && text.find("model_provider") == std::string::npos;
}

std::string first_start_content_path(std::string_view content_path, const std::filesystem::path& config_path) {
  std::string path(content_path);
  if (codex_config_names_no_provider(config_path)) path += kNoSettingsQuery;
  return path;
}

}  // namespace tessaly::setup
