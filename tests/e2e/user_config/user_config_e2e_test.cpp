// Whole-program tests through tessaly-driver in a temporary HOME with the stand-in official app and
// a loopback fake service: a user's own config.toml with a profile that names the managed provider
// or a catalog of its own, or with top-level settings of its own, through setup, disconnect and the
// lifecycle; and the files config.toml names for Codex (the model catalog, the token helper) gone
// after a working setup. The driver is started through a hard link in a program folder of its own,
// so that the folder can be moved as a user moves the program. Where the real Codex CLI is
// installed, it confirms each failure, and that it runs on the user's own provider again.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::RecordedRequest;
using fakes::write_file;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kCodex = TESSALY_E2E_CODEX;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;
constexpr const char* kKey = "sk-e2e-user-config-key";
constexpr const char* kModel = "gpt-e2e";

constexpr const char* kAzureKey = "azure-e2e-user-key";

// A user's config.toml that names their own model, provider and reasoning effort, with comments on
// those lines, and the provider's table; `{base}` is the provider's address.
constexpr const char* kUsersOwnProvider =
    "# Codex settings, kept by hand\n"
    "model = \"gpt-5\"                 # my default\n"
    "model_provider = \"azure\"\n"
    "model_reasoning_effort = \"high\" # think harder\n"
    "approval_policy = \"never\"\n"
    "\n"
    "# review with a stronger model\n"
    "[profiles.review]\n"
    "model = \"o3\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-mcp\"\n"
    "enabled = false\n"
    "env = { DOCS_TOKEN = \"docs-token-123\" }\n"
    "\n"
    "[model_providers.azure] # my own deployment\n"
    "name = \"Azure\"\n"
    "base_url = \"{base}\"\n"
    "env_key = \"AZURE_E2E_KEY\"\n"
    "wire_api = \"responses\"\n";

// A user's config.toml as people keep it: comments above the headers, a profile, an MCP server with
// a token in its environment and a provider of their own. The reasoning effort is one a setup
// keeps, so a disconnect gives these bytes back.
constexpr const char* kUserConfig =
    "# Codex settings, kept by hand\n"
    "approval_policy = \"on-request\"   # ask before running\n"
    "model_reasoning_effort = \"low\"\n"
    "\n"
    "# review with a stronger model\n"
    "[profiles.review]\n"
    "model = \"o3\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-mcp\"\n"
    "env = { DOCS_TOKEN = \"docs-token-123\" }\n"
    "\n"
    "[model_providers.azure] # my own deployment\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "wire_api = \"responses\"\n";

struct DriverRun {
  int exit_code = -1;
  Json last = Json::object();
  std::string err;

  bool ok() const { return last.value("ok", false); }
  const Json& value() const { return last["value"]; }
};

class UserConfigEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_GT(service_.port(), 0);
    service_.on("GET", FakeModelService::kModelsPath,
                FakeReply::json(FakeModelService::models_body({"alpha-model", kModel})));
    // Only a request with the key is answered; Codex without its bearer is refused.
    service_.on("POST", FakeModelService::kResponsesPath, [](const RecordedRequest& request) {
      if (request.header("authorization") != std::string("Bearer ") + kKey)
        return FakeReply::json(R"({"error":{"message":"missing or wrong bearer","code":"invalid_api_key"}})", 401);
      FakeReply reply = FakeReply::sse({FakeModelService::completed_stream(kModel)});
      reply.headers = {{"x-request-id", "req_e2e"}};
      return reply;
    });
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "case-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_NO_FATAL_FAILURE(fresh_home());
  }

  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root_);
  }

  // An empty HOME with the stand-in official app, and the program in a folder of its own.
  void fresh_home() {
    home_ = root_ / "home";
    program_dir_ = root_ / "programs";
    program_ = program_dir_ / "tessaly-driver";
    for (const char* dir : {"home", "programs", "programs-moved"}) fs::remove_all(root_ / dir);
    fs::create_directories(home_ / "work");
    fs::create_directories(program_dir_);
    fs::create_hard_link(kDriver, program_);
    ChildResult app = run_child({"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh"},
                                environment(), home_, std::chrono::seconds(300));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }

  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  fs::path runtime() const { return home_ / "Library" / "Application Support" / "Tessaly" / "runtime"; }

  std::map<std::string, std::string> environment() const {
    auto env = home_environment(home_);
    env["CODEX_HOME"] = (home_ / ".codex").string();
    return env;
  }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    ChildResult child = run_child({program_.string(), command, arguments}, environment(), home_,
                                  std::chrono::seconds(300));
    DriverRun run;
    run.exit_code = child.exit_code;
    run.err = child.err;
    EXPECT_FALSE(child.timed_out) << command;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      Json parsed = Json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << line;
      if (!parsed.contains("event")) run.last = parsed;
    }
    return run;
  }

  void set_up_codex() {
    DriverRun run = driver("start_setup", Json{{"options", {{"gateway", service_.origin()}, {"model", kModel},
                                                            {"key", kKey}}}}.dump());
    ASSERT_TRUE(run.ok()) << run.last.dump() << run.err;
    ASSERT_EQ(run.value()["success"], true) << run.value().dump(2);
  }

  Json lifecycle_status() {
    DriverRun run = driver("get_lifecycle_status");
    EXPECT_TRUE(run.ok()) << run.last.dump() << run.err;
    return run.value();
  }

  DriverRun lifecycle(const std::string& action, const std::string& confirmation) {
    return driver("run_lifecycle_action",
                  Json{{"request", {{"actionId", action}, {"confirmation", confirmation}}}}.dump());
  }

  bool codex_installed() const { return ::access(kCodex, X_OK) == 0; }

  // One Codex request with the same HOME; every address but loopback goes to a dead proxy.
  ChildResult codex_exec() {
    auto env = environment();
    env["AZURE_E2E_KEY"] = kAzureKey;
    for (const char* proxy : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
      env[proxy] = "http://127.0.0.1:9";
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    ChildResult run = run_child({kCodex, "exec", "--skip-git-repo-check", "say hi"}, env, home_ / "work",
                                std::chrono::seconds(300));
    EXPECT_FALSE(run.timed_out) << "codex exec timed out\n" << run.err;
    return run;
  }

  // Codex's own requests to the service carry no `originator` only when they are Tessaly's.
  std::size_t codex_requests_with_key() const {
    std::size_t n = 0;
    for (const auto& request : service_.requests_to(FakeModelService::kResponsesPath))
      if (request.header("originator") && request.header("authorization") == std::string("Bearer ") + kKey) ++n;
    return n;
  }

  FakeModelService service_;
  FakeModelService azure_;  // the user's own provider
  fs::path root_, home_, program_dir_, program_;
};

