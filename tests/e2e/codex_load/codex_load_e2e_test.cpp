// Whole-program tests of what Codex does with config.toml, judged by the real Codex CLI: files it
// refuses to load, a typo of the user's, providers as an inline table, a provider of the user's
// own and files in the forms TOML 1.1 adds, each through setup, status, the repair plan and the
// deep diagnosis, and a refusal at the setup's final check. tessaly-driver
// runs in a HOME without an app bundle, so the official Codex is the CLI from tests/node on PATH.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::write_file;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kCodex = TESSALY_E2E_CODEX;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;
constexpr const char* kKey = "sk-e2e-codex-load-key";
constexpr const char* kModel = "gpt-e2e";

// A user's settings as people keep them, with a provider of their own that Codex loads.
constexpr const char* kUsersSettings =
    "# Codex settings, kept by hand\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-mcp\"\n"
    "env = { DOCS_TOKEN = \"docs-token-123\" }\n";

class CodexLoadEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    if (::access(kCodex, X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << kCodex << " (scripts/install-test-peers.sh)";
    ASSERT_GT(service_.port(), 0);
    service_.on("GET", FakeModelService::kModelsPath, FakeReply::json(FakeModelService::models_body({kModel})));
    service_.on("POST", FakeModelService::kResponsesPath, FakeReply::sse({FakeModelService::completed_stream(kModel)}));
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "case-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fresh_home();
  }

  void TearDown() override {
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }

  void fresh_home() {
    home_ = root_ / "home";
    fs::remove_all(home_);
    fs::create_directories(home_ / ".codex");
  }

  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  fs::path data_root() const { return home_ / "Library" / "Application Support" / "Tessaly"; }

  // The Codex CLI first on PATH, with CODEX_HOME where the program writes.
  std::map<std::string, std::string> environment() const {
    auto env = home_environment(home_);
    env["PATH"] = fs::path(kCodex).parent_path().string() + ":" + env["PATH"];
    env["CODEX_HOME"] = (home_ / ".codex").string();
    return env;
  }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    ChildResult child = run_child({kDriver, command, arguments}, environment(), home_, std::chrono::seconds(300));
    EXPECT_FALSE(child.timed_out) << command;
    return driver_run_of(child);
  }

  Json setup() {
    DriverRun run = driver(
        "start_setup", Json{{"options", {{"gateway", service_.base_url()}, {"model", kModel}, {"key", kKey}}}}.dump());
    EXPECT_TRUE(run.ok()) << run.last.dump() << run.err;
    return run.value();
  }
  Json status() {
    DriverRun run = driver("get_system_status");
    EXPECT_TRUE(run.ok()) << run.last.dump() << run.err;
    return run.value();
  }
  Json repair_plan() {
    DriverRun run = driver("get_repair_plan", Json{{"request", {{"errorCode", ""}}}}.dump());
    EXPECT_TRUE(run.ok()) << run.last.dump() << run.err;
    return run.value();
  }
  Json deep_diagnosis() {
    DriverRun run = driver("run_deep_diagnosis");
    EXPECT_TRUE(run.ok()) << run.last.dump() << run.err;
    return run.value();
  }

  // What the real Codex CLI says when it loads the file: its exit status and its output.
  ChildResult codex_loads() const {
    return run_child({kCodex, "mcp", "list"}, environment(), home_, std::chrono::seconds(300));
  }

  FakeModelService service_;
  fs::path root_, home_;
};

std::string technical(const Json& result) { return result["error"]["technical"].value("detail", ""); }

