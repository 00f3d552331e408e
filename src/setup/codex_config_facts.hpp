#pragma once

// What config.toml says of the program's provider, read once: the facts the status and the final
// check compare with the install state.

#include <filesystem>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "setup/install_state.hpp"

namespace tessaly::setup {

// What codex_config_matches and codex_config_unusable look at in the file, from one read and parse.
struct CodexConfigFacts {
  bool parsed = false;  // read as UTF-8 and parsed as TOML; nothing else is set otherwise
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  bool provider_table = false;  // model_providers.tessaly_router, both standard tables
  std::optional<std::string> base_url;
  std::optional<std::string> wire_api;
  bool catalog_named = false;          // a top-level model_catalog_json of any type
  std::optional<std::string> catalog;  // its text, when it is a string
  std::optional<std::string> auth_command;
  // model_providers.tessaly_router.base_url in any table form (what managed_provider_base_url answers).
  std::optional<std::string> managed_base_url;
  // The top-level `model_provider` names the managed provider, which the file does not hold as a
  // table in any form: Codex refuses to load it.
  bool provider_missing = false;
  // The top-level `model_instructions_file` and `experimental_instructions_file`: files Codex
  // reads when it loads the configuration.
  std::optional<std::string> instructions_file;
  std::optional<std::string> experimental_instructions_file;

  bool operator==(const CodexConfigFacts&) const = default;
};

// The facts of a parsed file (`parsed` set).
CodexConfigFacts facts_of(const toml::table& root);

// The facts of the file as it is now (read_codex_config). Never fails.
CodexConfigFacts read_codex_config_facts(const std::filesystem::path& config_path);

// Whether the file points Codex at the state's service: `model_provider`, `model`, and the standard
// table `model_providers.tessaly_router` with its `base_url` and `wire_api` "responses", compared
// exactly but for `base_url`, which may spell the state's address otherwise
// (core::same_service_address). False for every problem.
bool codex_config_matches(const std::filesystem::path& config_path, const InstallState& state);
bool codex_config_matches(const CodexConfigFacts& facts, const InstallState& state);

// The `base_url` of the standard table `model_providers.tessaly_router`; none when the file cannot
// be read or parsed or has none.
std::optional<std::string> managed_provider_base_url(const std::filesystem::path& config_path);

}  // namespace tessaly::setup
