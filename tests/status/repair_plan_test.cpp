/*
 * Checks how a repair plan is chosen from the system status, an error code and the current theme.
 * The tables start from a ready machine's input, apply small mutators in order, and pass the
 * result through from_input to plan_repair, then compare action, title, state, detail or error
 * code. The remaining tests pin the filter for error codes, the exact JSON of plans and snapshots,
 * the confirmation flags and the decoding of requests. Nothing is repaired here: inputs are plain
 * values, so each row stands by itself.
 */
#include "status/repair.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "status/repair_execution.hpp"
#include "status/system_status.hpp"
#include "status_inputs.hpp"

namespace tessaly::status {
namespace {

using core::Json;

using fixtures::ready_input;

// The mutators touch few fields each, so a row can stack several of them to set rules against each
// other.
void unreachable(SystemStatusInput& in) { in.models_verified = false; }
// models_verified stays as it was: the service answers, but no model request has been verified.
void unverified(SystemStatusInput& in) { in.responses_verified = false; }
void hand_edited(SystemStatusInput& in) { in.config_verified = false; }
// The state string and the two flags are separate inputs, so they are changed together to describe
// one consistent app.
void damaged_app(SystemStatusInput& in) {
  in.app_state = "needs_repair";
  in.installed = in.trusted = false;
}
void rollback_failed(SystemStatusInput& in) { in.rollback_failed = true; }
// Leaves config_verified alone, which is why the rows using it put hand_edited in front.
void refused(SystemStatusInput& in) {
  in.config_refusal = setup::CodexConfigRefusal::Kind::refused;
  in.config_detail = "Codex 无法加载 config.toml：[model_providers.ollama] …";
}
void unparsable(SystemStatusInput& in) {
  in.config_refusal = setup::CodexConfigRefusal::Kind::unparsable;
  in.config_detail = "config.toml 第 63 行第 15 列不是有效的 TOML";
}
void own_provider(SystemStatusInput& in) { in.user_provider = "local_ollama"; }
// config.toml names the managed provider without a matching install state.
void stale(SystemStatusInput& in) {
  in.config_verified = false;
  in.config_stale = true;
}

// Rows with two problems fix the order of the rules. A damaged app comes before a failed rollback,
// which comes before a stale config or an appearance code. RESTORE_TAKEN_BACK with a backup comes
// before the stale rule, and the stale rule before other config codes. A code whose own rule does
// not apply is no dead end: with the service down, CONFIG_PARSE_FAILED over a verified config
// still leads to the service check.
TEST(RepairPlan, FirstMatchingRuleChoosesTheAction) {
  struct Case {
    const char* name;
    std::vector<std::function<void(SystemStatusInput&)>> changes;
    const char* code;
    const char* theme;
    const char* action;  // empty: none
    const char* title;
  };
  const char* found = "已找到针对当前问题的修复";
  const char* manual = "需要人工确认";
  const char* nothing = "当前无需修复";  // ready, or not set up yet
  const Case cases[] = {
      {"ready, no code", {}, "", "official", "", "当前无需修复"},
      {"ready, service code: the router is verified", {}, "ROUTER_TIMEOUT", "official", "", "当前无需修复"},
      {"service down by state alone", {unreachable}, "", "official", kRevalidateRouter, found},
      {"models only by state alone", {unverified}, "", "official", kRevalidateRouter, found},
      {"lower-case code refused, state decides", {unverified}, "router_timeout", "official", kRevalidateRouter, found},
      {"config code, unmatched config, backup",
       {hand_edited},
       "CONFIG_VERIFY_FAILED",
       "official",
       kRestoreConfiguration,
       found},
      {"config code without any backup",
       {hand_edited, [](SystemStatusInput& in) { in.backup_available = false; }},
       "CONFIG_VERIFY_FAILED",
       "official",
       "",
       nothing},
      {"config code with a verified config falls to the service rule",
       {unreachable},
       "CONFIG_PARSE_FAILED",
       "official",
       kRevalidateRouter,
       found},
      {"appearance code with a theme", {}, "APPEARANCE_APPLY_FAILED", "focus", kClearAppearanceSession, found},
      {"appearance code, official theme: service rule",
       {unreachable},
       "APPEARANCE_APPLY_FAILED",
       "official",
       kRevalidateRouter,
       found},
      {"appearance code, official theme, nothing else",
       {},
       "APPEARANCE_STORAGE_FAILED",
       "official",
       "",
       "当前无需修复"},
      {"damaged app wins over a failed rollback",
       {damaged_app, rollback_failed},
       "",
       "focus",
       kRecheckOfficialApp,
       found},
      {"failed rollback", {rollback_failed}, "APPEARANCE_APPLY_FAILED", "focus", "", "自动恢复未完成"},
      {"stale config", {stale}, "", "official", kRemoveStaleConfig, found},
      {"stale config wins over a config code with a backup",
       {stale},
       "CONFIG_VERIFY_FAILED",
       "official",
       kRemoveStaleConfig,
       found},
      {"failed rollback wins over a stale config", {stale, rollback_failed}, "", "official", "", "自动恢复未完成"},
      // A restore that another program took back is offered again, not the removal of the entries.
      {"restore taken back, stale config", {stale}, "RESTORE_TAKEN_BACK", "official", kRestoreConfiguration, found},
      {"restore taken back, files one state", {}, "RESTORE_TAKEN_BACK", "official", kRestoreConfiguration, found},
      {"restore taken back without a backup",
       {stale, [](SystemStatusInput& in) { in.backup_available = false; }},
       "RESTORE_TAKEN_BACK",
       "official",
       kRemoveStaleConfig,
       found},
      {"service code, verified router, not ready", {hand_edited}, "ROUTER_URL_INVALID", "official", "", nothing},
      {"service code needs a present config", {hand_edited, unverified}, "ROUTER_AUTH_FAILED", "official", "", nothing},
      // A file Codex will not load: only an edit of it helps, no restore of the backup, no setup.
      {"a file Codex refuses, with its code and a backup",
       {hand_edited, refused},
       "CONFIG_PARSE_FAILED",
       "official",
       "",
       "需要修改 Codex 设置"},
      {"a file that is not TOML", {hand_edited, unparsable}, "", "official", "", "需要修改 Codex 设置"},
      {"a provider of the user's own", {hand_edited, own_provider}, "", "official", "", nothing},
      {"service code with a verified router is not enough",
       {[](SystemStatusInput& in) {
         // The app is absent, not damaged, so the damaged-app rule does not fire, and the verified
         // router leaves the service code without an action. As the machine is not ready either,
         // the title asks for manual confirmation.
         in.installed = in.trusted = false;
         in.app_state = "not_installed";
       }},
       "PROXY_AUTH_REQUIRED",
       "official",
       "",
       manual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemStatusInput in = ready_input();
    // Applied in list order to a fresh input, so a later change overwrites an earlier one that set
    // the same field.
    for (const auto& change : c.changes) change(in);
    RepairPlanV1 plan = plan_repair(from_input(in), c.code, c.theme);
    // A missing action is read as the empty string, which lets one column hold both outcomes.
    EXPECT_EQ(plan.action ? plan.action->id : "", c.action);
    EXPECT_EQ(plan.title, c.title);
    // The expected state follows from the other two columns. A non-empty action means
    // action_available; without one the title decides. The failed rollback row, with no action and
    // the title 自动恢复未完成, therefore expects manual_required.
    EXPECT_EQ(plan.state, *c.action                      ? "action_available"
                          : plan.title == "当前无需修复" ? "not_needed"
                                                         : "manual_required");
  }
}

// Trimming covers the no-break space and the ideographic space as well as ASCII blanks. What is
// left must be 1 to 64 characters long: 64 times A passes and 65 times is refused. Lower case, a
// hyphen, an inner space and a non-ASCII letter each refuse the whole code, with no attempt to
// repair it.
TEST(RepairPlan, AcceptsOnlyUpperSnakeCodesTrimmed) {
  struct Case {
    std::string code;
    std::optional<std::string> accepted;  // none: refused
  };
  const Case cases[] = {
      {" \tROUTER_AUTH_FAILED\u00a0\n", "ROUTER_AUTH_FAILED"},
      {"\u3000CONFIG_VERIFY_FAILED", "CONFIG_VERIFY_FAILED"},
      {std::string(64, 'A'), std::string(64, 'A')},
      {std::string(65, 'A'), std::nullopt},
      {"router_timeout", std::nullopt},
      {"ROUTER-TIMEOUT", std::nullopt},
      {"ROUTER TIMEOUT", std::nullopt},
      {"ÄBC", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(accepted_error_code(c.code), c.accepted);
  }
  SystemStatusInput in = ready_input();
  unverified(in);
  // The blanks around the code are gone from the plan's errorCode. Comparing the whole text also
  // pins the key order and the schema version.
  RepairPlanV1 plan = plan_repair(from_input(in), " ROUTER_AUTH_FAILED ", "official");
  EXPECT_EQ(
      core::to_compact(plan.to_json()),
      R"({"schemaVersion":1,"state":"action_available","title":"已找到针对当前问题的修复",)"
      R"("detail":"用已保存的地址、模型和密钥重新检查服务，不会改动 Codex 设置。","errorCode":"ROUTER_AUTH_FAILED",)"
      R"("action":{"id":"revalidate_router","label":"重新检查模型服务",)"
      R"("description":"用已保存的地址、模型和密钥重新检查服务，不会改动 Codex 设置。","requiresConfirmation":false}})");
  // A refused code is no failure of the request: the plan is made from the state alone and carries
  // a null errorCode.
  EXPECT_EQ(core::to_compact(plan_repair(from_input(ready_input()), "nope", "official").to_json()),
            R"({"schemaVersion":1,"state":"not_needed","title":"当前无需修复",)"
            R"("detail":"Codex 应用、模型服务和 Codex 设置都已通过检查。","errorCode":null,"action":null})");
}

// A plan names the failure's code only while its action is the one for it; a machine not set up yet has
// nothing to repair; the texts name the Codex CLI where it is all there is.
TEST(RepairPlan, NamesTheFailureOnlyWithItsAction) {
  auto cli = [](SystemStatusInput& in) { in.app_source = "codex-cli"; };
  // Takes away the saved gateway on top of three failed checks, as on a machine where no service
  // was ever entered. Those failed checks must then lead to the hint to finish the setup, not to a
  // repair.
  auto not_set_up = [](SystemStatusInput& in) {
    hand_edited(in);
    unreachable(in);
    unverified(in);
    in.gateway.reset();
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(SystemStatusInput&)>> changes;
    const char* code;
    // Differs from `code` where the action answers another problem. CONFIG_PARSE_FAILED with the
    // service down yields the service check, so the plan shows no code, although the code itself
    // is well formed.
    std::optional<std::string> shown;  // the plan's errorCode
    const char* detail;
  };
  const char* checked = "Codex 应用、模型服务和 Codex 设置都已通过检查。";
  const char* set_up_first = "还没有完成设置，没有需要修复的内容。请先到“模型接入”完成设置。";
  const Case cases[] = {
      {"ready after an earlier cut answer", {}, "ROUTER_RESPONSE_CUT", std::nullopt, checked},
      {"ready with only the CLI", {cli}, "", std::nullopt, "Codex CLI、模型服务和 Codex 设置都已通过检查。"},
      {"service check for a service code",
       {unreachable},
       "ROUTER_TIMEOUT",
       "ROUTER_TIMEOUT",
       "用已保存的地址、模型和密钥重新检查服务，不会改动 Codex 设置。"},
      {"service check for a config code",
       {unreachable},
       "CONFIG_PARSE_FAILED",
       std::nullopt,
       "用已保存的地址、模型和密钥重新检查服务，不会改动 Codex 设置。"},
      {"restore for a config code",
       {hand_edited},
       "CONFIG_VERIFY_FAILED",
       "CONFIG_VERIFY_FAILED",
       "从备份中恢复助手管理的设置；执行前会再次备份当前状态。"},
      {"not set up", {not_set_up, cli}, "", std::nullopt, set_up_first},
      {"not set up after a failed setup", {not_set_up}, "ROUTER_AUTH_FAILED", std::nullopt, set_up_first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemStatusInput in = ready_input();
    for (const auto& change : c.changes) change(in);
    RepairPlanV1 plan = plan_repair(from_input(in), c.code, "official");
    EXPECT_EQ(plan.error_code, c.shown);
    EXPECT_EQ(plan.detail, c.detail);
    // The rows without an action are a ready machine or one not set up; neither may ask for manual
    // work.
    if (!plan.action) {
      EXPECT_EQ(plan.state, "not_needed");
    }
  }
}

// Restoring the configuration and clearing the appearance need the user's consent, while checking
// the app again does not. Each plan is dereferenced for its action, so the inputs are chosen to
// produce one.
TEST(RepairPlan, ConfirmationFlagsAndSnapshots) {
  SystemStatusInput in = ready_input();
  hand_edited(in);
  EXPECT_TRUE(plan_repair(from_input(in), "CONFIG_VERIFY_FAILED", "official").action->requires_confirmation);
  // A theme other than "official" is enough for this rule; "x" need not be the name of a real one.
  EXPECT_TRUE(plan_repair(from_input(ready_input()), "APPEARANCE_STATE_FAILED", "x").action->requires_confirmation);
  // Adds to the input that is already hand edited, so both problems are present for this plan and
  // for the snapshot below.
  damaged_app(in);
  EXPECT_FALSE(plan_repair(from_input(in), "", "official").action->requires_confirmation);

  // The snapshot shows both problems side by side: the config as missing and the app as
  // needs_repair, with blocked as the overall result.
  RepairSnapshotV1 shot = snapshot(from_input(in), "preset:dawn");
  EXPECT_EQ(core::to_compact(shot.to_json()),
            R"({"overall":"blocked","appState":"needs_repair","routerState":"responses_verified",)"
            R"("configState":"missing","appearanceState":"preset:dawn"})");
  RepairSnapshotV1 other = shot;
  // The copies differ in this one field, so the comparison has to include the appearance and not
  // just the system states.
  other.appearance_state = "official";
  EXPECT_NE(shot, other);
}

// Both decoders get the same texts. In an array the values go by position: a plan request takes up
// to one, a run request one or two, so ["a","b"] suits just the latter. A missing errorCode is
// accepted, but null or a number is not. Keys a decoder does not use are ignored, which is why
// actionId as a boolean passes for the plan and fails for the run.
TEST(RepairPlan, RequestDecoding) {
  struct Case {
    const char* json;
    bool plan_ok;
    bool run_ok;
  };
  const Case cases[] = {
      {R"({})", true, false},
      {R"({"errorCode":"X","other":1})", true, false},
      {R"({"actionId":"revalidate_router"})", true, true},
      {R"({"actionId":"revalidate_router","errorCode":"X"})", true, true},
      {R"(["X"])", true, true},
      {R"([])", true, false},
      {R"(["a","b"])", false, true},
      {R"(["a","b","c"])", false, false},
      {R"({"errorCode":null})", false, false},
      {R"({"errorCode":5,"actionId":"x"})", false, false},
      {R"({"actionId":true})", true, false},
      {R"("text")", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(repair_plan_request_from_json(Json::parse(c.json)).ok(), c.plan_ok);
    EXPECT_EQ(repair_run_request_from_json(Json::parse(c.json)).ok(), c.run_ok);
  }
  auto run = repair_run_request_from_json(Json::parse(R"({"actionId":"revalidate_router "})"));
  ASSERT_TRUE(run.ok());
  // Decoding neither trims the id nor compares it with known actions, so the trailing blank
  // arrives intact. A missing error code becomes an empty string.
  EXPECT_EQ(run->action_id, "revalidate_router ");
  EXPECT_EQ(run->error_code, "");
}

}  // namespace
}  // namespace tessaly::status
