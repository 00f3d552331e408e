#include "setup/setup_stages_write.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/build_config.hpp"
#include "core/paths.hpp"
#include "core/progress_log.hpp"
#include "core/service_address.hpp"
#include "core/timestamps.hpp"
#include "official_app/official_app.hpp"
#include "router/router_client.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/codex_user_lines.hpp"
#include "setup/install_state.hpp"
#include "setup/model_catalog.hpp"
#include "setup/setup_options.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;
namespace fsops = transaction::fsops;

namespace {

struct KeyHandling {
  std::string token_mode;
  std::optional<std::string> key_path;
  std::optional<std::string> secret_storage;
  // A typed key's bytes, written to the key file only after the state that names them.
  std::optional<std::string> to_write;
};

// Removes or reuses the access key file, or takes a typed key to be written, as the options ask.
Result<KeyHandling> handle_access_key(const SetupOptions& options, const std::filesystem::path& runtime,
                                      const Result<InstallState>& previous) {
  const std::filesystem::path key_file = runtime / transaction::kRouterSecretFile;
  if (options.no_auth) {
    // A missing file is what we want; any other failure leaves a key that nothing points at.
    if (fsops::remove_file(key_file) == 0) (void)transaction::sync_parent(runtime);
    return KeyHandling{std::string(secrets::kTokenModeNone), std::nullopt, std::nullopt, std::nullopt};
  }
  if (!options.key.empty()) {
    TESSALY_TRY_ASSIGN(secrets::ProtectedSecret secret, secrets::protect_gateway_secret(options.key));
    return KeyHandling{std::string(secrets::kTokenModeStatic), transaction::path_text(key_file), secret.storage,
                       std::move(secret.bytes)};
  }
  if (previous && core::same_service_address(previous->gateway_base_url, options.gateway) &&
      previous->token_mode == secrets::kTokenModeStatic && previous->key_path &&
      files::kind_of(*previous->key_path) == files::Kind::regular) {
    return KeyHandling{std::string(secrets::kTokenModeStatic), previous->key_path, previous->secret_storage,
                       std::nullopt};
  }
  return err(kKeyRequired);
}

// The digest by which the state names the key file as it now is (written or kept).
Result<std::string> key_digest_of(const std::string& key_path) {
  std::string bytes;
  if (int e = files::read_file(key_path, bytes, secrets::kMaxAccessKeyBytes)) {
    return err("安全保存 Access Key 失败: " + files::os_error_text(e));
  }
  return secrets::key_file_digest(bytes);
}

// The text of a refusal of the file as the setup wrote it, with the place it names as the line of
// the user's file (the transaction's copy from before the write), which the run's rollback puts
// back without the setup's own lines.
std::string refusal_text(const CodexConfigRefusal& refusal, const std::filesystem::path& config_path,
                         const InstallContext& context) {
  std::string written;
  if (!context.transaction || files::read_file(config_path, written) != 0) return refusal.detail;
  const transaction::ConfigTransaction& tx = *context.transaction;
  for (const transaction::SnapshotFile& file : tx.manifest.files) {
    if (file.id != transaction::kCodexConfigId) continue;
    std::string users;
    if (file.existed) {
      if (!file.backup_file || file.backup_file->find('/') != std::string::npos ||
          files::read_file(tx.manifest_path.parent_path() / *file.backup_file, users) != 0)
        return refusal.detail;
    }
    return refusal_in_users_file(refusal, written, users).detail;
  }
  return refusal.detail;
}

core::Json optional_text(const std::optional<std::string>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

Result<StageOutcome> configure_provider(core::EventSink& events, InstallContext& context) {
  const SetupOptions& options = context.options;
  const auto& evidence = context.responses_evidence;
  if (!evidence || !evidence->completed || evidence->model != options.model)
    return err("Responses 验证未完成，已停止写入配置");

  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  std::vector<transaction::ManagedFile> files = managed_configuration_files(paths);
  TESSALY_TRY_ASSIGN(std::string created_at, core::rfc3339_timestamp());
  TESSALY_TRY_ASSIGN(transaction::ConfigTransaction opened,
                     transaction::ConfigTransaction::begin(paths.runtime, context.operation_id, kConfigureOperation,
                                                           created_at, core::build::kVersion, files));
  // From here on the transaction stays in the context whatever happens, for the run's rollback.
  context.transaction.emplace(std::move(opened));
  TESSALY_TRY(context.transaction->mark_writing());

  Result<InstallState> previous = read_state(paths.runtime);
  TESSALY_TRY_ASSIGN(KeyHandling key, handle_access_key(options, paths.runtime, previous));

  TESSALY_TRY_ASSIGN(std::string verified_at, core::rfc3339_timestamp());
  InstallState state;
  state.version = core::build::kVersion;
  state.provider_id = std::string(kProviderId);
  state.provider_display_name = std::string(kProviderDisplayName);
  state.model = options.model;
  state.gateway_base_url = options.gateway;
  state.token_mode = key.token_mode;
  state.wire_api = std::string(kWireApi);
  state.available_models = context.available_models;
  state.model_input_modalities = context.model_input_modalities;
  state.key_path = key.key_path;
  state.secret_storage = key.secret_storage;
  state.responses_verified_at = verified_at;
  state.responses_protocol = evidence->protocol;
  state.transaction_id = context.operation_id;
  state.installed_at = core::unix_timestamp();
  // The user's own lines for the keys the write sets, kept with the transaction's other files when
  // the managed provider is not there yet; a later setup carries forward what was kept.
  TESSALY_TRY_ASSIGN(std::optional<CodexUserLines> user_lines, user_lines_before_setup(paths.codex_config));
  if (user_lines) {
    state.codex_user_lines = std::move(user_lines);
  } else if (previous) {
    state.codex_user_lines = previous->codex_user_lines;
  }

  if (key.to_write) {
    state.key_sha256 = secrets::key_file_digest(*key.to_write);
  } else if (state.key_path) {
    TESSALY_TRY_ASSIGN(state.key_sha256, key_digest_of(*state.key_path));
  }

  TESSALY_TRY_ASSIGN(std::filesystem::path catalog, write_model_catalog(paths.runtime, state));
  state.model_catalog_path = transaction::path_text(catalog);
  // The state that names the new key by its digest comes first: a state of an older version names
  // no key, and would pair whatever key file is there with its own service.
  TESSALY_TRY(write_state(paths.runtime, state));
  if (key.to_write) {
    if (auto written = transaction::managed_write(*key.key_path, *key.to_write, {.owner_only = true}); !written)
      return err("安全保存 Access Key 失败: " + written.error());
  }

  std::optional<TokenHelperCommand> command;
  if (state.token_mode != secrets::kTokenModeNone) {
    TESSALY_TRY_ASSIGN(command, token_helper_command(paths.runtime, state.gateway_base_url));
  }
  // Redone on the new text when another program (the Codex CLI) writes the file meanwhile.
  TESSALY_TRY(transaction::change_unraced(paths.codex_config,
                                          [&] { return write_codex_config(paths.codex_config, state, command); }));

  core::emit_log(events, "[OK] Codex provider configuration written\n");
  core::emit_log(events, fmt::format("[OK] Provider: {}\n", state.provider_id));
  core::emit_log(events, fmt::format("[OK] Wire API: {}\n", state.wire_api));

  core::Json details = core::Json::object();
  details["configPath"] = transaction::path_text(paths.codex_config);
  details["keyProtected"] = state.token_mode != secrets::kTokenModeNone;
  details["model"] = state.model;
  details["provider"] = state.provider_id;
  details["responsesProtocol"] = optional_text(state.responses_protocol);
  details["responsesVerifiedAt"] = optional_text(state.responses_verified_at);
  details["transactionId"] = optional_text(state.transaction_id);
  return StageOutcome::with_details(StageOutcome::complete("模型服务设置已安全保存"), std::move(details));
}

Result<StageOutcome> verify_setup(core::EventSink& events, InstallContext& context) {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  auto read = read_state(paths.runtime);
  if (!read) return err("读取助手状态失败: " + read.error());
  const InstallState& state = read.value();

  if (!codex_config_matches(paths.codex_config, state)) return err("Codex 配置复核失败，写入内容不完整");
  // What Codex itself makes of the written file.
  if (auto refusal = codex_config_refusal(paths.codex_config, official_app::codex_cli_path()))
    return err(refusal_text(*refusal, paths.codex_config, context));
  TESSALY_TRY_ASSIGN(std::optional<std::string> bearer, gateway_bearer_from_state(state));
  router::RouterClient client(state.gateway_base_url, std::move(bearer));
  TESSALY_TRY_ASSIGN(std::vector<std::string> ids, client.fetch_models());
  if (std::find(ids.begin(), ids.end(), state.model) == ids.end()) return err("配置的模型已不在模型服务的模型列表中");
  if (!state.responses_verified_at) return err("配置缺少 Responses 验证证据");

  official_app::DesktopAppInfo app = official_app::detect_official_app();
  if (!app.installed) return err("配置复核时未检测到 Codex");
  if (!context.transaction) return err("配置复核缺少活动事务");

  const std::string transaction_id = context.transaction->manifest.transaction_id;
  TESSALY_TRY_ASSIGN(std::string completed_at, core::rfc3339_timestamp());
  TESSALY_TRY(context.transaction->commit(completed_at));
  context.transaction.reset();

  const bool cli = official_app::is_codex_cli(app);
  core::emit_log(events, cli ? "[OK] Codex CLI verified\n" : "[OK] Codex app package verified\n");
  core::emit_log(events, "[OK] Codex config verified\n");
  core::emit_log(events, "[OK] Router connection verified\n");

  core::Json details = core::Json::object();
  details["app"] = app.name;
  details["gateway"] = state.gateway_base_url;
  details["model"] = state.model;
  details["transactionId"] = transaction_id;
  return StageOutcome::with_details(
      StageOutcome::complete(cli ? "全部检查通过，可以在终端运行 codex" : "全部检查通过，可以打开 Codex"),
      std::move(details));
}

}  // namespace tessaly::setup
