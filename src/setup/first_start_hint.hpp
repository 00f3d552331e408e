#pragma once

// What the window can tell its page before the first status read: whether Codex's settings surely
// name no model provider, so that no provider of the program's can be in effect or broken, and the
// overview's first frame may show the guide for a first start. It reads at most one small file and
// parses nothing, as it runs before the window's first frame.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaly::setup {

// The most of config.toml that is searched; a larger file gives no hint.
inline constexpr std::size_t kFirstStartHintCap = 1 << 20;

// True when `config_path` does not exist, or is a regular file of at most kFirstStartHintCap bytes
// that does not contain the text "model_provider" anywhere (a key in any form, a comment too). False
// for every other file and every read failure.
bool codex_config_names_no_provider(const std::filesystem::path& config_path);

// The query the window's page address carries before any setup: the overview reads it for its
// first frame. The status read that follows decides what the overview shows.
inline constexpr std::string_view kNoSettingsQuery = "?settings=none";

// `content_path`, with kNoSettingsQuery when codex_config_names_no_provider(config_path).
std::string first_start_content_path(std::string_view content_path, const std::filesystem::path& config_path);

}  // namespace tessaly::setup
