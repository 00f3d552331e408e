#pragma once

// Codex's `config.toml`: the program owns the provider table `model_providers.tessaly_router` with
// everything under it, and the top-level keys `model_provider`, `model_catalog_json`, `model` and
// `model_reasoning_effort` while they hold its values (the managed id, its catalog path; the last two
// while that `model_provider` is in place). The same holds for the marked blocks that older versions
// wrote, and for a provider under an id they used (`local_ollama`, ...) on evidence that the program
// wrote it: marker lines around it, the program's token helper in it, or the install state or a
// transaction snapshot naming the id; without evidence it is the user's own provider. Everything
// else is the user's and keeps its text. What the user had for the four keys before the first setup is kept in the
// install state (CodexUserLines) and given back when the program's entries are cleaned.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/install_state.hpp"

namespace tessaly::setup {

// What tells the program's entries in config.toml from the user's, beyond the managed provider
// itself: the catalog path the install state names (the program's `model_catalog_json` names that
// file: the same text, the same path less "." components and repeated separators, or the same device
// and inode), and the user's own lines that the first setup kept.
struct ManagedCodexEntries {
  std::optional<std::string> catalog_path;
  std::optional<CodexUserLines> kept;
  // Older provider ids that the install state or a transaction record names: the program's entries
  // under them. An older id without such evidence in the file itself is the user's own provider.
  std::vector<std::string> provider_ids;
  // Codex's home, from which a relative catalog path is resolved as Codex resolves it (the calls
  // given the config path set it to that file's folder).
  std::optional<std::string> codex_home;
};

// The path Codex reads for a `model_catalog_json` value: `~` and `~/...` from the home directory,
// a relative path from Codex's home `codex_home`.
std::filesystem::path resolved_catalog_path(const std::string& value, const std::filesystem::path& codex_home);

// The filter that writing and cleaning share, without the install state: drops the marker lines,
// everything under the managed provider and the older ones the file shows to be the program's, the
// top-level `model_provider` naming one of them and, while it is there, `model` and a "medium"
// reasoning effort (between marker lines, also `model_catalog_json`). Lines inside multi-line values are never read as
// headers or keys. Line ends become LF; the result is trimmed.
std::string remove_managed_blocks(std::string_view text);

}  // namespace tessaly::setup
