/*
 * Turns a system status, an error code and the selected theme into at most one proposed repair,
 * and writes the repair records as JSON. get_repair_plan_inner reads the two statuses and hands
 * them to plan_repair, which filters the code, lets choose_action pick an action and then words
 * the plan around the result. Both steps are ordered chains in which the first match decides, so
 * moving a rule changes plans. A state that choose_action leaves without an action gets its text
 * from the second chain, so the two must be changed together.
 */
#include "status/repair.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "appearance/appearance_state.hpp"
#include "core/json.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "official_app/official_app.hpp"
#include "status/status_collection.hpp"

namespace tessaly::status {

using core::err;
using core::Json;
using core::OrderedJson;
using core::Result;

namespace {

// An empty optional becomes JSON null, so the key stays in the record. The choice is made at
// compile time, because a string has no to_json and the other branch would not compile for it.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return value->to_json();
  }
}

// The description given here is also the plan's detail text. The two rechecks pass false for the
// confirmation; the three actions that change settings or the theme pass true.
RepairActionV1 revalidate_router() {
  return action(kRevalidateRouter, "重新检查模型服务", "用已保存的地址、模型和密钥重新检查服务，不会改动 Codex 设置。",
                false);
}
RepairActionV1 restore_configuration() {
  return action(kRestoreConfiguration, "恢复上次的完整设置", "从备份中恢复助手管理的设置；执行前会再次备份当前状态。",
                true);
}
RepairActionV1 remove_stale_config() {
  return action(kRemoveStaleConfig, "移除失效的助手设置",
                "config.toml 仍指向助手的模型服务，但助手保存的服务设置已不存在或与它不一致，Codex 因此无法正常使用。"
                "移除这些条目后 Codex 恢复官方默认，其他设置保持不变；执行前会先备份。",
                true);
}
RepairActionV1 clear_appearance_session() {
  return action(kClearAppearanceSession, "恢复官方外观", "清除失效的主题状态；不会修改 Codex 安装文件或设置。", true);
}
RepairActionV1 recheck_official_app() {
  return action(kRecheckOfficialApp, "重新检测官方应用",
                "重新检查 Microsoft Store 或 macOS 的应用信息；不会覆盖或卸载现有应用。", false);
}

