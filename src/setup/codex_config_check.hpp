#pragma once

// The status's check of Codex's config.toml: whether it points Codex at the saved service and what
// keeps Codex from using it, from one read and parse of the file. A user's file can be megabytes
// (many projects and servers), and a status read comes every few seconds: what the parse found is
// kept while the file keeps its identity, so a later check of an unchanged file reads only its
// metadata (and the catalog and helper it names, which can change on their own).

#include <filesystem>
#include <optional>
#include <string>

#include "setup/install_state.hpp"

namespace tessaly::setup {

struct CodexConfigVerdict {
  // codex_config_matches.
  bool matches = false;
  // codex_config_unusable, looked at only when the file matches (none otherwise).
  std::optional<std::string> unusable;
  // managed_provider_base_url of the same read.
  std::optional<std::string> managed_base_url;
  // CodexConfigFacts::provider_missing of the same read.
  bool provider_missing = false;
  // The file's own `model` when it is the one thing that keeps the file from matching: Codex uses the
  // saved service with a model the user chose. `unusable` is then looked at as for a matching file.
  std::optional<std::string> chosen_model;

  bool usable() const { return matches && !unusable; }
};

// The verdicts of codex_config_matches and, for a matching file (or one that differs only in its
// `model`), codex_config_unusable, for the file as it is now and `state`. Never fails.
CodexConfigVerdict check_codex_config(const std::filesystem::path& config_path, const InstallState& state);

}  // namespace tessaly::setup
