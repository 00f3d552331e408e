/*
 * Checks step by step whether Codex can work with the saved service, and turns each outcome into
 * an item with a status and a text for the user. run_deep_diagnosis_inner appends config, key,
 * gateway, billing and probe items to one list in that order. An unreadable state or key, or a
 * failed model list, ends the run early because the later steps depend on it; config findings
 * after the state is read, and billing results, do not. Every report leaves through
 * finish_diagnosis, which derives ok and the summary from the items.
 */
#include "status/diagnostics_deep.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "official_app/official_app.hpp"
#include "router/router_client.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_check.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/codex_user_lines.hpp"
#include "setup/install_context.hpp"
#include "setup/install_state.hpp"
#include "status/system_status.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::status {
namespace {

// The item names reach the user twice: as the name of the item and, for failing items, inside the
// summary that finish_diagnosis joins together.
constexpr const char* kConfigName = "Codex 配置一致性";
constexpr const char* kKeyName = "密钥读取";
constexpr const char* kGatewayName = "网关连通";
constexpr const char* kBillingName = "计费预检";
constexpr const char* kProbeName = "真实请求测试";
constexpr const char* kStaleConfigText =
    "config.toml 仍指向助手的模型服务，但助手保存的服务设置已不存在，Codex 会因此无法启动。"
    "请在「诊断与修复」中移除失效的助手设置，或在「开始使用」重新完成设置。";

// Negative quotas print as unlimited, so -1 becomes "不限" while 0 stays "0".
std::string quota_text(std::int64_t quota) { return quota < 0 ? std::string("不限") : std::to_string(quota); }

// Within a daily allowance: unlimited (negative) or used below it; 0 means used up.
bool within(std::int64_t used, std::int64_t quota) { return quota < 0 || used < quota; }

// A missing key or one that is not a platform key is answered without a request. A failed lookup
// gives only "warn", so a billing service that cannot be reached does not turn the whole report to
// not ok.
DeepDiagnosisItemV1 billing_check(const std::optional<std::string>& key) {
  if (!key || !router::is_platform_key(core::trim(*key)))
    return diag_item("billing", kBillingName, "skipped", "非平台网关，无计费信息");
  auto billing = router::platform_token_billing(*key);
  if (!billing.ok())
    return diag_item("billing", kBillingName, "warn", fmt::format("无法获取计费信息：{}", billing.error()));
  return billing_item(*billing);
}

}  // namespace

core::OrderedJson DeepDiagnosisItemV1::to_json() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  j["status"] = status;
  j["detail"] = detail;
  return j;
}

// Writes ok and summary as they are stored and derives nothing from the items, so finish_diagnosis
// has to have filled them in before.
core::OrderedJson DeepDiagnosisV1::to_json() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["schemaVersion"] = schema_version;
  j["ok"] = ok;
  j["summary"] = summary;
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& item : items) list.push_back(item.to_json());
  j["items"] = std::move(list);
  return j;
}

// Copies the three views, so an item owns its texts and may outlive the arguments; the detail is
// moved in because it is often freshly formatted.
DeepDiagnosisItemV1 diag_item(std::string_view id, std::string_view name, std::string_view status, std::string detail) {
  return DeepDiagnosisItemV1{std::string(id), std::string(name), std::string(status), std::move(detail)};
}

// Judges the allowance first and the balance second. With 3 of 10 requests and an unlimited token
// quota (-1) the item passes whatever the balance; with 10 of 10 requests it passes at a balance
// of 1 and fails at 0.
DeepDiagnosisItemV1 billing_item(const router::PlatformTokenBilling& billing) {
  std::string plan = billing.plan ? core::trim(*billing.plan) : std::string();
  // Absent figures count as 0. For a quota that means used up, not unlimited, since within(0, 0)
  // is false; the balance then decides the result.
  const std::int64_t requests = billing.today_requests.value_or(0);
  const std::int64_t tokens = billing.today_tokens.value_or(0);
  const std::int64_t request_quota = billing.daily_quota.value_or(0);
  const std::int64_t token_quota = billing.daily_tokens.value_or(0);
  const std::int64_t balance = billing.balance.value_or(0);
  std::string line = fmt::format("套餐 {} · 今日 {}/{} 次、{}/{} tokens · 积分余额 {}",
                                 plan.empty() ? std::string("free") : *billing.plan, requests,
                                 quota_text(request_quota), tokens, quota_text(token_quota), balance);
  // Both allowances must have room left: a spent token quota alone moves the decision on to the
  // balance. line may be moved here because this branch returns.
  if (within(requests, request_quota) && within(tokens, token_quota))
    return diag_item("billing", kBillingName, "pass", std::move(line));
  if (balance >= 1)
    return diag_item("billing", kBillingName, "pass", fmt::format("{}（免费额度已用完，将按量扣积分）", line));
  return diag_item("billing", kBillingName, "fail",
                   fmt::format("{}。免费额度已用完且积分余额不足，Codex 请求会被拒绝：请充值积分或升级套餐。", line));
}