// Without a code nothing matches, so the rules that need one are skipped.
template <std::size_t N>
bool is_one_of(const std::optional<std::string>& code, const std::array<std::string_view, N>& codes) {
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

// The lengths of these tables are written by hand: one entry too many does not compile, and a
// length set too high leaves empty entries at the end.
constexpr std::array<std::string_view, 3> kConfigCodes = {"CONFIG_PARSE_FAILED", "CONFIG_VERIFY_FAILED",
                                                          "CONFIG_PERMISSION_DENIED"};
constexpr std::array<std::string_view, 1> kRestoreAgainCodes = {"RESTORE_TAKEN_BACK"};
constexpr std::array<std::string_view, 3> kAppearanceCodes = {"APPEARANCE_APPLY_FAILED", "APPEARANCE_STATE_FAILED",
                                                              "APPEARANCE_STORAGE_FAILED"};
// ROUTER_URL_INVALID is not among them: an address typed wrong is not repaired by asking again.
constexpr std::array<std::string_view, 12> kServiceCodes = {"ROUTER_TIMEOUT",
                                                            "ROUTER_DNS_FAILED",
                                                            "ROUTER_TLS_FAILED",
                                                            "ROUTER_AUTH_FAILED",
                                                            "ROUTER_VM_LOOPBACK",
                                                            "ROUTER_MODELS_INVALID",
                                                            "ROUTER_MODEL_UNAVAILABLE",
                                                            "ROUTER_CONNECTION_REFUSED",
                                                            "ROUTER_LOCAL_SERVICE_MISSING",
                                                            "ROUTER_RESPONSES_UNSUPPORTED",
                                                            "ROUTER_OLLAMA_HOST_UNREACHABLE",
                                                            "PROXY_AUTH_REQUIRED"};

std::optional<RepairActionV1> choose_action(const core::SystemStatusV1& status, const std::optional<std::string>& code,
                                            std::string_view selected_theme) {
  // Comes before every configuration rule, so even a failed rollback yields the app recheck while
  // the app needs repair.
  if (status.app.state == "needs_repair") return recheck_official_app();
  // Stops before any restore rule: a backup and a CONFIG_ code do not lead to another automatic
  // write after a failed rollback.
  if (status.config.state == "rollback_failed") return std::nullopt;
  // A restore that another program took back is done again, not removed: its backup is still there.
  if (is_one_of(code, kRestoreAgainCodes) && status.config.backup_available) return restore_configuration();
  // Stands above the CONFIG_ rule, so CONFIG_VERIFY_FAILED on a stale config gives the removal,
  // even when a backup exists.
  if (status.config.state == "stale") return remove_stale_config();
  // Only an edit of the user's own lines helps a file Codex will not load: no restore, no setup.
  if (status.config.state == "unparsable" || status.config.state == "refused") return std::nullopt;
  // A code of these two rules whose further condition fails falls through to the service rule.
  if (is_one_of(code, kConfigCodes) && status.config.state != "verified" && status.config.backup_available)
    return restore_configuration();
  // With the official theme already selected there is no theme to clear, so an appearance code
  // moves on to the router rule.
  if (is_one_of(code, kAppearanceCodes) && selected_theme != appearance::kOfficialTheme)
    return clear_appearance_session();
  // The router's state can be enough without a code: "unreachable" with a config present offers
  // the recheck. In the other direction "responses_verified" outweighs the code, so an old
  // ROUTER_TIMEOUT offers nothing once the service has passed.
  const std::string& router = status.router.state;
  if (status.config.present && router != "responses_verified" &&
      (is_one_of(code, kServiceCodes) || router == "models_verified" || router == "unreachable"))
    return revalidate_router();
  return std::nullopt;
}

// True when `action` is the one for the failure `code` (the rules above that read the code).
bool addresses(const RepairActionV1& action, const std::optional<std::string>& code) {
  if (action.id == kRestoreConfiguration) return is_one_of(code, kConfigCodes) || is_one_of(code, kRestoreAgainCodes);
  if (action.id == kClearAppearanceSession) return is_one_of(code, kAppearanceCodes);
  if (action.id == kRevalidateRouter) return is_one_of(code, kServiceCodes);
  // The stale removal and the app recheck are chosen from the state alone, so they never answer a
  // code.
  return false;
}

}  // namespace

OrderedJson RepairActionV1::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["label"] = label;
  out["description"] = description;
  out["requiresConfirmation"] = requires_confirmation;
  return out;
}

OrderedJson RepairPlanV1::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = schema_version;
  out["state"] = state;
  out["title"] = title;
  out["detail"] = detail;
  out["errorCode"] = or_null(error_code);
  out["action"] = or_null(action);
  if (read_from) out["status"] = read_from->to_json();
  return out;
}

OrderedJson RepairSnapshotV1::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["overall"] = overall;
  out["appState"] = app_state;
  out["routerState"] = router_state;
  out["configState"] = config_state;
  out["appearanceState"] = appearance_state;
  return out;
}

OrderedJson RepairResultV1::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = schema_version;
  out["actionId"] = action_id;
  out["success"] = success;
  out["changed"] = changed;
  out["summary"] = summary;
  out["before"] = before.to_json();
  out["after"] = after.to_json();
  return out;
}

Result<RepairPlanRequest> repair_plan_request_from_json(const Json& value) {
  static constexpr std::array<const char*, 1> kFields = {"errorCode"};
  // A missing errorCode keeps the empty text, which accepted_error_code later turns into none. The
  // form of the code is not checked here, only that it is a string.
  RepairPlanRequest request;
  TESSALY_TRY(core::read_record_fields(value, kFields, 0, [&](std::size_t, const Json& code) -> core::Status {
    if (!code.is_string()) return core::invalid_type(code, "a string", kFields[0]);
    request.error_code = code.get<std::string>();
    return {};
  }));
  return request;
}

RepairActionV1 action(std::string id, std::string label, std::string description, bool requires_confirmation) {
  return RepairActionV1{std::move(id), std::move(label), std::move(description), requires_confirmation};
}

