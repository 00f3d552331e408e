#pragma once

// Providers of the user's that an older version's setup took out of config.toml, found in the
// first snapshot and given back by the lifecycle restore.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/install_state.hpp"

namespace tessaly::setup {

// The user's own providers under the ids older versions used (`local_ollama`, ...) that config.toml
// held before the program first changed it -- in the oldest transaction snapshot, when its
// config.toml held nothing of the program's -- and that `now` (none: no file) holds in no form: an
// older version's setup took them. Their ids, and their statements as they stood there.
struct TakenProviders {
  std::vector<std::string> ids;
  std::string sections;            // their tables, from each header to the next table's
  std::string table_pairs;         // their dotted keys and inline tables under `[model_providers]`
  std::string top_pairs;           // their dotted keys at the top level
  std::filesystem::path original;  // the snapshot's copy of that config.toml
  // The snapshot's top-level `model_provider` and `model` lines, as written, when that
  // `model_provider` names one of the ids: the selection the older setup replaced with its own.
  CodexUserLines selection;
  bool given_back = false;
};
TakenProviders providers_taken_earlier(const std::filesystem::path& runtime, const std::optional<std::string>& now);

// Puts the providers of providers_taken_earlier back into config.toml, as one guarded
// read-modify-write: the tables at the end, the pairs where such pairs stand. When the install state
// kept no lines of the user's (`entries.kept` none: an older version's setup replaced them) and the
// file sets neither `model_provider` nor `model` once the program's are gone, the user's selection
// of the snapshot comes back with them (each line the file lacks, after its last top-level pair). When the result
// would not be valid TOML, or `entries` name one of the ids as the program's, nothing is written
// and `given_back` is false. No ids: nothing to give back. "读取 Codex 配置失败: {}",
// "重写 Codex 配置失败: {}".
core::Result<TakenProviders> give_back_taken_providers(const std::filesystem::path& config_path,
                                                       const std::filesystem::path& runtime,
                                                       const ManagedCodexEntries& entries);

}  // namespace tessaly::setup
