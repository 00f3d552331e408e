/*
 * Turns the collected facts into the status record by fixed precedence. `from_input` takes one
 * verdict for the overall state and the recommended action, derives the router and config states
 * separately, and lets the config state decide which optional config fields are filled. The
 * verdict and the config state rank a failed rollback, an unparsable file, stale entries and other
 * refusals in the same order, so a change to one ranking needs the other checked.
 * `managed_config_stale` runs earlier, during the collection, and supplies the stale fact.
 */
#include "status/system_status.hpp"

#include "core/service_address.hpp"
#include "official_app/official_app.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_user_lines.hpp"

namespace tessaly::status {
namespace {

using Refusal = setup::CodexConfigRefusal::Kind;

// The pointers are set to string literals, so a verdict can be copied and returned without owning
// any text.
struct Verdict {
  const char* overall;
  const char* action_id;
  const char* label;
};

// The first matching row wins.
Verdict decide(const SystemStatusInput& in) {
  // A recorded Responses verification is required too: with only that one missing, a file neither
  // stale nor refused ends at retry_router, even though the model list was read.
  if (!in.rollback_failed && in.installed && in.trusted && in.app_state == "installed" && in.config_verified &&
      in.models_verified && in.responses_verified)
    return in.app_source == official_app::kCodexCliSource ? Verdict{"ready", "run_codex_cli", "在终端运行 codex"}
                                                          : Verdict{"ready", "open_chatgpt", "打开 Codex"};
  if (in.rollback_failed) return {"blocked", "open_diagnostics", "查看恢复详情"};
  // Every run of Codex fails over such a file, and only an edit of the user's own lines helps: the
  // help view says how, and the program changes nothing itself.
  if (in.config_refusal == Refusal::unparsable) return {"action_required", "open_diagnostics", "查看修改方法"};
  if (in.config_stale) return {"action_required", "open_diagnostics", "修复 Codex 设置"};
  if (in.config_refusal) return {"action_required", "open_diagnostics", "查看修改方法"};
  if (in.app_state == "unsupported") return {"blocked", "open_install_guide", "查看解决方案"};
  if (in.app_state == "needs_repair") return {"blocked", "open_diagnostics", "查看修复方案"};
  if (in.installed) {
    // "blocked" is left for a verified config whose model list could not be read. A config that is
    // not verified gives "action_required" whatever the model list gave, as setup comes first.
    const char* overall = in.models_verified || !in.config_verified ? "action_required" : "blocked";
    if (in.config_verified) return {overall, "retry_router", "检查模型服务"};
    return {overall, "configure_router", "开始设置"};
  }
  if (in.platform == "Windows") return {"action_required", "install_chatgpt", "安装并设置"};
  return {"action_required", "open_install_guide", "查看安装说明"};
}

std::string router_state(const SystemStatusInput& in) {
  if (in.models_verified) return in.responses_verified ? "responses_verified" : "models_verified";
  // A saved gateway is enough for "unreachable": the collection sets it before it reads the key,
  // so a key that cannot be read ends here too.
  return in.gateway ? "unreachable" : "not_configured";
}

// The first match wins: a file both stale and refused shows as "stale", while "unparsable"
// outranks stale.
std::string config_state(const SystemStatusInput& in) {
  if (in.rollback_failed) return "rollback_failed";
  if (in.config_refusal == Refusal::unparsable) return "unparsable";
  if (in.config_stale) return "stale";
  if (in.config_refusal == Refusal::unchecked) return "unchecked";
  if (in.config_refusal) return "refused";
  if (in.config_verified) return in.user_model ? "user_model" : "verified";
  return in.user_provider ? "user_provider" : "missing";
}

}  // namespace

bool managed_config_stale(const core::InstallerPaths& paths, const core::Result<setup::InstallState>& state,
                          const std::optional<std::string>& provider_base_url, bool provider_missing) {
  if (state.ok()) {
    // An absent base_url proves nothing by itself; the file is then stale only through
    // `provider_missing`.
    return (provider_base_url && !core::same_service_address(*provider_base_url, state->gateway_base_url)) ||
           provider_missing;
  }
  auto present = setup::managed_config_present(paths.codex_config, setup::managed_codex_entries(paths.runtime));
  return present.ok() && *present;
}

core::SystemStatusV1 from_input(const SystemStatusInput& in) {
  const Verdict verdict = decide(in);
  core::SystemStatusV1 s;
  s.schema_version = 1;
  s.overall = verdict.overall;
  s.platform = in.platform;
  s.architecture = in.architecture;

  s.app.state = in.app_state;
  s.app.installed = in.installed;
  s.app.name = in.app_name;
  s.app.version = in.app_version;
  s.app.detail = in.app_detail;
  s.app.trusted = in.trusted;
  s.app.source = in.app_source;

  s.router.state = router_state(in);
  s.router.reachable = in.models_verified;
  s.router.detail = in.router_detail;
  s.router.gateway = in.gateway;
  s.router.model = in.model;
  s.router.key_configured = in.key_configured;
  s.router.last_verified_at = in.last_verified_at;

  s.config.state = config_state(in);
  s.config.present = in.config_verified;
  s.config.path = in.config_path;
  s.config.effective_source = in.config_verified ? "user" : "none";
  s.config.backup_available = in.backup_available;
  s.config.last_transaction_id = in.last_transaction_id;
  // Tests the derived state, not the refusal itself: a stale file that Codex also refuses shows as
  // "stale" and carries no detail.
  if (s.config.state == "unparsable" || s.config.state == "refused" || s.config.state == "unchecked")
    s.config.detail = in.config_detail;
  if (s.config.state == "user_provider") s.config.provider = in.user_provider;
  if (s.config.state == "user_provider" || s.config.state == "missing") s.config.setup_refusal = in.setup_refusal;
  if (s.config.state == "user_model") s.config.model = in.user_model;

  s.recommended_action.id = verdict.action_id;
  s.recommended_action.label = verdict.label;

  // Copied from the nested parts, not from the input, so this block must stay after they are
  // filled.
  s.legacy.app_installed = s.app.installed;
  s.legacy.app_name = s.app.name;
  s.legacy.app_version = s.app.version;
  s.legacy.app_detail = s.app.detail;
  s.legacy.config_present = s.config.present;
  s.legacy.config_path = s.config.path;
  s.legacy.router_reachable = s.router.reachable;
  s.legacy.router_detail = s.router.detail;
  s.legacy.configured_gateway = s.router.gateway;
  s.legacy.configured_model = s.router.model;
  s.legacy.key_configured = s.router.key_configured;
  s.legacy.backup_available = s.config.backup_available;
  s.legacy.ready = s.overall == "ready";
  return s;
}

}  // namespace tessaly::status
