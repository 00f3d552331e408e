// Whole-program tests through tessaly-driver in a temporary HOME with the stand-in official app and
// a loopback fake service: a user's own config.toml with a profile that names the managed provider
// or a catalog of its own, or with top-level settings of its own, through setup, disconnect and the
// lifecycle; and the files config.toml names for Codex (the model catalog, the token helper) gone
// after a working setup. The driver is started through a hard link in a program folder of its own,
// so that the folder can be moved as a user moves the program. Where the real Codex CLI is
// installed, it confirms each failure, and that it runs on the user's own provider again.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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
    ChildResult child =
        run_child({program_.string(), command, arguments}, environment(), home_, std::chrono::seconds(300));
    EXPECT_FALSE(child.timed_out) << command;
    DriverRun run = driver_run_of(child);
    EXPECT_EQ(run.unparsed, std::vector<std::string>{}) << "lines that are not JSON";
    return run;
  }

  std::string setup_arguments() const {
    return Json{{"options", {{"gateway", service_.origin()}, {"model", kModel}, {"key", kKey}}}}.dump();
  }

  void set_up_codex() {
    DriverRun run = driver("start_setup", setup_arguments());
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

  DriverRun repair_plan() { return driver("get_repair_plan", Json{{"request", {{"errorCode", ""}}}}.dump()); }
  DriverRun repair(const std::string& action) {
    return driver("run_repair", Json{{"request", {{"actionId", action}, {"errorCode", ""}}}}.dump());
  }

  // The real Codex CLI loads config.toml (it fails on a provider it cannot find).
  void codex_loads_the_file() {
    if (!codex_installed()) return;
    ChildResult run = run_child({kCodex, "mcp", "list"}, environment(), home_, std::chrono::seconds(300));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  }

  // The real Codex CLI as a co-writer of config.toml in `home`: an MCP server with a token, a feature.
  void codex_cli_writes(const fs::path& home) {
    auto env = home_environment(home);
    env["CODEX_HOME"] = (home / ".codex").string();
    const std::vector<std::vector<std::string>> commands = {
        {kCodex, "mcp", "add", "late", "--env", "LATE_TOKEN=late-e2e-token", "--", "late-mcp"},
        {kCodex, "features", "enable", "unified_exec"},
    };
    for (const auto& command : commands) {
      ChildResult run = run_child(command, env, home, std::chrono::seconds(300));
      ASSERT_EQ(run.exit_code, 0) << command[1] << "\n" << run.out << run.err;
    }
  }

  // One Codex request with the same HOME; every address but loopback goes to a dead proxy.
  ChildResult codex_exec() {
    auto env = environment();
    env["AZURE_E2E_KEY"] = kAzureKey;
    for (const char* proxy : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
      env[proxy] = "http://127.0.0.1:9";
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    ChildResult run =
        run_child({kCodex, "exec", "--skip-git-repo-check", "say hi"}, env, home_ / "work", std::chrono::seconds(300));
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

// Aligns the `=` of each run of top-level `key = value` lines, as a formatter does
// (taplo's `align_entries`; tests/setup holds its own output).
std::string align_top_level(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with("[")) {
    std::size_t end = i;
    std::size_t width = 0;
    while (end < lines.size() && lines[end].find(" = ") != std::string::npos && !lines[end].starts_with("#")) {
      width = std::max(width, lines[end].find(" = "));
      ++end;
    }
    for (std::size_t j = i; j < end; ++j) {
      const std::size_t at = lines[j].find(" = ");
      lines[j] = lines[j].substr(0, at) + std::string(width - at, ' ') + lines[j].substr(at);
    }
    i = end == i ? i + 1 : end;
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The top-level pairs written with no spaces around the `=`.
std::string without_spaces(const std::string& text) {
  const std::size_t tables = text.find("\n[");
  std::string head = text.substr(0, tables);
  for (std::size_t at; (at = head.find(" = ")) != std::string::npos;) head.replace(at, 3, "=");
  return head + text.substr(tables);
}

// What is the program's in config.toml is what holds its values, read by key in any spacing: a
// user's file never set up, one left by a killed setup, one the user changed after a disconnect,
// and files a formatter, the user or the real Codex CLI changed after a setup. Each way of taking
// the program out leaves the expected bytes, says whether it changed anything, forgets the kept
// lines, and afterwards nothing counts as managed, so that deleting the data loses nothing.
TEST_F(UserConfigEndToEnd, OnlyWhatHoldsTheProgramsValuesIsTakenOut) {
  std::string user = kUsersOwnProvider;
  user.replace(user.find("{base}"), 6, azure_.base_url());
  std::string own_catalog = user;
  own_catalog.insert(own_catalog.find("model_reasoning_effort"), "model_catalog_json = \"my-catalog.json\"\n");
  std::string backup = user;
  backup.replace(backup.find("\"azure\"\n"), 8, "\"tessaly_router_backup\"\n");
  backup.replace(backup.find("[model_providers.azure]"), 23, "[model_providers.tessaly_router_backup]");
  std::string switched = user;
  switched.replace(switched.find("model = \"gpt-5\""), 15, "model = \"gpt-6\"");
  switched.replace(switched.find("model_provider = \"azure\""), 24,
                   "model_provider = \"other\"\nmodel_catalog_json = \"/home/me/mine.json\"");
  const std::string late = "\n# my new server\n[mcp_servers.late]\ncommand = \"late-mcp\"\n";
  // `user` after a clean of `change(managed file)`: the kept lines are given back, and the user's
  // own top-level pair stays as `change` left it.
  auto own_pair_changed = [&user](const std::function<std::string(const std::string&)>& change) {
    const std::string changed = change(user);
    const std::size_t at = changed.find("approval_policy");
    const std::string line = "approval_policy = \"never\"\n";
    std::string out = user;
    out.replace(out.find(line), line.size(), changed.substr(at, changed.find('\n', at) + 1 - at));
    return out;
  };

  using Step = std::function<void(UserConfigEndToEnd&)>;
  const Step nothing = [](UserConfigEndToEnd&) {};
  const Step set_up = [](UserConfigEndToEnd& t) { ASSERT_NO_FATAL_FAILURE(t.set_up_codex()); };
  auto then = [](Step first, Step second) {
    return [first, second](UserConfigEndToEnd& t) {
      ASSERT_NO_FATAL_FAILURE(first(t));
      ASSERT_NO_FATAL_FAILURE(second(t));
    };
  };
  auto edit = [](std::function<std::string(const std::string&)> change) {
    return [change](UserConfigEndToEnd& t) { write_file(t.codex_config(), change(read_file(t.codex_config()))); };
  };
  struct Row {
    const char* name;
    std::string user;   // config.toml before anything
    Step arrange;       // then
    std::string after;  // config.toml after the clean
    bool present;       // before the clean
    bool needs_codex = false;
  };
  std::vector<Row> rows = {
      {"never set up: the user's model, provider and catalog", own_catalog, nothing, own_catalog, false},
      {"never set up: a provider id that contains the managed id", backup, nothing, backup, false},
      {"a setup killed before its commit, recovered", own_catalog,
       [](UserConfigEndToEnd& t) {
         auto env = t.environment();
         env["TESSALY_DRIVER_KILL_BEFORE_RENAME_OF"] = "config.toml";
         ChildResult killed = run_child({t.program_.string(), "start_setup", t.setup_arguments()}, env, t.home_,
                                        std::chrono::seconds(300));
         ASSERT_EQ(killed.exit_code, -1) << "not killed inside the write: " << killed.out << killed.err;
         ASSERT_TRUE(fs::exists(t.runtime() / "transaction.active.json"));
         DriverRun status = t.driver("get_system_status");
         ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
       },
       own_catalog, false},
      {"the user switched providers after a disconnect", user,
       then(set_up,
            [&switched, &user](UserConfigEndToEnd& t) {
              DriverRun disconnect = t.driver("disconnect_router");
              ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump() << disconnect.err;
              ASSERT_EQ(read_file(t.codex_config()), user);
              write_file(t.codex_config(), switched);
            }),
       switched, false},
      {"top-level keys aligned after the setup", user, then(set_up, edit(align_top_level)),
       own_pair_changed(align_top_level), true},
      {"top-level keys without spaces after the setup", user, then(set_up, edit(without_spaces)),
       own_pair_changed(without_spaces), true},
      {"a sub-table of the managed provider added after the setup", user,
       then(set_up, edit([](const std::string& text) {
              return text + "\n[model_providers.tessaly_router.http_headers]\nX-Team = \"platform\"\n";
            })),
       user, true},
      {"a commented table added after the setup", user,
       then(set_up, edit([&late](const std::string& text) { return text + late; })), user + late, true},
      {"tables the Codex CLI added after the setup", user,
       then(set_up, [](UserConfigEndToEnd& t) { ASSERT_NO_FATAL_FAILURE(t.codex_cli_writes(t.home_)); }), "", true,
       true},
  };
  if (codex_installed()) {
    // What the CLI writes into the user's own file is what must be left.
    const fs::path cli_home = root_ / "cli-home";
    fs::remove_all(cli_home);
    write_file(cli_home / ".codex" / "config.toml", user);
    ASSERT_NO_FATAL_FAILURE(codex_cli_writes(cli_home));
    rows.back().after = read_file(cli_home / ".codex" / "config.toml");
    ASSERT_NE(rows.back().after.find("late-e2e-token"), std::string::npos) << rows.back().after;
  } else {
    std::cout << "[  SKIPPED ] the Codex CLI row: no Codex CLI at " << kCodex << " (scripts/install-test-peers.sh)\n";
  }

  for (const Row& row : rows) {
    if (row.needs_codex && !codex_installed()) continue;
    for (bool by_lifecycle : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (by_lifecycle ? ", restore_pre_assistant_config" : ", disconnect_router"));
      ASSERT_NO_FATAL_FAILURE(fresh_home());
      write_file(codex_config(), row.user);
      ASSERT_NO_FATAL_FAILURE(row.arrange(*this));
      const std::string before = read_file(codex_config());
      Json status = lifecycle_status();
      EXPECT_EQ(status["managedConfigPresent"], row.present) << before;
      EXPECT_EQ(status["dataRemovalBlocked"], row.present);

      if (by_lifecycle) {
        DriverRun restore = lifecycle("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION");
        ASSERT_TRUE(restore.ok()) << restore.last.dump() << restore.err;
        EXPECT_EQ(restore.value()["status"], row.present ? "completed" : "not_needed");
        EXPECT_EQ(restore.value()["changed"], row.present);
        EXPECT_EQ(restore.value()["before"]["managedConfigPresent"], row.present);
        EXPECT_EQ(restore.value()["after"]["managedConfigPresent"], false);
      } else {
        DriverRun disconnect = driver("disconnect_router");
        ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump() << disconnect.err;
        EXPECT_EQ(disconnect.value()["changed"], row.present);
      }
      EXPECT_EQ(read_file(codex_config()), row.after) << "before the clean:\n" << before;
      if (fs::exists(runtime() / "config.json")) {
        EXPECT_EQ(read_file(runtime() / "config.json").find("codexUserLines"), std::string::npos);
      }
      status = lifecycle_status();
      EXPECT_EQ(status["managedConfigPresent"], false);
      EXPECT_EQ(status["dataRemovalBlocked"], false);

      DriverRun removal = lifecycle("delete_assistant_data", "DELETE_ASSISTANT_DATA");
      ASSERT_TRUE(removal.ok()) << removal.last.dump() << removal.err;
      EXPECT_EQ(read_file(codex_config()), row.after);

      if (codex_installed() && row.present) {
        // Codex loads what is left.
        auto env = environment();
        ChildResult list = run_child({kCodex, "mcp", "list"}, env, home_ / "work", std::chrono::seconds(300));
        EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
      }
      if (HasFailure()) return;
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

namespace tessaly::e2e {
namespace {

// A user's own provider under an id an older version of the program used, at the address its
// server serves, with their own model: the first status read does not call it broken, no repair is
// offered, a setup keeps it, and a disconnect and a restore give the user's bytes back.
TEST_F(UserConfigEndToEnd, AUsersOwnProviderUnderAnOlderIdStaysTheirs) {
  const std::pair<const char*, const char*> providers[] = {
      {"local_ollama", "http://127.0.0.1:11434/v1"},  {"local_lmstudio", "http://127.0.0.1:1234/v1"},
      {"orvane_gateway", "http://127.0.0.1:8080/v1"}, {"custom_noauth", "http://127.0.0.1:8000/v1"},
      {"orvane", "http://127.0.0.1:4000/v1"},
  };
  for (const auto& [id, address] : providers) {
    SCOPED_TRACE(id);
    ASSERT_NO_FATAL_FAILURE(fresh_home());
    const std::string user = std::string("model = \"qwen3:8b\"\nmodel_provider = \"") + id +
                             "\"\n\n# my local server\n[model_providers." + id + "]\nname = \"Local\"\nbase_url = \"" +
                             address + "\"\n";
    write_file(codex_config(), user);
    ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());

    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
    // Codex uses the user's own provider, and the status names it.
    EXPECT_EQ(status.value()["config"]["state"], "user_provider") << status.value().dump(2);
    EXPECT_EQ(status.value()["config"]["provider"], id);
    EXPECT_NE(status.value()["recommendedAction"]["label"], "修复 Codex 设置");
    DriverRun plan = repair_plan();
    ASSERT_TRUE(plan.ok()) << plan.last.dump() << plan.err;
    EXPECT_TRUE(plan.value()["action"].is_null() || plan.value()["action"]["id"] != "remove_stale_config")
        << plan.value().dump(2);
    EXPECT_EQ(lifecycle_status()["managedConfigPresent"], false);
    EXPECT_EQ(read_file(codex_config()), user);

    ASSERT_NO_FATAL_FAILURE(set_up_codex());
    const std::string managed = read_file(codex_config());
    EXPECT_NE(managed.find(std::string("[model_providers.") + id + "]\nname = \"Local\""), std::string::npos)
        << managed;
    DriverRun disconnect = driver("disconnect_router");
    ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump() << disconnect.err;
    EXPECT_EQ(read_file(codex_config()), user);

    ASSERT_NO_FATAL_FAILURE(set_up_codex());
    DriverRun restore = driver("restore_codex_config");
    ASSERT_TRUE(restore.ok()) << restore.last.dump() << restore.err;
    EXPECT_EQ(read_file(codex_config()), user);
    ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());
    EXPECT_EQ(lifecycle_status()["managedConfigPresent"], false);
    if (HasFailure()) break;
  }
}

// An older version's setup took the user's own provider under an id it used; the snapshot of that
// first setup holds it. The lifecycle restore gives it back and names it, and Codex loads the file.
TEST_F(UserConfigEndToEnd, TheLifecycleRestoreGivesBackWhatAnOlderVersionTook) {
  const std::string table =
      "[model_providers.local_ollama]\nname = \"Local\"\nbase_url = \"http://127.0.0.1:11434/v1\"\n";
  const std::string user = "approval_policy = \"on-request\"\n\n[profiles.work]\nmodel = \"o3\"\n\n" + table;
  write_file(codex_config(), user);
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  // What the older version left: its entries, and no table of the user's under that id.
  std::string taken = read_file(codex_config());
  const auto at = taken.find(table);
  ASSERT_NE(at, std::string::npos) << taken;
  taken.erase(at, table.size());
  write_file(codex_config(), taken);
  ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());

  DriverRun restore = lifecycle("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION");
  ASSERT_TRUE(restore.ok()) << restore.last.dump() << restore.err;
  EXPECT_EQ(restore.value()["status"], "completed");
  EXPECT_EQ(restore.value()["summary"],
            "已移除助手管理的 Codex 设置，并放回了助手早期版本设置时移除的 [model_providers.local_ollama]，"
            "其他设置保持不变");
  const std::string after = read_file(codex_config());
  EXPECT_NE(after.find(table), std::string::npos) << after;
  EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;
  EXPECT_NE(after.find("[profiles.work]"), std::string::npos) << after;
  ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());
  EXPECT_EQ(lifecycle_status()["managedConfigPresent"], false);
}

// The install state gone after a setup: the status offers the removal of broken settings, which
// gives the user's own model and provider back from the setup's snapshot and leaves no reasoning
// effort the user never had; with the snapshots gone too, it says that it could not, naming what
// went (a reasoning effort of the user's own stays, and is not named).
TEST_F(UserConfigEndToEnd, TheRemovalOfBrokenSettingsGivesTheUsersLinesBack) {
  std::string with_effort = kUsersOwnProvider;
  with_effort.replace(with_effort.find("{base}"), 6, azure_.base_url());
  const std::string effort = "model_reasoning_effort = \"high\" # think harder\n";
  std::string without_effort = with_effort;
  without_effort.erase(without_effort.find(effort), effort.size());
  // An effort the setup keeps (it writes "medium" in place of "high").
  std::string with_low = with_effort;
  with_low.replace(with_low.find("\"high\""), 6, "\"low\"");
  const std::string tail = "已一并移除，如需原有设置请在 config.toml 中重新填写";
  struct Case {
    const char* name;
    const std::string& user;
    bool snapshots;
    std::string named;  // the end of the summary; empty: it says nothing of missing records
  };
  const Case cases[] = {
      {"with the snapshots", without_effort, true, ""},
      {"without the snapshots", without_effort, false,
       "；未找到设置前的 model、model_provider、model_reasoning_effort 与 model_catalog_json 记录，这四项" + tail},
      {"without the snapshots, the user's own effort", with_low, false,
       "；未找到设置前的 model、model_provider 与 model_catalog_json 记录，这三项" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_home());
    write_file(codex_config(), c.user);
    ASSERT_NO_FATAL_FAILURE(set_up_codex());
    fs::remove(runtime() / "config.json");
    if (!c.snapshots) fs::remove_all(runtime() / "snapshots");

    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
    EXPECT_EQ(status.value()["config"]["state"], "stale") << status.value().dump(2);
    DriverRun plan = repair_plan();
    ASSERT_TRUE(plan.ok()) << plan.last.dump() << plan.err;
    ASSERT_EQ(plan.value()["action"]["id"], "remove_stale_config") << plan.value().dump(2);
    DriverRun repaired = repair("remove_stale_config");
    ASSERT_TRUE(repaired.ok()) << repaired.last.dump() << repaired.err;
    const std::string after = read_file(codex_config());
    EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;
    EXPECT_EQ(after.find("model_reasoning_effort") != std::string::npos, &c.user == &with_low) << after;
    const std::string summary = repaired.value()["summary"];
    if (c.snapshots) {
      EXPECT_EQ(after, c.user);
      EXPECT_EQ(summary.find("未找到设置前的"), std::string::npos) << summary;
    } else {
      EXPECT_EQ(after.find("model_provider ="), std::string::npos) << after;
      EXPECT_TRUE(summary.ends_with(c.named)) << summary;
    }
    ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());
    if (HasFailure()) break;
  }
}

// `model_catalog_json` spelt as Codex also resolves it (from its home, or with `~`): still the
// program's catalog, so the data removal refuses while it is named and the disconnect takes it out.
TEST_F(UserConfigEndToEnd, TheCatalogInAnotherSpellingIsStillTheProgramsCatalog) {
  const std::string relative = "../Library/Application Support/Tessaly/runtime/models.json";
  for (const std::string& spelling :
       {relative, std::string("~/Library/Application Support/Tessaly/runtime/models.json")}) {
    SCOPED_TRACE(spelling);
    ASSERT_NO_FATAL_FAILURE(fresh_home());
    write_file(codex_config(), kUserConfig);
    ASSERT_NO_FATAL_FAILURE(set_up_codex());
    std::string text = read_file(codex_config());
    const std::size_t at = text.find("model_catalog_json = \"");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t end = text.find('\n', at);
    text.replace(at, end - at, "model_catalog_json = \"" + spelling + "\"");
    write_file(codex_config(), text);

    EXPECT_EQ(lifecycle_status()["dataRemovalBlocked"], true);
    DriverRun removal = lifecycle("delete_assistant_data", "DELETE_ASSISTANT_DATA");
    EXPECT_FALSE(removal.ok() && removal.value()["status"] == "completed") << removal.last.dump();
    EXPECT_TRUE(fs::exists(runtime() / "models.json"));
    DriverRun disconnect = driver("disconnect_router");
    ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump() << disconnect.err;
    EXPECT_EQ(read_file(codex_config()), kUserConfig);
    EXPECT_EQ(lifecycle_status()["dataRemovalBlocked"], false);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tessaly::e2e

namespace tessaly::e2e {
namespace {

// The user switches models in config.toml, keeping the program's provider: Codex uses the saved
// service with that model. The status calls the settings in use (no first start, disconnect still
// offered), the deep diagnosis sends that model, as Codex does, and a disconnect takes the program
// out as always.
TEST_F(UserConfigEndToEnd, AModelChangedByHandIsTheUsersChoiceOverWorkingSettings) {
  // The service answers with the model asked for, as a real one does.
  service_.on("POST", FakeModelService::kResponsesPath, [](const RecordedRequest& request) {
    if (request.header("authorization") != std::string("Bearer ") + kKey)
      return FakeReply::json(R"({"error":{"message":"missing or wrong bearer","code":"invalid_api_key"}})", 401);
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string model = body.is_object() ? body.value("model", std::string(kModel)) : std::string(kModel);
    return FakeReply::sse({FakeModelService::completed_stream(model)});
  });
  write_file(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  std::string text = read_file(codex_config());
  const std::string line = std::string("model = \"") + kModel + "\"";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, line.size(), "model = \"alpha-model\"");
  write_file(codex_config(), text);
  ASSERT_NO_FATAL_FAILURE(codex_loads_the_file());

  DriverRun status = driver("get_system_status");
  ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
  const Json& s = status.value();
  EXPECT_EQ(s["config"]["state"], "user_model") << s.dump(2);
  EXPECT_EQ(s["config"]["model"], "alpha-model");
  // What the overview reads: settings in use, not the first-start guide; disconnect offered.
  EXPECT_EQ(s["config"]["present"], true);
  EXPECT_EQ(s["configPresent"], true);
  EXPECT_EQ(s["overall"], "ready");
  EXPECT_NE(s["recommendedAction"]["id"], "configure_router");
  EXPECT_EQ(lifecycle_status()["managedConfigPresent"], true);
  DriverRun plan = repair_plan();
  ASSERT_TRUE(plan.ok()) << plan.last.dump() << plan.err;
  EXPECT_EQ(plan.value()["state"], "not_needed") << plan.value().dump(2);

  const auto probed_model = [&] {
    const auto sent = service_.requests_to(FakeModelService::kResponsesPath);
    return sent.empty() ? Json() : Json::parse(sent.back().body, nullptr, false).value("model", Json());
  };
  DriverRun deep = driver("run_deep_diagnosis");
  ASSERT_TRUE(deep.ok()) << deep.last.dump() << deep.err;
  EXPECT_EQ(deep.value()["ok"], true) << deep.value().dump(2);
  EXPECT_EQ(deep.value()["items"][0]["status"], "pass");
  EXPECT_EQ(probed_model(), "alpha-model");

  if (codex_installed()) {
    const std::size_t before = codex_requests_with_key();
    ChildResult codex = codex_exec();
    EXPECT_EQ(codex.exit_code, 0) << codex.out << codex.err;
    EXPECT_GT(codex_requests_with_key(), before);
    EXPECT_EQ(probed_model(), "alpha-model");
  }

  DriverRun disconnect = driver("disconnect_router");
  ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump() << disconnect.err;
  EXPECT_EQ(disconnect.value()["changed"], true);
  EXPECT_EQ(disconnect.value()["message"], "已从 Codex 设置中移除模型服务，恢复官方默认；重新打开 Codex 后生效");
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
  DriverRun after = driver("get_system_status");
  ASSERT_TRUE(after.ok()) << after.last.dump() << after.err;
  EXPECT_NE(after.value()["config"]["state"], "user_model");
  EXPECT_EQ(after.value()["configPresent"], false);
}

// A disconnect that gives the user's own provider back says so, by its id.
TEST_F(UserConfigEndToEnd, ADisconnectNamesTheUsersProviderItGivesBack) {
  std::string own_provider = kUsersOwnProvider;
  own_provider.replace(own_provider.find("{base}"), 6, azure_.base_url());
  write_file(codex_config(), own_provider);
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  DriverRun disconnect = driver("disconnect_router");
  ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump() << disconnect.err;
  EXPECT_EQ(disconnect.value()["changed"], true);
  EXPECT_EQ(disconnect.value()["provider"], "azure");
  EXPECT_EQ(disconnect.value()["message"],
            "已从 Codex 设置中移除模型服务，Codex 恢复使用你自己的模型服务 azure；重新打开 Codex 后生效");
  EXPECT_EQ(read_file(codex_config()), own_provider);
}

}  // namespace
}  // namespace tessaly::e2e
