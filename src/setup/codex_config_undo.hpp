#pragma once

// The undo of config.toml in a transaction: the program's entries taken out of the text as it is,
// and the managed files of a configuration transaction with that undo.

#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/result.hpp"
#include "setup/codex_config_filter.hpp"
#include "transaction/managed_files.hpp"

namespace tessaly::setup {

// The undo of a transaction's change of config.toml, as an edit of the file's text now (none: no
// file) against its text at begin: the program's entries now (as clean_codex_config counts them,
// `entries.catalog_path` naming the catalog) become those of begin -- the four top-level pairs as
// begin wrote them, and the managed provider's sections appended whole when begin held it -- or
// go, and everything else stays as it is now. The provider's dotted pairs and inline table of begin
// go back under `[model_providers]` (a new one at the end when there is none) or after the last
// top-level pair, as begin had them; when the result would not parse so, they are left out, and a
// top-level `model_provider` that names a provider the result lacks goes, so that Codex can load
// it. When begin held the managed provider, a top-level
// pair that is exactly the line `entries.kept` has for its key (what a clean gave back) is the
// program's too. When the result differs from begin only in white
// space between statements, it is begin's bytes; a result that would turn valid TOML into invalid
// fails with "撤销本次对 Codex 配置的修改失败: 结果不是有效 TOML: {}". None: the file is to be removed.
core::Result<std::optional<std::string>> undo_codex_config_text(const std::optional<std::string>& begin,
                                                                const std::optional<std::string>& now,
                                                                const ManagedCodexEntries& entries);

// The managed files of every configuration transaction (transaction::managed_configuration_files),
// config.toml undone by undo_codex_config_text: the program's entries are those that the catalog of
// the files and the install state of the transaction's begin name.
std::vector<transaction::ManagedFile> managed_configuration_files(const core::InstallerPaths& paths);

}  // namespace tessaly::setup