// A file Codex refuses is never called working: the status names it, the repair plan offers no
// setup, the deep diagnosis fails, and a setup stops before its first write with the config code
// and the table to edit, leaving the file as it was.
void expect_refusal_everywhere(CodexLoadEndToEnd& t, const std::string& table, const std::string& file,
                               const char* expected_state, const char* expected_code) {
  Json status = t.status();
  EXPECT_EQ(status["config"]["state"], expected_state) << status.dump(2);
  EXPECT_NE(status["config"].value("detail", "").find(table), std::string::npos) << status.dump(2);
  EXPECT_NE(status["overall"], "ready");
  EXPECT_EQ(status["recommendedAction"]["id"], "open_diagnostics");

  Json plan = t.repair_plan();
  EXPECT_EQ(plan["state"], "manual_required") << plan.dump(2);
  EXPECT_TRUE(plan["action"].is_null()) << plan.dump(2);

  Json diagnosis = t.deep_diagnosis();
  EXPECT_EQ(diagnosis["ok"], false) << diagnosis.dump(2);
  ASSERT_FALSE(diagnosis["items"].empty());
  EXPECT_EQ(diagnosis["items"][0]["id"], "config");
  EXPECT_EQ(diagnosis["items"][0]["status"], "fail");
  EXPECT_NE(diagnosis["items"][0].value("detail", "").find(table), std::string::npos) << diagnosis.dump(2);

  const std::size_t asked = t.service_.requests_to(FakeModelService::kModelsPath).size();
  Json result = t.setup();
  EXPECT_EQ(result["success"], false) << result.dump(2);
  EXPECT_EQ(result["error"]["code"], expected_code) << result.dump(2);
  EXPECT_EQ(result["error"]["stage"], "preflight") << result.dump(2);
  EXPECT_NE(technical(result).find(table), std::string::npos) << result.dump(2);
  EXPECT_EQ(t.service_.requests_to(FakeModelService::kModelsPath).size(), asked) << "no stage after the check ran";
  EXPECT_EQ(read_file(t.codex_config()), file);
}