// The profiles a user keeps for themselves: one that names the managed provider, one with a catalog
// of its own. Both are the user's text: setup keeps them, disconnect and the restore give the
// user's file back byte for byte, and afterwards nothing counts as managed, so the data may go.
TEST_F(UserConfigEndToEnd, AProfileOfTheUsersNeverCountsAsManaged) {
  const char* const profiles[] = {
      "\n[profiles.mine]\nmodel_provider = \"tessaly_router\"\n",
      "\n[profiles.fast]\nmodel_catalog_json = \"/home/me/fast-catalog.json\"\n",
  };
  for (const char* profile : profiles) {
    SCOPED_TRACE(profile);
    ASSERT_NO_FATAL_FAILURE(fresh_home());
    const std::string user = std::string(kUserConfig) + profile;
    write_file(codex_config(), user);
    fs::permissions(codex_config(), fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_NO_FATAL_FAILURE(set_up_codex());
    EXPECT_NE(read_file(codex_config()).find(profile), std::string::npos) << read_file(codex_config());
    Json before = lifecycle_status();
    EXPECT_EQ(before["managedConfigPresent"], true);
    EXPECT_EQ(before["dataRemovalBlocked"], true);

    DriverRun disconnect = driver("disconnect_router");
    ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump() << disconnect.err;
    EXPECT_EQ(disconnect.value()["changed"], true);
    EXPECT_EQ(read_file(codex_config()), user);
    Json disconnected = lifecycle_status();
    EXPECT_EQ(disconnected["managedConfigPresent"], false);
    EXPECT_EQ(disconnected["dataRemovalBlocked"], false);

    ASSERT_NO_FATAL_FAILURE(set_up_codex());
    DriverRun restore = lifecycle("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION");
    ASSERT_TRUE(restore.ok()) << restore.last.dump() << restore.err;
    EXPECT_EQ(restore.value()["status"], "completed");
    EXPECT_EQ(restore.value()["before"]["managedConfigPresent"], true);
    EXPECT_EQ(restore.value()["after"]["managedConfigPresent"], false);
    EXPECT_EQ(read_file(codex_config()), user);
    Json restored = lifecycle_status();
    EXPECT_EQ(restored["managedConfigPresent"], false);
    EXPECT_EQ(restored["dataRemovalBlocked"], false);

    DriverRun removal = lifecycle("delete_assistant_data", "DELETE_ASSISTANT_DATA");
    ASSERT_TRUE(removal.ok()) << removal.last.dump() << removal.err;
    EXPECT_EQ(removal.value()["status"], "completed");
    EXPECT_EQ(read_file(codex_config()), user);
  }
}

// A user's own model, provider and reasoning effort, and a file with none of them: each way of
// taking the program out again gives back the user's bytes, and Codex runs on the user's provider
// with their model and effort again.
TEST_F(UserConfigEndToEnd, TheUsersOwnTopLevelSettingsComeBackByteForByte) {
  std::string own_provider = kUsersOwnProvider;
  own_provider.replace(own_provider.find("{base}"), 6, azure_.base_url());
  std::string none_of_them = kUserConfig;
  const std::string effort = "model_reasoning_effort = \"low\"\n";
  none_of_them.erase(none_of_them.find(effort), effort.size());
  // As an editor on another system saves it: CR LF line ends, no line end after the last line.
  std::string crlf_provider;
  for (char c : own_provider.substr(0, own_provider.size() - 1)) {
    if (c == '\n') crlf_provider += '\r';
    crlf_provider += c;
  }
  const std::pair<const char*, std::string> files[] = {
      {"the user's own model, provider and effort", own_provider},
      {"the same, CR LF and no last line end", crlf_provider},
      {"none of the keys", none_of_them},
  };
  struct Way {
    const char* name;
    int setups;
    bool lifecycle;
    bool restores = false;  // restore_codex_config twice (to before the setup, then back) first
  };
  const Way ways[] = {
      {"setup, disconnect", 1, false},
      {"two setups, disconnect", 2, false},
      {"setup, restore_pre_assistant_config", 1, true},
      {"setup, two restores, disconnect", 1, false, true},
  };
  for (const auto& [file, user] : files) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(file) + ": " + way.name);
      ASSERT_NO_FATAL_FAILURE(fresh_home());
      write_file(codex_config(), user);
      fs::permissions(codex_config(), fs::perms::owner_read | fs::perms::owner_write);

      for (int n = 0; n < way.setups; ++n) ASSERT_NO_FATAL_FAILURE(set_up_codex());
      const std::string managed = read_file(codex_config());
      EXPECT_NE(managed.find("model_provider = \"tessaly_router\""), std::string::npos) << managed;
      EXPECT_EQ(managed.find("model = \"gpt-5\""), std::string::npos) << managed;
      if (way.restores) {
        // The kept lines travel with the snapshots of the install state.
        for (const std::string& expected : {user, managed}) {
          DriverRun restore = driver("restore_codex_config");
          ASSERT_TRUE(restore.ok()) << restore.last.dump() << restore.err;
          ASSERT_EQ(read_file(codex_config()), expected);
        }
      }

      if (way.lifecycle) {
        DriverRun restore = lifecycle("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION");
        ASSERT_TRUE(restore.ok()) << restore.last.dump() << restore.err;
        EXPECT_EQ(restore.value()["status"], "completed");
        EXPECT_EQ(restore.value()["changed"], true);
        EXPECT_EQ(restore.value()["after"]["managedConfigPresent"], false);
      } else {
        DriverRun disconnect = driver("disconnect_router");
        ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump() << disconnect.err;
        EXPECT_EQ(disconnect.value()["changed"], true);
      }
      EXPECT_EQ(read_file(codex_config()), user);
      EXPECT_EQ(fs::status(codex_config()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(lifecycle_status()["managedConfigPresent"], false);
      DriverRun again = driver("disconnect_router");
      ASSERT_TRUE(again.ok()) << again.last.dump() << again.err;
      EXPECT_EQ(again.value()["changed"], false);

      if (codex_installed() && user != none_of_them) {
        const std::size_t seen = azure_.requests_to(FakeModelService::kResponsesPath).size();
        ChildResult codex = codex_exec();
        auto requests = azure_.requests_to(FakeModelService::kResponsesPath);
        ASSERT_GT(requests.size(), seen) << codex.out << codex.err;
        const RecordedRequest& request = requests.back();
        EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kAzureKey);
        Json body = Json::parse(request.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << request.body;
        EXPECT_EQ(body.value("model", ""), "gpt-5");
        EXPECT_EQ(body["reasoning"].value("effort", ""), "high") << request.body;
        EXPECT_EQ(codex_requests_with_key(), 0u);
      }
    }
  }
}

