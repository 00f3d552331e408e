#pragma once

// The clean of config.toml: whether it holds the program's entries, and their removal.

#include <filesystem>

#include "core/result.hpp"
#include "setup/codex_config_filter.hpp"

namespace tessaly::setup {

// Whether the file still holds anything of the program's, counted exactly as the clean removes it:
// a marker line, any table, dotted key or inline table under the managed provider or an older one of
// the program's (by the evidence codex_config_filter.hpp names, `entries.provider_ids` among it), the top-level
// `model_provider` that is exactly one of their ids, or the top-level `model_catalog_json` that names
// the catalog of `entries.catalog_path` as Codex resolves the value from this file's folder (either,
// between marker lines, whatever its value). Keys
// are read by the lexer, in any
// spacing or quoting; the same words with other values, in a comment or in a table of the user's (a
// profile) are the user's text. False for a missing file; "读取 Codex 配置失败: {}".
core::Result<bool> managed_config_present(const std::filesystem::path& config_path,
                                          const ManagedCodexEntries& entries = {});

// Removes the program's entries statement by statement (the file need not be valid TOML); deletes
// the file, and its directory when empty, when nothing else is left. Returns whether the file
// changed. Failure texts: "读取 Codex 配置失败: {}", "重写 Codex 配置失败: {}", "删除 Codex 配置失败: {}".
// What goes: the marker lines; every table, dotted key and inline table under a provider of the
// program's (a comment directly above a table that follows such a section stays with that table); the
// top-level `model_provider` holding one of their ids, `model_catalog_json` naming the catalog of
// `entries.catalog_path`, and, while that `model_provider` is in place, `model` (between marker
// lines, these pairs whatever they hold). Without kept lines a reasoning effort of "medium" (the only
// one the program writes) goes while the provider is in place; another stays. With `entries.kept`, each of those pairs
// and, while the provider is in place, `model_reasoning_effort` becomes the user's line for that key, or goes when they
// had none (with the blank line a pair added before a table brought along); a pair holding anything else is the user's
// and stays. With the kept shape, the file gets back its white space before and after its text and its CR LF line ends,
// and a file the user had without any setting stays (empty, or as blank as it was) instead of being deleted.
core::Result<bool> clean_codex_config(const std::filesystem::path& config_path,
                                      const ManagedCodexEntries& entries = {});

// clean_codex_config as one guarded read-modify-write (transaction::change_unraced): redone on the
// new text when another program (the Codex CLI) writes the file before the clean's rename.
core::Result<bool> clean_codex_config_unraced(const std::filesystem::path& config_path,
                                              const ManagedCodexEntries& entries = {});

}  // namespace tessaly::setup
