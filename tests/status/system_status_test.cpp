/*
 * Checks how from_input turns a SystemStatusInput of plain facts into the status JSON. Each test
 * starts from ready_input(), where the app, the config and the service are in order, changes the
 * facts it is about, and compares from_input(in).to_json() with literal expectations. Larger sets
 * of cases are tables walked in a loop, with SCOPED_TRACE naming the failing row. Three of the
 * tests also hand their JSON to expect_legacy_mirrors_nested, which ties the flat keys to the
 * nested ones. Inputs are local to each test, so the tests can run in any order.
 */
#include "status/system_status.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "status_inputs.hpp"

namespace tessaly::status {
namespace {

using core::OrderedJson;

using fixtures::ready_input;
using Refusal = setup::CodexConfigRefusal::Kind;

// Takes away the app but leaves the config and service facts as they were, so a case shows what
// the missing app does by itself. The signature fits Case::change, which lets a row pass this
// function directly or call it first and then alter more.
void missing_app(SystemStatusInput& in) {
  in.app_state = "not_installed";
  in.app_source = "not-detected";
  in.app_version.reset();
  in.installed = false;
  in.trusted = false;
}

// The flat keys carry the nested values, and `ready` follows `overall`.
void expect_legacy_mirrors_nested(const OrderedJson& j) {
  // j is const, so operator[] cannot insert a missing key; each name used here has to exist in the
  // output already, even where its value is null.
  EXPECT_EQ(j["appInstalled"], j["app"]["installed"]);
  EXPECT_EQ(j["appName"], j["app"]["name"]);
  EXPECT_EQ(j["appVersion"], j["app"]["version"]);
  EXPECT_EQ(j["appDetail"], j["app"]["detail"]);
  EXPECT_EQ(j["configPresent"], j["config"]["present"]);
  EXPECT_EQ(j["configPath"], j["config"]["path"]);
  EXPECT_EQ(j["routerReachable"], j["router"]["reachable"]);
  EXPECT_EQ(j["routerDetail"], j["router"]["detail"]);
  // The flat names do not show their section: gateway, model and keyConfigured are held under
  // router, while backupAvailable is held under config.
  EXPECT_EQ(j["configuredGateway"], j["router"]["gateway"]);
  EXPECT_EQ(j["configuredModel"], j["router"]["model"]);
  EXPECT_EQ(j["keyConfigured"], j["router"]["keyConfigured"]);
  EXPECT_EQ(j["backupAvailable"], j["config"]["backupAvailable"]);
  // get<bool> throws if ready is not a JSON boolean. Both "blocked" and "action_required" must
  // give false.
  EXPECT_EQ(j["ready"].get<bool>(), j["overall"] == "ready");
}

// Rows that set two conditions at once pin the precedence. With needs_repair and rollback_failed
// together the expected label is the rollback one, so the failed rollback is decided before the
// damaged app.
TEST(SystemStatusDerivation, FirstMatchingRowDecidesVerdictAndAction) {
  struct Case {
    const char* name;
    // Edits a fresh ready input in place; std::function accepts both the lambdas and the plain
    // function missing_app.
    std::function<void(SystemStatusInput&)> change;
    const char* overall;
    const char* action;
    // Needed beside the action id, because open_diagnostics appears with three different labels
    // and the id alone would not tell which rule had matched.
    const char* label;
  };
  const Case cases[] = {
      {"1 everything verified", [](SystemStatusInput&) {}, "ready", "open_chatgpt", "打开 Codex"},
      {"1 everything verified with the Codex CLI, which runs in a terminal",
       [](SystemStatusInput& in) { in.app_source = "codex-cli"; }, "ready", "run_codex_cli", "在终端运行 codex"},
      {"5 the Codex CLI, service unreachable",
       [](SystemStatusInput& in) {
         // The source changes the action only while everything is verified. Once the model check
         // fails, the CLI gets the same retry_router as the app.
         in.app_source = "codex-cli";
         in.models_verified = false;
       },
       "blocked", "retry_router", "检查模型服务"},
      {"2 rollback failed wins over ready", [](SystemStatusInput& in) { in.rollback_failed = true; }, "blocked",
       "open_diagnostics", "查看恢复详情"},
      {"2 rollback failed wins over a missing app",
       [](SystemStatusInput& in) {
         missing_app(in);
         in.rollback_failed = true;
       },
       "blocked", "open_diagnostics", "查看恢复详情"},
      {"2 rollback failed wins over a damaged app",
       [](SystemStatusInput& in) {
         // installed and trusted stay true here, unlike in the plain needs_repair row below; the
         // expected result is the rollback one regardless.
         in.app_state = "needs_repair";
         in.rollback_failed = true;
       },
       "blocked", "open_diagnostics", "查看恢复详情"},
      {"2 a stale config.toml is no mere missing setup",
       [](SystemStatusInput& in) {
         // config_verified = false alone leads to configure_router, as a row further down shows;
         // config_stale is what turns the action into open_diagnostics.
         in.config_verified = false;
         in.config_stale = true;
       },
       "action_required", "open_diagnostics", "修复 Codex 设置"},
      {"3 unsupported, even with the flags set", [](SystemStatusInput& in) { in.app_state = "unsupported"; }, "blocked",
       "open_install_guide", "查看解决方案"},
      {"4 needs repair",
       [](SystemStatusInput& in) {
         in.app_state = "needs_repair";
         in.installed = in.trusted = false;
       },
       "blocked", "open_diagnostics", "查看修复方案"},
      {"5 no Responses verification on record", [](SystemStatusInput& in) { in.responses_verified = false; },
       "action_required", "retry_router", "检查模型服务"},
      {"5 matching config, service unreachable", [](SystemStatusInput& in) { in.models_verified = false; }, "blocked",
       "retry_router", "检查模型服务"},
      {"5 matching config, unreachable, no verification",
       [](SystemStatusInput& in) { in.models_verified = in.responses_verified = false; }, "blocked", "retry_router",
       "检查模型服务"},
      {"5 config does not match, service reachable", [](SystemStatusInput& in) { in.config_verified = false; },
       "action_required", "configure_router", "开始设置"},
      {"5 config does not match, service unreachable",
       [](SystemStatusInput& in) { in.config_verified = in.models_verified = false; }, "action_required",
       "configure_router", "开始设置"},
      {"5 nothing set up",
       [](SystemStatusInput& in) {
         // Clearing the gateway as well removes the saved service, yet the verdict and action
         // equal those of a config that merely does not match.
         in.config_verified = in.models_verified = in.responses_verified = false;
         in.gateway.reset();
       },
       "action_required", "configure_router", "开始设置"},
      {"5 installed but not trusted", [](SystemStatusInput& in) { in.trusted = false; }, "action_required",
       "retry_router", "检查模型服务"},
      {"5 installed flag with another detection state", [](SystemStatusInput& in) { in.app_state = "other"; },
       "action_required", "retry_router", "检查模型服务"},
      {"6 Windows without the app",
       [](SystemStatusInput& in) {
         // The same facts on Linux, the platform of ready_input, lead to open_install_guide; only
         // the platform makes this install_chatgpt.
         missing_app(in);
         in.platform = "Windows";
       },
       "action_required", "install_chatgpt", "安装并设置"},
      {"7 no app, everything else verified", missing_app, "action_required", "open_install_guide", "查看安装说明"},
      {"7 trusted flag alone is not installed",
       [](SystemStatusInput& in) {
         // missing_app clears trusted, so it has to run before the flag is set again; the other
         // way round this row would repeat the one above.
         missing_app(in);
         in.trusted = true;
       },
       "action_required", "open_install_guide", "查看安装说明"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's changes cannot leak into the next.
    SystemStatusInput in = ready_input();
    c.change(in);
    const OrderedJson j = from_input(in).to_json();
    EXPECT_EQ(j["schemaVersion"], 1);
    EXPECT_EQ(j["overall"], c.overall);
    EXPECT_EQ(j["recommendedAction"]["id"], c.action);
    EXPECT_EQ(j["recommendedAction"]["label"], c.label);
    // Compared with the input rather than a literal because one row switches to Windows; no row
    // touches the architecture.
    EXPECT_EQ(j["platform"], in.platform);
    EXPECT_EQ(j["architecture"], "x86_64");
    expect_legacy_mirrors_nested(j);
  }
}

TEST(SystemStatusDerivation, RouterAndConfigStates) {
  struct Case {
    const char* name;
    // Filled by position, so the order matters: "list only" is true, false, true, true, false,
    // meaning models answered, no Responses verification, gateway saved, config matching, no
    // failed rollback.
    bool models, responses, gateway, config, rollback_failed;
    const char* router_state;
    const char* config_state;
    const char* source;
  };
  const Case cases[] = {
      {"both checks", true, true, true, true, false, "responses_verified", "verified", "user"},
      {"list only", true, false, true, true, false, "models_verified", "verified", "user"},
      {"saved service down", false, true, true, true, false, "unreachable", "verified", "user"},
      {"nothing saved", false, false, false, false, false, "not_configured", "missing", "none"},
      {"verification without a list", false, true, false, false, false, "not_configured", "missing", "none"},
      {"config not matching", true, true, true, false, false, "responses_verified", "missing", "none"},
      {"rollback failed over verified", true, true, true, true, true, "responses_verified", "rollback_failed", "user"},
      {"rollback failed over missing", false, false, false, false, true, "not_configured", "rollback_failed", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemStatusInput in = ready_input();
    in.models_verified = c.models;
    in.responses_verified = c.responses;
    // ready_input already holds a gateway, so only its absence needs a step; the other flags are
    // assigned in both directions.
    if (!c.gateway) in.gateway.reset();
    in.config_verified = c.config;
    in.rollback_failed = c.rollback_failed;
    const OrderedJson j = from_input(in).to_json();
    EXPECT_EQ(j["router"]["state"], c.router_state);
    // Reachability follows the model check alone. In "verification without a list" responses is
    // true and models false, and the router is still expected unreachable.
    EXPECT_EQ(j["router"]["reachable"], c.models);
    EXPECT_EQ(j["config"]["state"], c.config_state);
    // A failed rollback replaces the state but not this flag: over a matching config, present
    // stays true and the source stays "user".
    EXPECT_EQ(j["config"]["present"], c.config);
    EXPECT_EQ(j["config"]["effectiveSource"], c.source);
    // The verdict of the other rows depends on their mix of flags and is left to the table of the
    // previous test.
    if (c.rollback_failed) {
      EXPECT_EQ(j["overall"], "blocked");
    }
    expect_legacy_mirrors_nested(j);
  }
}

TEST(SystemStatusDerivation, AStaleConfigIsSaidSoUnlessTheRollbackFailed) {
  SystemStatusInput in = ready_input();
  in.config_verified = false;
  in.config_stale = true;
  EXPECT_EQ(from_input(in).to_json()["config"]["state"], "stale");
  // config_stale is still set from above, so both conditions hold now and the failed rollback has
  // to win.
  in.rollback_failed = true;
  EXPECT_EQ(from_input(in).to_json()["config"]["state"], "rollback_failed");
}

// What Codex does with the file comes before what the program's entries say: a file that is not
// TOML over everything but a failed rollback, a stale entry (which a repair removes) over a refusal;
// the sentence and the user's provider are written only with their states.
TEST(SystemStatusDerivation, AFileCodexWillNotLoadIsAStateOfItsOwn) {
  struct Case {
    const char* name;
    // Empty means Codex does not refuse the file, which lets the stale flag or the user's provider
    // decide the state.
    std::optional<setup::CodexConfigRefusal::Kind> refusal;
    bool stale;
    bool rollback_failed;
    std::optional<std::string> user_provider;
    const char* state;
    const char* action;
    // The help view offers no action for a file only the user can edit: the label says what it shows.
    const char* label;
  };
  const Case cases[] = {
      {"not TOML", Refusal::unparsable, false, false, std::nullopt, "unparsable", "open_diagnostics", "查看修改方法"},
      {"not TOML and stale", Refusal::unparsable, true, false, std::nullopt, "unparsable", "open_diagnostics",
       "查看修改方法"},
      {"not TOML, rollback failed", Refusal::unparsable, false, true, std::nullopt, "rollback_failed",
       "open_diagnostics", "查看恢复详情"},
      {"refused", Refusal::refused, false, false, std::nullopt, "refused", "open_diagnostics", "查看修改方法"},
      {"refused and stale", Refusal::refused, true, false, std::nullopt, "stale", "open_diagnostics",
       "修复 Codex 设置"},
      {"the user's own provider", std::nullopt, false, false, "local_ollama", "user_provider", "configure_router",
       "开始设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemStatusInput in = ready_input();
    // ready_input has a matching config; it is switched off so that the states in this table are
    // reached from an unverified one.
    in.config_verified = false;
    in.config_refusal = c.refusal;
    // This sentence and setup_refusal are supplied in each row, so a key absent from the output
    // shows that the state suppressed it. "refused and stale" has the sentence as input, but its
    // state is "stale" and detail must be missing.
    in.config_detail = "the sentence";
    in.config_stale = c.stale;
    in.rollback_failed = c.rollback_failed;
    in.user_provider = c.user_provider;
    in.setup_refusal = "the setup's sentence";
    const OrderedJson j = from_input(in).to_json();
    EXPECT_EQ(j["config"]["state"], c.state);
    EXPECT_EQ(j["recommendedAction"]["id"], c.action);
    EXPECT_EQ(j["recommendedAction"]["label"], c.label);
    EXPECT_NE(j["overall"], "ready");
    // Wrapped in std::string because == on two const char* would compare addresses instead of
    // text.
    const bool unloadable = std::string(c.state) == "unparsable" || std::string(c.state) == "refused";
    EXPECT_EQ(j["config"].contains("detail"), unloadable);
    EXPECT_EQ(j["config"].contains("provider"), std::string(c.state) == "user_provider");
    // What a setup would refuse is said only of a file Codex loads.
    EXPECT_EQ(j["config"].contains("setupRefusal"), std::string(c.state) == "user_provider");
  }
}

// A model chosen by hand over the saved service: the file is in use, named with that model, and the
// verdict is the one of a matching file; the saved model stays router.model.
TEST(SystemStatusDerivation, AModelChosenByHandIsInUse) {
  struct Case {
    const char* name;
    bool models_verified;
    const char* overall;
    const char* action;
  };
  const Case cases[] = {
      {"service answers", true, "ready", "open_chatgpt"},
      {"service down", false, "blocked", "retry_router"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemStatusInput in = ready_input();
    // config_verified stays true from ready_input, so the chosen model changes the state's name
    // while the file still counts as present.
    in.user_model = "gpt-mine";
    in.models_verified = c.models_verified;
    const OrderedJson j = from_input(in).to_json();
    EXPECT_EQ(j["config"]["state"], "user_model");
    EXPECT_EQ(j["config"]["model"], "gpt-mine");
    EXPECT_EQ(j["config"]["present"], true);
    EXPECT_EQ(j["router"]["model"], "gpt-test");
    EXPECT_EQ(j["overall"], c.overall);
    EXPECT_EQ(j["recommendedAction"]["id"], c.action);
  }
  // Without it, a matching file is "verified" and names no model of its own.
  const OrderedJson plain = from_input(ready_input()).to_json();
  EXPECT_EQ(plain["config"]["state"], "verified");
  EXPECT_FALSE(plain["config"].contains("model"));
}

TEST(SystemStatusDerivation, AbsentFactsAreWrittenAsNull) {
  SystemStatusInput in = ready_input();
  missing_app(in);
  in.gateway.reset();
  in.model.reset();
  in.last_verified_at.reset();
  in.last_transaction_id.reset();
  in.config_verified = in.models_verified = in.responses_verified = in.key_configured = false;
  const OrderedJson j = from_input(in).to_json();
  // Covers nested keys and their flat copies. These keys stay in the output as null, unlike
  // config.detail, config.provider and config.model, which are left out when they do not apply.
  for (const auto& pointer : {"/app/version", "/router/gateway", "/router/model", "/router/lastVerifiedAt",
                              "/config/lastTransactionId", "/appVersion", "/configuredGateway", "/configuredModel"}) {
    SCOPED_TRACE(pointer);
    const auto ptr = OrderedJson::json_pointer(pointer);
    // An assertion that ends the test, since indexing the const JSON below needs the key to exist;
    // it also tells a missing key from a null one.
    ASSERT_TRUE(j.contains(ptr));
    EXPECT_TRUE(j[ptr].is_null());
  }
  EXPECT_EQ(j["ready"], false);
  expect_legacy_mirrors_nested(j);
}

TEST(SystemStatusDerivation, FactsAreCopiedIntoTheParts) {
  const SystemStatusInput in = ready_input();
  const OrderedJson j = from_input(in).to_json();
  // Each part is compared as a whole object, so an unexpected extra key fails here, which
  // field-by-field checks would miss.
  EXPECT_EQ(j["app"], OrderedJson::parse(R"({"state":"installed","installed":true,"name":"Codex","version":"1.2.3",
      "detail":"OpenAI 签名应用 · 1.2.3","trusted":true,"source":"macos-signed-bundle"})"));
  EXPECT_EQ(j["router"], OrderedJson::parse(R"({"state":"responses_verified","reachable":true,
      "detail":"模型请求已验证，当前发现 3 个模型","gateway":"http://127.0.0.1:9/v1","model":"gpt-test",
      "keyConfigured":true,"lastVerifiedAt":"2024-05-01T10:00:00Z"})"));
  // The state and effectiveSource are derived, not copied: config_verified with no stale flag,
  // refusal, user model or failed rollback gives "verified" and "user".
  EXPECT_EQ(j["config"], OrderedJson::parse(R"({"state":"verified","present":true,
      "path":"/home/u/.codex/config.toml","effectiveSource":"user","backupAvailable":true,
      "lastTransactionId":"tx-1"})"));
  EXPECT_EQ(j["ready"], true);
}

}  // namespace
}  // namespace tessaly::status