// The first matching group wins, so the order is part of the result: a text holding both
// "recharge" and "403" gets the credits hint, not the one about the key. Text without a known word
// falls through to the general retry hint.
std::string probe_failure_hint(std::string_view failure) {
  const std::string lower = core::ascii_lower(failure);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("model_not_allowed") || has("not available"))
    return "该模型未在平台开放，请在模型列表中换一个模型并重新保存设置。";
  if (has("insufficient_credits") || has("recharge")) return "免费额度已用完且积分不足，请充值积分或升级套餐。";
  if (has("401") || has("403")) return "Access Key 无效或已吊销，请重新登录平台账号并一键接入。";
  return "模型服务或上游异常，请稍后重试；若持续失败请联系管理员。";
}

// Only "fail" counts against the report; "warn" and "skipped" leave ok true. An empty list is ok
// as well.
DeepDiagnosisV1 finish_diagnosis(std::vector<DeepDiagnosisItemV1> items) {
  DeepDiagnosisV1 report;
  std::string failed;
  for (const auto& item : items) {
    if (item.status != "fail") continue;
    if (!failed.empty()) failed += "、";
    failed += item.name;
  }
  // ok is read off the joined names, so a failing item needs a non-empty name to count. Two
  // failures give a summary such as "发现问题：网关连通、计费预检".
  report.ok = failed.empty();
  report.summary = report.ok ? "全部检查通过：Codex 的真实调用路径工作正常" : fmt::format("发现问题：{}", failed);
  // Moved only after the loop, which still reads the names.
  report.items = std::move(items);
  return report;
}

