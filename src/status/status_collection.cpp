#include "status/status_collection.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/redaction.hpp"
#include "core/timestamps.hpp"
#include "core/utf8_lossy.hpp"
#include "official_app/official_app.hpp"
#include "router/router_client.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_check.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/codex_user_lines.hpp"
#include "setup/install_state.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/numbered_snapshots.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::status {
namespace {

// Fills the service part of `in` from a saved install state; returns the config check, whose read
// of config.toml also gives the managed provider's base_url.
setup::CodexConfigVerdict check_saved_service(const core::InstallerPaths& paths, const setup::InstallState& state,
                                              SystemStatusInput& in) {
  // A file that points Codex at the service but names a catalog or a helper Codex cannot use is no
  // working configuration.
  const setup::CodexConfigVerdict config = setup::check_codex_config(paths.codex_config, state);
  in.config_verified = config.usable();
  // A model the user chose by hand over a working setup: the file is in use, with that model.
  if (config.chosen_model && !config.unusable) {
    in.config_verified = true;
    in.user_model = config.chosen_model;
  }
  in.gateway = state.gateway_base_url;
  in.model = state.model;
  in.key_configured = state.token_mode != secrets::kTokenModeNone;
  in.responses_verified = state.responses_verified_at.has_value();
  in.last_verified_at = state.responses_verified_at;

  auto bearer =
      secrets::gateway_bearer_from_fields(state.token_mode, state.key_path, state.secret_storage, state.key_sha256);
  if (!bearer.ok()) {
    in.router_detail = router_failure_detail(bearer.error());
    return config;
  }
  router::RouterClient client(state.gateway_base_url, std::move(bearer).value());
  auto models = client.fetch_models();
  if (!models.ok()) {
    in.router_detail = router_failure_detail(models.error());
    return config;
  }
  in.models_verified = true;
  in.router_detail = in.responses_verified
                         ? fmt::format("模型请求已验证，当前发现 {} 个模型", models->size())
                         : fmt::format("基础连接可用，发现 {} 个模型；重新保存设置后可完成完整验证", models->size());
  return config;
}

}  // namespace

const char* build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

std::string router_failure_detail(std::string_view text) { return core::friendly_error(text); }

core::Result<SystemStatusInput> collect_status_input() {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  const std::vector<transaction::ManagedFile> files = setup::managed_configuration_files(paths);
  TESSALY_TRY_ASSIGN(std::string now, core::rfc3339_timestamp());

  SystemStatusInput in;
  // A transaction that a running operation of this process holds is reported, not rolled back,
  // and its manifest does not say "rollback_failed": it shows as work in progress.
  auto recovered = transaction::recover_interrupted(paths.runtime, files, now);
  in.rollback_failed = !recovered.ok() || transaction::active_transaction_failed(paths.runtime);

  auto last = transaction::last_transaction(paths.runtime);
  if (last.ok() && *last) in.last_transaction_id = (*last)->transaction_id;

  const official_app::DesktopAppInfo app = official_app::detect_official_app();
  in.app_state = app.status;
  in.app_source = app.source;
  in.app_name = app.name;
  in.app_detail = app.detail;
  in.app_version = app.version;
  in.installed = app.installed;
  in.trusted = app.trusted;

  auto state = setup::read_state(paths.runtime);
  setup::CodexConfigVerdict config;
  if (state.ok())
    config = check_saved_service(paths, *state, in);
  else
    in.router_detail = kNoServiceDetail;
  in.config_stale =
      !in.config_verified && managed_config_stale(paths, state, config.managed_base_url, config.provider_missing);
  // What Codex does with the file: a file it will not load fails every run, whatever it holds. A
  // matching file that names a catalog or helper that is gone is told by the check above.
  if (!((config.matches || config.chosen_model) && config.unusable)) {
    if (auto refusal = setup::codex_config_refusal(paths.codex_config, official_app::codex_cli_path())) {
      in.config_verified = false;
      in.user_model.reset();
      in.config_refusal = refusal->kind;
      in.config_detail = refusal->detail;
    }
  }
  if (!in.config_verified && !in.config_refusal && !in.config_stale) {
    const setup::CodexConfigReading reading = setup::read_codex_config(paths.codex_config);
    in.user_provider =
        setup::users_model_provider(reading, paths.codex_config, setup::managed_codex_entries(paths.runtime));
    // A file Codex loads that a setup still cannot write: the page says so before the form.
    if (reading.setup_refusal) in.setup_refusal = *reading.setup_refusal;
  }

  TESSALY_TRY_ASSIGN(auto committed, transaction::latest_committed_snapshot(paths.runtime, files));
  if (committed) {
    in.backup_available = true;
  } else {
    TESSALY_TRY_ASSIGN(auto numbered, transaction::latest_configuration_snapshot(paths.runtime));
    in.backup_available = numbered.has_value();
  }

  in.platform = kPlatformName;
  in.architecture = build_architecture();
  in.config_path = core::utf8_lossy(paths.codex_config.native());
  return in;
}

core::Result<core::SystemStatusV1> collect_system_status() {
  TESSALY_TRY_ASSIGN(SystemStatusInput in, collect_status_input());
  return from_input(in);
}

}  // namespace tessaly::status