// After a working setup, the catalog config.toml names goes away or the program folder that holds
// the token helper is moved: the status is not ready and the deep diagnosis's configuration check
// fails, as Codex itself does.
TEST_F(UserConfigEndToEnd, StatusAndDiagnosisSeeWhatCodexCannotUse) {
  struct Case {
    const char* name;
    void (*arrange)(UserConfigEndToEnd&);
    const char* detail_start;
  };
  const Case cases[] = {
      {"catalog removed", [](UserConfigEndToEnd& t) { fs::remove(t.runtime() / "models.json"); },
       "Codex 使用的模型目录 "},
      {"catalog cut short",
       [](UserConfigEndToEnd& t) {
         const std::string text = read_file(t.runtime() / "models.json");
         write_file(t.runtime() / "models.json", text.substr(0, text.size() / 2));
       },
       "Codex 使用的模型目录 "},
      {"program folder moved",
       [](UserConfigEndToEnd& t) {
         const fs::path moved = t.root_ / "programs-moved";
         fs::rename(t.program_dir_, moved);
         t.program_dir_ = moved;
         t.program_ = moved / t.program_.filename();
       },
       "config.toml 中的 Token Helper 程序 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_home());
    write_file(codex_config(), kUserConfig);
    ASSERT_NO_FATAL_FAILURE(set_up_codex());
    DriverRun ready = driver("get_system_status");
    ASSERT_TRUE(ready.ok()) << ready.last.dump() << ready.err;
    ASSERT_EQ(ready.value()["overall"], "ready") << ready.value().dump(2);

    c.arrange(*this);
    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
    EXPECT_NE(status.value()["overall"], "ready");
    EXPECT_EQ(status.value()["ready"], false);
    EXPECT_EQ(status.value()["config"]["state"], "missing");
    EXPECT_EQ(status.value()["recommendedAction"]["id"], "configure_router");

    DriverRun deep = driver("run_deep_diagnosis");
    ASSERT_TRUE(deep.ok()) << deep.last.dump() << deep.err;
    EXPECT_EQ(deep.value()["ok"], false);
    const Json& config_item = deep.value()["items"][0];
    EXPECT_EQ(config_item["id"], "config");
    EXPECT_EQ(config_item["status"], "fail");
    const std::string detail = config_item["detail"];
    EXPECT_TRUE(detail.starts_with(c.detail_start)) << detail;
    EXPECT_EQ(detail.find(kKey), std::string::npos);
    EXPECT_EQ(deep.value()["summary"], "发现问题：Codex 配置一致性");

    if (codex_installed()) {
      // Codex agrees: it stops, or reaches the service without the key and is refused.
      ChildResult codex = codex_exec();
      EXPECT_NE(codex.exit_code, 0) << codex.out << codex.err;
      EXPECT_EQ(codex_requests_with_key(), 0u);
    }
  }
}

}  // namespace
}  // namespace tessaly::e2e