core::Result<DeepDiagnosisV1> run_deep_diagnosis_inner() {
  // The one exit that returns an error instead of a report.
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  std::vector<DeepDiagnosisItemV1> items;

  // Every configuration operation stops at a damaged transaction record, a new setup too.
  if (auto damaged =
          transaction::damaged_transaction_record(paths.runtime, setup::managed_configuration_files(paths))) {
    items.push_back(diag_item("config", kConfigName, "fail", *damaged));
    return finish_diagnosis(std::move(items));
  }
  // The saved key is read only after an interrupted change is recovered, as the status read does.
  if (auto recovered = setup::recover_before_saved_key(paths); !recovered) {
    items.push_back(diag_item("config", kConfigName, "fail", recovered.error()));
    return finish_diagnosis(std::move(items));
  }
  // Codex refuses the whole file over these, whatever the program's entries hold.
  const std::optional<setup::CodexConfigRefusal> refusal =
      setup::codex_config_refusal(paths.codex_config, official_app::codex_cli_path());
  auto state = setup::read_state(paths.runtime);
  // Without a saved state there is no address, key or model to test, so the run ends here with one
  // item. Its text goes from the most specific cause to the least: leftover managed entries in
  // config.toml, then a refusal by Codex, then setup not done. An error while looking for managed
  // entries counts as none found.
  if (!state.ok()) {
    auto present = setup::managed_config_present(paths.codex_config, setup::managed_codex_entries(paths.runtime));
    items.push_back(diag_item("config", kConfigName, "fail",
                              present.ok() && *present ? kStaleConfigText
                              : refusal                ? refusal->detail
                                        : "尚未完成模型服务设置，请先在「开始使用」完成配置。"));
    return finish_diagnosis(std::move(items));
  }
  const setup::CodexConfigVerdict config = setup::check_codex_config(paths.codex_config, *state);
  // Kept apart from other refusals because the item chain below ranks it first, while the rest
  // come only after the mismatch and unusable cases.
  const bool unparsable = refusal && refusal->kind == setup::CodexConfigRefusal::Kind::unparsable;
  // The saved service, with the saved model or one the user chose in config.toml.
  const bool in_use = config.matches || config.chosen_model;
  // The test request uses this model, so it tries what Codex would send: with A saved and B chosen
  // in config.toml, B is probed.
  const std::string model = config.chosen_model.value_or(state->model);
  // A provider of the user's own that Codex uses, as the status tells it: the saved service is then
  // examined, but it is not what Codex calls.
  std::optional<std::string> own_provider;
  // Asked only when nothing else explains the mismatch. A refusal or stale managed settings must
  // stay a failure and not be softened into the "warn" item for a user's own provider.
  if (!in_use && !refusal && !managed_config_stale(paths, state, config.managed_base_url, config.provider_missing))
    own_provider = setup::user_model_provider(paths.codex_config, setup::managed_codex_entries(paths.runtime));
  // Used for every exit from here on. It replaces the summary only while the report is ok, so a
  // later key, gateway, billing or probe failure keeps its list of failed names.
  const auto finish = [&](std::vector<DeepDiagnosisItemV1> found) {
    DeepDiagnosisV1 report = finish_diagnosis(std::move(found));
    if (own_provider && report.ok)
      report.summary = fmt::format("助手保存的服务检查通过；Codex 正在使用你自己的模型服务 {}", *own_provider);
    return report;
  };
  // Exactly one config item is added, and the order of the branches picks it. None of them
  // returns: the saved service is examined further even when the config item fails.
  if (unparsable)
    items.push_back(diag_item("config", kConfigName, "fail", refusal->detail));
  else if (own_provider)
    items.push_back(diag_item("config", kConfigName, "warn",
                              fmt::format("Codex 正在使用你自己的模型服务 {}（config.toml 的 model_provider），"
                                          "没有使用助手设置的服务，无需修复。下面检查的是助手保存的服务；"
                                          "如需改用它，请在「模型接入」完成设置。",
                                          *own_provider)));
  else if (!in_use)
    items.push_back(
        diag_item("config", kConfigName, "fail",
                  "config.toml 与助手保存的设置不一致（可能被手工修改或损坏）。Codex 实际用的配置和诊断对象不同，"
                  "请在「开始使用」重新保存设置。"));
  else if (config.unusable)
    items.push_back(
        diag_item("config", kConfigName, "fail", fmt::format("{}。请在「开始使用」重新保存设置。", *config.unusable)));
  else if (refusal)
    items.push_back(diag_item("config", kConfigName, "fail", refusal->detail));
  else if (config.chosen_model)
    items.push_back(diag_item("config", kConfigName, "pass",
                              fmt::format("config.toml 使用助手设置的模型服务，模型是你在 config.toml 中选的 {}"
                                          "（助手保存的是 {}）",
                                          model, state->model)));
  else
    items.push_back(
        diag_item("config", kConfigName, "pass", fmt::format("config.toml 与助手设置一致（模型 {}）", state->model)));

  auto key =
      secrets::gateway_bearer_from_fields(state->token_mode, state->key_path, state->secret_storage, state->key_sha256);
  // Listing models, billing and the test request all take this key, so nothing after it can run.
  if (!key.ok()) {
    items.push_back(diag_item("key", kKeyName, "fail", fmt::format("无法读取已保存的 Access Key：{}", key.error())));
    return finish(std::move(items));
  }

  {
    // This client lives only to the end of the block; the test request further down creates its
    // own.
    router::RouterClient client(state->gateway_base_url, *key);
    auto models = client.fetch_models();
    // A failed model list ends the run before billing and the test request, so the report then has
    // no such items.
    if (!models.ok()) {
      items.push_back(diag_item("gateway", kGatewayName, "fail", models.error()));
      return finish(std::move(items));
    }
    items.push_back(
        diag_item("gateway", kGatewayName, "pass", fmt::format("模型列表可用（{} 个模型）", models->size())));
  }

  // Added whatever its status; even a billing "fail" is followed by the test request.
  items.push_back(billing_check(*key));

  router::RouterClient client(state->gateway_base_url, *key);
  auto probe = client.probe_responses(model);
  // On failure the item carries the raw error followed by the hint chosen from that same text.
  if (probe.ok())
    items.push_back(
        diag_item("probe", kProbeName, "pass", fmt::format("模型 {} 请求成功（协议 {}）", model, probe->protocol)));
  else
    items.push_back(diag_item("probe", kProbeName, "fail",
                              fmt::format("{}。{}", probe.error(), probe_failure_hint(probe.error()))));
  return finish(std::move(items));
}

}  // namespace tessaly::status
