#pragma once

// Whether the program's entries in config.toml can work: the catalog they name and the helper
// command they run.

#include <filesystem>
#include <optional>
#include <string>

#include "setup/codex_config_facts.hpp"
#include "setup/install_state.hpp"

namespace tessaly::setup {

// What keeps Codex from using a file that matches `state`, as a sentence for the user; none when
// nothing does. The catalog named by the top-level `model_catalog_json` must be a regular file
// holding JSON, and unless the state's token mode is "none" the managed provider's `auth.command`
// must name an executable regular file (a bare name is looked up on PATH, as Codex does). A file
// that cannot be read or parsed is left to codex_config_matches and gives none here.
std::optional<std::string> codex_config_unusable(const std::filesystem::path& config_path, const InstallState& state);
// The same for facts read from the file at `config_path` (a relative catalog is found from its
// folder); the catalog and the helper are looked at afresh, as they change without the file changing.
std::optional<std::string> codex_config_unusable(const CodexConfigFacts& facts,
                                                 const std::filesystem::path& config_path, const InstallState& state);

}  // namespace tessaly::setup
