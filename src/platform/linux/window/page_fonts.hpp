#pragma once

// The fonts the window gives its page on Linux: the user style sheet that names them, and the
// fontconfig file its web process starts with.

#include <string>
#include <vector>

namespace tessaly::platform::window_shell {

// The family the page's text is drawn with here (Chinese and Latin alike, with its own bold).
inline constexpr const char* kPageSansFamily = "Noto Sans CJK SC";

// The user style sheet that names the fonts through the page's `--sans` and `--mono` properties.
std::string page_font_style();

// A fontconfig file that loads the system's configuration from `system_config`, then leaves each of
// `families` alone in every pattern that names it first, after the system's rules appended their
// fallback families to it.
std::string page_font_config(const std::string& system_config, const std::vector<std::string>& families);

// Writes page_font_config(system_config, {kPageSansFamily}) into `folder` as `page-fonts.conf`
// (renamed into place; left as it is when it holds that text already) and answers its path. Answers
// an empty path, writing nothing, when the environment names a fontconfig configuration of its own
// (FONTCONFIG_FILE or FONTCONFIG_PATH), when `system_config` is not a readable file, or when the file
// cannot be written.
std::string write_page_font_config(const std::string& folder, const std::string& system_config);

}  // namespace tessaly::platform::window_shell