// What guides for older Codex versions tell users to write: providers under the ids Codex keeps for
// its built-in ones, and a chat wire API. Each is refused, before any setup and after one.
TEST_F(CodexLoadEndToEnd, FilesCodexRefusesAreNamedAndNeverWrittenOver) {
  struct Case {
    const char* name;
    std::string table;  // how the status and the setup name it
    std::string text;
  };
  const Case cases[] = {
      {"ollama", "[model_providers.ollama]",
       "model = \"llama3\"\nmodel_provider = \"ollama\"\n\n[model_providers.ollama]\nname = \"Ollama\"\n"
       "base_url = \"http://localhost:11434/v1\"\n"},
      {"lmstudio", "[model_providers.lmstudio]",
       "[model_providers.lmstudio]\nname = \"LM Studio\"\nbase_url = \"http://localhost:1234/v1\"\n"},
      {"openai", "[model_providers.openai]",
       "[model_providers.openai]\nname = \"OpenAI\"\nbase_url = \"https://api.openai.com/v1\"\n"},
      {"chat", "[model_providers.local_llm]",
       "model_provider = \"local_llm\"\n\n[model_providers.local_llm]\nname = \"Local\"\n"
       "base_url = \"http://localhost:8000/v1\"\nwire_api = \"chat\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    const std::string user = std::string(kUsersSettings) + "\n" + c.text;
    write_file(codex_config(), user);
    ChildResult codex = codex_loads();
    ASSERT_NE(codex.exit_code, 0) << "the Codex CLI loads it:\n" << codex.out << codex.err;

    expect_refusal_everywhere(*this, c.table, user, "refused", "CONFIG_REFUSED_BY_CODEX");
    EXPECT_FALSE(fs::exists(data_root())) << "the refused setup created the data folder";

    // Over a working setup, the same table appended by hand: no longer "ready".
    fresh_home();
    write_file(codex_config(), kUsersSettings);
    Json first = setup();
    ASSERT_EQ(first["success"], true) << first.dump(2);
    ASSERT_EQ(status()["overall"], "ready");
    const std::string set_up = read_file(codex_config()) + "\n" + c.text.substr(c.text.find("[model_providers"));
    write_file(codex_config(), set_up);
    ASSERT_NE(codex_loads().exit_code, 0);
    expect_refusal_everywhere(*this, c.table, set_up, "refused", "CONFIG_REFUSED_BY_CODEX");
  }
}

// A setting only Codex checks (no rule of the program's knows it): the final check loads the
// written file, fails with Codex's own reason, and the rollback gives the user's bytes back.
TEST_F(CodexLoadEndToEnd, WhatOnlyCodexRefusesFailsTheFinalCheckAndIsUndone) {
  const std::string users = "sandbox_mode = \"sometimes\"\n" + std::string(kUsersSettings);
  write_file(codex_config(), users);
  ChildResult codex = codex_loads();
  ASSERT_NE(codex.exit_code, 0) << codex.out << codex.err;

  Json status_before = status();
  EXPECT_EQ(status_before["config"]["state"], "refused") << status_before.dump(2);
  EXPECT_NE(status_before["config"].value("detail", "").find("sometimes"), std::string::npos) << status_before.dump(2);

  Json result = setup();
  EXPECT_EQ(result["success"], false) << result.dump(2);
  EXPECT_EQ(result["error"]["code"], "CONFIG_REFUSED_BY_CODEX") << result.dump(2);
  EXPECT_NE(technical(result).find("sometimes"), std::string::npos) << result.dump(2);
  bool restored = false;
  for (const Json& stage : result["stages"])
    restored = restored || (stage["stage"] == "rollback" && stage["status"] == "restored");
  EXPECT_TRUE(restored) << result.dump(2);
  EXPECT_EQ(read_file(codex_config()), users);
}

// A typo made by hand after a setup: its own state with the line and column of the user's file,
// nothing to set up in the repair plan, and a setup that names that line and writes nothing.
TEST_F(CodexLoadEndToEnd, ATyposLineIsNamedInTheUsersFile) {
  write_file(codex_config(), kUsersSettings);
  Json first = setup();
  ASSERT_EQ(first["success"], true) << first.dump(2);
  std::string text =
      read_file(codex_config()) + "\n[projects.\"" + (home_ / "work").string() + "\"]\ntrust_level = trusted\n";
  write_file(codex_config(), text);
  std::size_t line = 0;
  for (char ch : text) line += ch == '\n';
  // The place Codex itself names when it fails: the value's first column.
  const std::string at = "第 " + std::to_string(line) + " 行第 15 列";

  ChildResult codex = codex_loads();
  ASSERT_NE(codex.exit_code, 0);
  EXPECT_NE((codex.out + codex.err).find("config.toml:" + std::to_string(line) + ":"), std::string::npos)
      << codex.out << codex.err;

  Json s = status();
  EXPECT_EQ(s["config"]["state"], "unparsable") << s.dump(2);
  EXPECT_NE(s["config"].value("detail", "").find(at), std::string::npos) << s.dump(2);
  EXPECT_EQ(s["recommendedAction"]["id"], "open_diagnostics");
  Json plan = repair_plan();
  EXPECT_EQ(plan["state"], "manual_required") << plan.dump(2);
  EXPECT_NE(plan.value("detail", "").find(at), std::string::npos) << plan.dump(2);

  Json result = setup();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"]["code"], "CONFIG_PARSE_FAILED") << result.dump(2);
  EXPECT_NE(technical(result).find(at), std::string::npos) << result.dump(2);
  EXPECT_EQ(read_file(codex_config()), text);
}

// Providers as an inline table: Codex loads the file and uses the user's provider; a setup
// refuses before any write, naming the table and the edit.
TEST_F(CodexLoadEndToEnd, InlineProvidersAreRefusedBeforeAnyWrite) {
  const std::string user =
      "model = \"llama3\"\nmodel_provider = \"local_ollama\"\n"
      "model_providers = { local_ollama = { name = \"Ollama\", base_url = \"http://localhost:11434/v1\" } }\n";
  write_file(codex_config(), user);
  ASSERT_EQ(codex_loads().exit_code, 0);

  Json s = status();
  EXPECT_EQ(s["config"]["state"], "user_provider") << s.dump(2);
  EXPECT_EQ(s["config"]["provider"], "local_ollama");

  Json result = setup();
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"]["code"], "CONFIG_PROVIDERS_INLINE") << result.dump(2);
  EXPECT_NE(result["error"]["suggestedAction"], "retry");
  EXPECT_NE(technical(result).find("[model_providers.<名称>]"), std::string::npos) << result.dump(2);
  EXPECT_EQ(read_file(codex_config()), user);
  EXPECT_FALSE(fs::exists(data_root()));
}

// A provider of the user's own that Codex uses is named by its id, before a setup and after each
// way of taking the program's provider out again gives it back; nothing to repair.
TEST_F(CodexLoadEndToEnd, AUsersOwnProviderInUseIsNamed) {
  const std::string user = std::string("model = \"llama3\"\nmodel_provider = \"local_ollama\"\n") + kUsersSettings +
                           "\n[model_providers.local_ollama]\nname = \"Ollama\"\nbase_url = \"" + service_.base_url() +
                           "\"\n";
  write_file(codex_config(), user);
  ASSERT_EQ(codex_loads().exit_code, 0);
  const std::pair<const char*, std::string> ways[] = {
      {"disconnect_router", "{}"},
      {"restore_codex_config", "{}"},
      {"run_lifecycle_action",
       Json{{"request",
             {{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_MANAGED_CONFIGURATION"}}}}
           .dump()},
  };
  for (const auto& [way, arguments] : ways) {
    SCOPED_TRACE(way);
    Json s = status();
    EXPECT_EQ(s["config"]["state"], "user_provider") << s.dump(2);
    EXPECT_EQ(s["config"]["provider"], "local_ollama");
    Json plan = repair_plan();
    EXPECT_EQ(plan["state"], "not_needed") << plan.dump(2);
    EXPECT_NE(plan.value("detail", "").find("local_ollama"), std::string::npos);

    Json result = setup();
    ASSERT_EQ(result["success"], true) << result.dump(2);
    Json set_up = status();
    EXPECT_EQ(set_up["config"]["state"], "verified") << set_up.dump(2);
    EXPECT_FALSE(set_up["config"].contains("provider"));
    DriverRun out = driver(way, arguments);
    ASSERT_TRUE(out.ok()) << out.last.dump();
    EXPECT_EQ(read_file(codex_config()), user);
  }
  Json s = status();
  EXPECT_EQ(s["config"]["state"], "user_provider") << s.dump(2);
}

// A user's settings in the forms TOML 1.1 adds, which Codex loads: `\x` and `\e` escapes, an
// inline table over lines with a comment and a trailing comma, times without seconds.
constexpr const char* kToml11Settings =
    "# Codex settings in TOML 1.1\n"
    "approval_policy = \"on-request\"\n"
    "last_review = 07:32\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-mcp\"\n"
    "env = {\n"
    "  DOCS_TOKEN = \"docs-\\x41\\e-123\", # a token\n"
    "  DOCS_REGION = \"eu\",\n"
    "}\n"
    "\n"
    "[projects.\"/w\"]\n"
    "trust_level = \"trusted\"\n"
    "reviewed = 1979-05-27 07:32\n";

// Every line of `users` is in `written`, unchanged and in order.
bool keeps_lines(const std::string& users, const std::string& written) {
  std::vector<std::string> wanted;
  std::istringstream in(users);
  for (std::string line; std::getline(in, line);) wanted.push_back(line);
  std::istringstream have(written);
  std::size_t at = 0;
  for (std::string line; std::getline(have, line);)
    if (at < wanted.size() && line == wanted[at]) ++at;
  return at == wanted.size();
}

// Such a file is set up, keeping its lines, and reads as Codex reads it, before a setup and after;
// so do those forms added by hand over a setup, and a second setup keeps them too.
TEST_F(CodexLoadEndToEnd, FilesInToml11FormAreSetUpAndReadAsCodexReadsThem) {
  write_file(codex_config(), kToml11Settings);
  ChildResult codex = codex_loads();
  ASSERT_EQ(codex.exit_code, 0) << codex.out << codex.err;
  Json before = status();
  EXPECT_NE(before["config"]["state"], "unparsable") << before.dump(2);
  EXPECT_NE(before["config"]["state"], "refused") << before.dump(2);

  Json result = setup();
  ASSERT_EQ(result["success"], true) << result.dump(2);
  const std::string written = read_file(codex_config());
  EXPECT_TRUE(keeps_lines(kToml11Settings, written)) << written;
  codex = codex_loads();
  EXPECT_EQ(codex.exit_code, 0) << codex.out << codex.err;

  const std::string by_hand = written +
                              "\n[mcp_servers.notes]\ncommand = \"notes-mcp\"\nenv = { NOTES_COLOR = \"\\e[1m\", "
                              "NOTES_AT = \"\\x40\", }\n";
  for (const std::string& text : {written, by_hand}) {
    SCOPED_TRACE(text);
    write_file(codex_config(), text);
    ASSERT_EQ(codex_loads().exit_code, 0);
    // The token helper, run as the managed provider's auth table (written by the setup, in TOML
    // 1.0) says, hands out the key.
    const std::string header = "[model_providers.tessaly_router.auth]\n";
    const std::size_t at = text.find(header);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = text.find("\n[", at + header.size());
    const toml::table auth =
        toml::parse(text.substr(at + header.size(), end == std::string::npos ? end : end - at - header.size()));
    std::vector<std::string> command{auth["command"].value_or(std::string())};
    if (const toml::array* args = auth["args"].as_array()) {
      for (const toml::node& arg : *args) command.push_back(arg.value_or(std::string()));
    }
    ChildResult helper = run_child(command, environment(), home_, std::chrono::seconds(60));
    EXPECT_EQ(helper.exit_code, 0) << helper.err;
    EXPECT_EQ(helper.out.substr(0, helper.out.find('\n')), kKey) << helper.err;
    Json s = status();
    EXPECT_EQ(s["overall"], "ready") << s.dump(2);
    EXPECT_EQ(s["config"]["state"], "verified") << s.dump(2);
    Json plan = repair_plan();
    EXPECT_EQ(plan["state"], "not_needed") << plan.dump(2);
    Json diagnosis = deep_diagnosis();
    EXPECT_EQ(diagnosis["ok"], true) << diagnosis.dump(2);
  }
  Json again = setup();
  ASSERT_EQ(again["success"], true) << again.dump(2);
  EXPECT_TRUE(keeps_lines(by_hand.substr(written.size()), read_file(codex_config()))) << read_file(codex_config());
  EXPECT_TRUE(keeps_lines(kToml11Settings, read_file(codex_config()))) << read_file(codex_config());
}

// A value that only Codex refuses, below the top-level pairs the setup adds to: the final check
// names the line of the user's file, which the rollback puts back, not that of the written text.
TEST_F(CodexLoadEndToEnd, AFinalCheckRefusalNamesTheUsersLine) {
  const std::string users =
      "# Codex settings, kept by hand\napproval_policy = \"on-request\"\n\n[projects.\"/w\"]\ntrust_level = "
      "\"bogus\"\n";
  write_file(codex_config(), users);
  ChildResult codex = codex_loads();
  ASSERT_NE(codex.exit_code, 0);
  ASSERT_NE((codex.out + codex.err).find("config.toml:5:15:"), std::string::npos) << codex.out << codex.err;

  Json result = setup();
  EXPECT_EQ(result["success"], false) << result.dump(2);
  EXPECT_EQ(result["error"]["code"], "CONFIG_REFUSED_BY_CODEX") << result.dump(2);
  EXPECT_EQ(result["error"]["stage"], "verify") << result.dump(2);
  EXPECT_NE(technical(result).find("config.toml:5:15: unknown variant `bogus`"), std::string::npos) << result.dump(2);
  EXPECT_EQ(read_file(codex_config()), users);
}

}  // namespace
}  // namespace tessaly::e2e
