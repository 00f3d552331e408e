#pragma once

// The overview status: the facts gathered by the collection, and the record derived from them.

#include <optional>
#include <string>

#include "core/paths.hpp"
#include "core/result.hpp"
#include "core/status_records.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/install_state.hpp"

namespace tessaly::status {

// What the collection found; the only input of from_input. Never serialised.
struct SystemStatusInput {
  std::string platform;
  std::string architecture;
  std::string app_state;  // "installed", "needs_repair", "not_installed" (others are derived too)
  std::string app_source;
  std::string app_name;
  std::string app_detail;
  std::string config_path;
  std::string router_detail;
  std::optional<std::string> app_version;
  std::optional<std::string> last_verified_at;
  std::optional<std::string> gateway;
  std::optional<std::string> model;
  std::optional<std::string> last_transaction_id;
  bool installed = false;
  bool trusted = false;
  bool config_verified = false;     // an install state was read and Codex's config matches it
  bool models_verified = false;     // the live model list was read
  bool responses_verified = false;  // the install state records a Responses verification
  bool key_configured = false;      // an install state was read and its token mode is not "none"
  bool backup_available = false;
  bool rollback_failed = false;
  // config.toml holds the program's entries while no install state is read, or its managed
  // provider names another service than the state: Codex is pointed at a service, catalog or
  // helper that is not there, or would send the saved key to another service.
  bool config_stale = false;
  // Codex will not load config.toml (not TOML, refused, or not answered for), with the sentence
  // that says where and what to edit.
  std::optional<setup::CodexConfigRefusal::Kind> config_refusal;
  std::optional<std::string> config_detail;
  // The top-level `model_provider` of a file Codex loads names a provider of the user's own.
  std::optional<std::string> user_provider;
  // What keeps a setup from writing a file Codex loads (setup::check_config_before_setup's text).
  std::optional<std::string> setup_refusal;
  // Codex's config matches the install state but for its `model`, which the user changed: Codex uses
  // the saved service with this model. config_verified is true with it (the file is in use).
  std::optional<std::string> user_model;
};

// Whether config.toml holds the program's entries (as the clean counts them) while `state` is an
// error (none was read), or its managed provider's `base_url` is not the state's service (another
// spelling of the state's address is the same service: core::same_service_address). False
// when the file cannot be read.
// `provider_base_url` is that `base_url` as the status's check of the file read it (used with a state);
// with a state, a file whose `model_provider` names the managed provider it lacks
// (`provider_missing`, from the same read) is stale too: Codex cannot load it.
bool managed_config_stale(const core::InstallerPaths& paths, const core::Result<setup::InstallState>& state,
                          const std::optional<std::string>& provider_base_url, bool provider_missing = false);

// The record for `input`: overall verdict, the four parts, the recommended action and the flat
// keys, which mirror the nested ones. Pure; never fails.
core::SystemStatusV1 from_input(const SystemStatusInput& input);

}  // namespace tessaly::status