std::optional<std::string> accepted_error_code(std::string_view code) {
  std::string trimmed = core::trim(code);
  // The size is counted after trimming and in bytes. That equals characters for a code that
  // passes, since the loop below admits ASCII only.
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  // " ROUTER_TIMEOUT " comes out trimmed, while "router_timeout" gives none. A well-formed code
  // that no table lists is still accepted; it simply matches no rule.
  for (char c : trimmed)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return trimmed;
}

RepairPlanV1 plan_repair(const core::SystemStatusV1& status, std::string_view error_code,
                         std::string_view selected_theme) {
  RepairPlanV1 plan;
  // The rules see only the accepted code, so a malformed one plans exactly like a missing one.
  plan.error_code = accepted_error_code(error_code);
  plan.action = choose_action(status, plan.error_code, selected_theme);
  // The plan names a failure only while its action is the one for it.
  if (!plan.action || !addresses(*plan.action, plan.error_code)) plan.error_code.reset();
  if (plan.action) {
    plan.state = "action_available";
    plan.title = "已找到针对当前问题的修复";
    plan.detail = plan.action->description;
  } else if (status.overall == "ready") {
    // Reached only without an action, and tested before the configuration states, so "ready" wins
    // over them.
    plan.state = "not_needed";
    plan.title = "当前无需修复";
    plan.detail = status.app.source == official_app::kCodexCliSource
                      ? "Codex CLI、模型服务和 Codex 设置都已通过检查。"
                      : "Codex 应用、模型服务和 Codex 设置都已通过检查。";
  } else if ((status.config.state == "unparsable" || status.config.state == "refused") &&
             status.app.state != "needs_repair") {
    plan.state = "manual_required";
    plan.title = "需要修改 Codex 设置";
    plan.detail = status.config.detail.value_or("Codex 无法加载 config.toml") +
                  "。在你修改 config.toml 之前，重新设置也无法让 Codex 正常运行。";
  } else if (status.config.state == "user_provider" && status.app.state != "needs_repair") {
    plan.state = "not_needed";
    plan.title = "当前无需修复";
    plan.detail = "Codex 正在使用你自己的模型服务 " + status.config.provider.value_or("") +
                  "，没有需要修复的内容。如需改用助手设置的模型服务，请到“模型接入”完成设置。";
  } else if (status.config.state == "missing" && status.app.state != "needs_repair") {
    // A setup that was never done counts as nothing to repair, not as a failure.
    plan.state = "not_needed";
    plan.title = "当前无需修复";
    plan.detail = "还没有完成设置，没有需要修复的内容。请先到“模型接入”完成设置。";
  } else if (status.config.state == "rollback_failed") {
    plan.state = "manual_required";
    plan.title = "自动恢复未完成";
    plan.detail = "为了避免覆盖备份，助手没有继续自动修改。请先导出诊断包。";
  } else {
    // Takes what no rule covers, such as CONFIG_PARSE_FAILED without a backup while the router is
    // "responses_verified" and the status is not ready.
    plan.state = "manual_required";
    plan.title = "需要人工确认";
    plan.detail = "当前问题暂无安全的自动修复动作，请导出诊断包，或返回设置页处理。";
  }
  return plan;
}

RepairSnapshotV1 snapshot(const core::SystemStatusV1& status, std::string_view selected_theme) {
  // Filled by position from five texts: reordering the fields of the struct would still compile
  // and swap the values silently.
  return RepairSnapshotV1{status.overall, status.app.state, status.router.state, status.config.state,
                          std::string(selected_theme)};
}

Result<RepairPlanV1> get_repair_plan_inner(const RepairPlanRequest& request) {
  TESSALY_TRY_ASSIGN(core::SystemStatusV1 status, collect_system_status());
  // A failure of either read is returned as the error, with no partial plan.
  TESSALY_TRY_ASSIGN(appearance::AppearanceStatus look, appearance::collect_appearance_status());
  RepairPlanV1 plan = plan_repair(status, request.error_code, look.selected_theme);
  // Moved only after planning, which still reads the status; the plan's own texts are copies and
  // stay valid.
  plan.read_from = std::move(status);
  return plan;
}

}  // namespace tessaly::status
