#pragma once

// The user's own lines of config.toml that a setup replaces and gives back, and the program's
// provider ids known from the install state and the transaction snapshots.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/install_state.hpp"

namespace tessaly::setup {

// From the install state in `runtime`. Without a readable state (or a catalog in it), the catalog
// path is the one a setup writes in `runtime`; without a readable state the user's lines and the
// provider ids come from the newest transaction snapshot that holds them (a state with kept lines,
// or a config.toml without the program's provider), and none are kept when no snapshot does.
ManagedCodexEntries managed_codex_entries(const std::filesystem::path& runtime);

// The top-level `model_provider` of the file when it names a provider of the user's own (the clean
// keeps it) and the file parses; none otherwise.
std::optional<std::string> user_model_provider(const std::filesystem::path& config_path,
                                               const ManagedCodexEntries& entries = {});

// The user's own top-level pairs of the four keys, each as written, when the file holds no managed
// provider (no marker line, no entry under a provider that remove_managed_blocks removes, no
// top-level `model_provider` naming it): what a setup keeps before it sets them. An empty record for a missing
// file; none when the managed provider is there, so that a later setup keeps what was kept before.
// "读取 Codex 配置失败: {}".
core::Result<std::optional<CodexUserLines>> user_lines_before_setup(const std::filesystem::path& config_path);

// Which of `model`, `model_provider`, `model_reasoning_effort` and `model_catalog_json` the file sets
// at its top level, in that order; none for a file that is missing or cannot be read or lexed.
std::vector<std::string> top_level_model_keys(const std::filesystem::path& config_path);

}  // namespace tessaly::setup
