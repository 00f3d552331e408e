// Whole-program tests with the real Codex CLI: `tessaly-driver` sets Codex up against a loopback
// fake service in a temporary HOME (with a stand-in official app), then `codex exec` runs one
// request with the same HOME and CODEX_HOME. Codex has no key in its files or environment: the
// bearer can only come from the token-helper command in config.toml.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::RecordedRequest;
using nlohmann::json;
using transaction::testing::read_bytes;
using transaction::testing::write_bytes;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kCodex = TESSALY_E2E_CODEX;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;
constexpr const char* kReply = "hello from fake";

// A user's config.toml as Codex users keep it: comments, a profile, an MCP server that is switched
// off, a provider of their own, and a comment that mentions a key Tessaly manages.
constexpr const char* kUserConfig =
    "# My Codex settings\n"
    "model_reasoning_effort = \"low\"  # keep it quick\n"
    "approval_policy = \"on-request\"\n"
    "sandbox_mode = \"read-only\"\n"
    "\n"
    "# model_catalog_json stays unset: the built-in catalog is fine\n"
    "[profiles.review]\n"
    "model = \"o3\"\n"
    "approval_policy = \"never\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-mcp-server\"\n"
    "args = [\"--stdio\"]\n"
    "enabled = false\n"
    "\n"
    "[model_providers.azure] # my own deployment\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "wire_api = \"responses\"\n";

// The stream Codex consumes; its completed event also satisfies Tessaly's test request.
FakeReply codex_stream(const RecordedRequest& request) { return FakeModelService::codex_stream(request, kReply); }

std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = read_bytes(entry.path()).value_or("?");
  }
  return files;
}

class CodexEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kCodex, X_OK) != 0) {
      GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex << " (run scripts/install-test-peers.sh)";
    }
    ASSERT_GT(service_.port(), 0);
    service_.on("GET", FakeModelService::kModelsPath, FakeReply::json(R"({"data":[{"id":"alpha-model"},
                  {"id":"gpt-e2e","architecture":{"input_modalities":["text","image"]}}]})"));
    service_.on("POST", FakeModelService::kResponsesPath, codex_stream);

    // Homes lie under the build tree, never in /tmp.
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / "work");

    if (!with_app_) return;
    ChildResult app = run_child({"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh"},
                                environment(), home_, std::chrono::seconds(300));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }

  void TearDown() override {
    if (!home_.empty() && !HasFailure()) fs::remove_all(home_);
  }

  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  fs::path runtime() const { return home_ / "Library" / "Application Support" / "Tessaly" / "runtime"; }

  // Nothing inherited but PATH: no key, no proxy, no other HOME. Without the stand-in app, the
  // Codex CLI's folder comes first on PATH, as for a user who installed it alone.
  std::map<std::string, std::string> environment() const {
    const char* inherited = std::getenv("PATH");
    std::string path = inherited ? inherited : "/usr/bin:/bin";
    if (!with_app_) path = fs::path(kCodex).parent_path().string() + ":" + path;
    return {{"PATH", path},
            {"HOME", home_.string()},
            {"CODEX_HOME", (home_ / ".codex").string()},
            {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"LANG", "C.UTF-8"},
            {"TESSALY_PLATFORM_API_BASE", service_.origin()}};
  }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    ChildResult child = run_child({kDriver, command, arguments}, environment(), home_, std::chrono::seconds(300));
    EXPECT_FALSE(child.timed_out) << command;
    DriverRun run = driver_run_of(child);
    EXPECT_EQ(run.unparsed, std::vector<std::string>{}) << "lines that are not JSON";
    return run;
  }

  // Runs start_setup and expects a successful run.
  void set_up_codex(const json& options) {
    DriverRun run = driver("start_setup", json{{"options", options}}.dump());
    ASSERT_TRUE(run.ok()) << run.last.dump() << "\n" << run.err;
    ASSERT_EQ(run.value()["success"], true) << run.value().dump(2);
    ASSERT_EQ(run.value()["code"], 0);
    ASSERT_EQ(run.exit_code, 0);
  }

  // One non-interactive Codex request. Every address but loopback goes to a dead proxy.
  ChildResult codex_exec() {
    auto env = environment();
    for (const char* proxy : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
      env[proxy] = "http://127.0.0.1:9";
    }
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    ChildResult run =
        run_child({kCodex, "exec", "--skip-git-repo-check", "say hi"}, env, home_ / "work", std::chrono::seconds(300));
    EXPECT_FALSE(run.timed_out) << "codex exec timed out\n" << run.err;
    return run;
  }

  std::vector<RecordedRequest> codex_requests() const {
    std::vector<RecordedRequest> out;
    for (const auto& request : service_.requests_to(FakeModelService::kResponsesPath)) {
      if (request.header("originator")) out.push_back(request);  // Tessaly's own probe sends none
    }
    return out;
  }

  // Codex answered from the fake, which saw exactly one Codex request for `model`.
  RecordedRequest expect_codex_used_fake(const std::string& model) {
    ChildResult run = codex_exec();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(kReply), std::string::npos) << run.out << "\n" << run.err;
    auto requests = codex_requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    json body = json::parse(requests.back().body, nullptr, false);
    EXPECT_EQ(body.value("model", ""), model);
    EXPECT_EQ(body.value("stream", false), true);
    return requests.back();
  }

  // The managed provider's auth table names the driver as token helper, and no file Codex reads
  // holds the key.
  void expect_key_only_through_helper(const std::string& key) {
    auto config = toml::parse_file(codex_config().string());
    auto auth = config["model_providers"]["tessaly_router"]["auth"];
    EXPECT_EQ(auth["command"].value<std::string>(), fs::canonical(kDriver).string());
    auto* args = auth["args"].as_array();
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(args->size(), 3u);
    EXPECT_EQ((*args)[0].value<std::string>(), "--tessaly-token-helper");
    EXPECT_EQ((*args)[1].value<std::string>(), (runtime() / "config.json").string());
    EXPECT_EQ((*args)[2].value<std::string>(),
              config["model_providers"]["tessaly_router"]["base_url"].value<std::string>());
    for (const auto& [path, bytes] : tree_of(home_ / ".codex")) {
      EXPECT_EQ(bytes.find(key), std::string::npos) << path;
    }
    EXPECT_EQ(read_bytes(runtime() / "models.json").value_or("").find(key), std::string::npos);
    EXPECT_EQ(read_bytes(runtime() / "config.json").value_or("").find(key), std::string::npos);
  }

  // `codex <args>` by the real CLI in this HOME; it must succeed.
  std::string codex(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kCodex};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildResult run = run_child(argv, environment(), home_ / "work", std::chrono::seconds(300));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << "codex " << args.front() << ": " << run.out << run.err;
    return run.out;
  }

  // A setup for `service`, killed right after its rename of config.toml; then the CLI adds an MCP
  // server, and the next status recovers. Codex works afterwards with what the CLI wrote, pointed
  // at the service set up before (with that service's key), or at none when there was none.
  void killed_setup_beside_the_cli(bool committed_first) {
    write_bytes(codex_config(), kUserConfig);
    if (committed_first) {
      ASSERT_NO_FATAL_FAILURE(
          set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-a"}}));
    }
    FakeModelService other;
    ASSERT_GT(other.port(), 0);
    other.on("GET", FakeModelService::kModelsPath, FakeReply::json(R"({"data":[{"id":"gpt-e2e"}]})"));
    other.on("POST", FakeModelService::kResponsesPath, codex_stream);
    auto env = environment();
    env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = "config.toml";
    const json options = {{"gateway", other.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-b"}};
    ChildResult killed =
        run_child({kDriver, "start_setup", json{{"options", options}}.dump()}, env, home_, std::chrono::seconds(300));
    ASSERT_EQ(killed.exit_code, -1) << "not killed after the rename: " << killed.out << killed.err;
    ASSERT_NE(read_bytes(codex_config()).value_or("").find(other.origin()), std::string::npos);

    codex({"mcp", "add", "late", "--env", "LATE_TOKEN=late-token-1", "--", "late-mcp"});
    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump();
    EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));

    const std::string config = read_bytes(codex_config()).value_or("");
    EXPECT_NE(config.find("late-token-1"), std::string::npos) << config;
    EXPECT_NE(config.find("docs-mcp-server"), std::string::npos) << config;
    EXPECT_EQ(config.find(other.origin()), std::string::npos) << config;
    const std::string servers = codex({"mcp", "list"});
    EXPECT_NE(servers.find("late"), std::string::npos) << servers;
    EXPECT_NE(servers.find("docs"), std::string::npos) << servers;

    if (committed_first) {
      EXPECT_EQ(status.value()["overall"], "ready") << status.value().dump(2);
      RecordedRequest request = expect_codex_used_fake("gpt-e2e");
      EXPECT_EQ(request.header("authorization"), "Bearer sk-e2e-a");
      EXPECT_TRUE(other.requests_to(FakeModelService::kResponsesPath).size() <= 1u) << "only the setup's own probe";
      return;
    }
    EXPECT_EQ(config.find("tessaly_router"), std::string::npos) << config;
    EXPECT_NE(status.value()["config"]["state"], "stale") << status.value().dump(2);
    EXPECT_FALSE(fs::exists(runtime() / "config.json"));
    EXPECT_FALSE(fs::exists(runtime() / "router-key.secret"));
  }

  FakeModelService service_;
  fs::path home_;
  bool with_app_ = true;  // a stand-in official app in ~/Applications
};

// A user with the Codex CLI alone: no app bundle anywhere, the CLI on PATH.
class CodexCliOnly : public CodexEndToEnd {
 protected:
  CodexCliOnly() { with_app_ = false; }
};

TEST_F(CodexCliOnly, SetUpUseAndDisconnectWithTheCliAsTheOfficialCodex) {
  ASSERT_FALSE(fs::exists(home_ / "Applications"));
  DriverRun setup = driver(
      "start_setup",
      json{{"options", {{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-secret"}}}}.dump());
  ASSERT_TRUE(setup.ok()) << setup.last.dump() << "\n" << setup.err;
  ASSERT_EQ(setup.value()["success"], true) << setup.value().dump(2);
  std::map<std::string, DriverRun::Json> stages;
  for (const auto& stage : setup.value()["stages"]) stages[stage["stage"]] = stage;
  EXPECT_EQ(stages["preflight"]["status"], "complete");
  EXPECT_EQ(stages["install_chatgpt"]["status"], "skipped");
  EXPECT_EQ(stages["install_chatgpt"]["message"], "已安装官方 Codex，无需重复安装");
  EXPECT_EQ(stages["install_chatgpt"]["details"]["version"], "0.177.3");
  EXPECT_EQ(stages["verify"]["message"], "全部检查通过，可以在终端运行 codex");
  expect_key_only_through_helper("sk-e2e-secret");

  RecordedRequest request = expect_codex_used_fake("gpt-e2e");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-e2e-secret");

  DriverRun status = driver("get_system_status");
  ASSERT_TRUE(status.ok()) << status.last.dump();
  EXPECT_EQ(status.value()["overall"], "ready");
  EXPECT_EQ(status.value()["recommendedAction"].dump(), R"({"id":"run_codex_cli","label":"在终端运行 codex"})");
  EXPECT_EQ(status.value()["app"]["source"], "codex-cli");
  EXPECT_EQ(status.value()["app"]["detail"], "OpenAI Codex CLI · 0.177.3 · " + std::string(kCodex));

  DriverRun diagnosis = driver("run_deep_diagnosis");
  ASSERT_TRUE(diagnosis.ok()) << diagnosis.last.dump();
  EXPECT_EQ(diagnosis.value()["ok"], true) << diagnosis.value().dump(2);
  DriverRun lifecycle = driver("get_lifecycle_status");
  ASSERT_TRUE(lifecycle.ok()) << lifecycle.last.dump();
  EXPECT_EQ(lifecycle.value()["officialAppInstalled"], true);
  EXPECT_EQ(lifecycle.value()["managedConfigPresent"], true);

  // What needs a desktop app says that there is none.
  const std::string none = "未安装 Codex 桌面应用（当前平台不支持此操作）；已检测到 Codex CLI，请在终端中运行 codex";
  const std::pair<const char*, json> refused[] = {
      {"launch_chatgpt", json::object()},
      {"restart_chatgpt", json::object()},
      {"apply_appearance", {{"theme", "focus"}}},
      {"run_lifecycle_action",
       {{"request", {{"actionId", "open_official_app_management"}, {"confirmation", nullptr}}}}},
  };
  for (const auto& [command, arguments] : refused) {
    SCOPED_TRACE(command);
    DriverRun run = driver(command, arguments.dump());
    ASSERT_FALSE(run.ok()) << run.last.dump();
    EXPECT_EQ(run.error()["technical"]["detail"], none);
  }

  DriverRun disconnect = driver("disconnect_router");
  ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump();
  EXPECT_EQ(disconnect.value()["changed"], true);
  DriverRun after = driver("get_system_status");
  ASSERT_TRUE(after.ok()) << after.last.dump();
  EXPECT_EQ(after.value()["overall"], "action_required");
  EXPECT_EQ(after.value()["app"]["source"], "codex-cli");
}

TEST_F(CodexCliOnly, AKilledSetupBesideTheCliLeavesCodexWorkingWithWhatTheCliWrote) {
  for (bool committed_first : {true, false}) {
    SCOPED_TRACE(committed_first ? "over a committed setup of another service" : "a first setup");
    fs::remove_all(home_ / ".codex");
    fs::remove_all(home_ / "Library");
    ASSERT_NO_FATAL_FAILURE(killed_setup_beside_the_cli(committed_first));
  }
}

// A disconnect killed right after its rename, which had given the user's own `model` and
// `model_provider` back; then the CLI adds a server: the recovery puts the setup back whole.
TEST_F(CodexCliOnly, AKilledDisconnectBesideTheCliLeavesTheSetupWorking) {
  write_bytes(codex_config(), std::string("model = \"o3\"\nmodel_provider = \"azure\"\n") + kUserConfig);
  ASSERT_NO_FATAL_FAILURE(set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-a"}}));
  auto env = environment();
  env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = "config.toml";
  ChildResult killed = run_child({kDriver, "disconnect_router", "{}"}, env, home_, std::chrono::seconds(300));
  ASSERT_EQ(killed.exit_code, -1) << "not killed after the rename: " << killed.out << killed.err;
  ASSERT_NE(read_bytes(codex_config()).value_or("").find("model_provider = \"azure\""), std::string::npos);

  codex({"mcp", "add", "late", "--env", "LATE_TOKEN=late-token-1", "--", "late-mcp"});
  DriverRun status = driver("get_system_status");
  ASSERT_TRUE(status.ok()) << status.last.dump();
  EXPECT_EQ(status.value()["overall"], "ready") << status.value().dump(2) << read_bytes(codex_config()).value_or("");
  EXPECT_NE(read_bytes(codex_config()).value_or("").find("late-token-1"), std::string::npos);
  EXPECT_NE(codex({"mcp", "list"}).find("late"), std::string::npos);
  RecordedRequest request = expect_codex_used_fake("gpt-e2e");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-e2e-a");
}

// The bearers Codex sent to a service (requests of Tessaly's own probe, which sends no
// originator, left out).
std::vector<std::string> codex_bearers(const FakeModelService& service) {
  std::vector<std::string> out;
  for (const auto& request : service.requests_to(FakeModelService::kResponsesPath)) {
    if (request.header("originator")) out.push_back(request.header("authorization").value_or("(none)"));
  }
  return out;
}

// Two services, each with its own key: a setup of B over a committed setup of A, killed right after
// config.json's rename (the key file is still A's) and right after its key file's rename (config.toml
// still names A), then `codex exec` before the program runs again: A never receives B's key. The
// next status read puts A back, and Codex works with A's key. Last, the files a rollback of B
// leaves beside a CLI write that kept B's entries: B never receives A's key.
TEST_F(CodexCliOnly, NoMomentOfAChangeOfServiceSendsOneServicesKeyToTheOther) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-a"}}));
  FakeModelService other;
  ASSERT_GT(other.port(), 0);
  other.on("GET", FakeModelService::kModelsPath, FakeReply::json(R"({"data":[{"id":"gpt-e2e"}]})"));
  other.on("POST", FakeModelService::kResponsesPath, codex_stream);
  const json options = {{"gateway", other.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-b"}};

  for (const char* kill_after : {"config.json", "router-key.secret"}) {
    SCOPED_TRACE(std::string("killed after the rename of ") + kill_after);
    auto env = environment();
    env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = kill_after;
    ChildResult killed =
        run_child({kDriver, "start_setup", json{{"options", options}}.dump()}, env, home_, std::chrono::seconds(300));
    ASSERT_EQ(killed.exit_code, -1) << "not killed after the rename: " << killed.out << killed.err;
    // The state that names the new key comes before the key file.
    ASSERT_EQ(read_bytes(runtime() / "router-key.secret"),
              std::string(kill_after) == "config.json" ? "sk-e2e-a" : "sk-e2e-b");
    ASSERT_NE(read_bytes(runtime() / "config.json").value_or("").find(other.origin()), std::string::npos);
    ASSERT_EQ(read_bytes(codex_config()).value_or("").find(other.origin()), std::string::npos);

    // Codex runs the helper, which refuses, and sends its request to A without any key.
    const std::size_t sent = codex_bearers(service_).size();
    ChildResult refused = codex_exec();
    const auto bearers = codex_bearers(service_);
    ASSERT_GT(bearers.size(), sent) << refused.err;
    for (std::size_t i = sent; i < bearers.size(); ++i) EXPECT_EQ(bearers[i], "(none)");
    EXPECT_NE(refused.err.find("Tessaly state is for another service"), std::string::npos) << refused.err;
    EXPECT_EQ((refused.out + refused.err).find("sk-e2e-b"), std::string::npos);
    EXPECT_TRUE(codex_bearers(other).empty());

    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump();
    EXPECT_EQ(status.value()["overall"], "ready") << status.value().dump(2);
    const std::size_t before = codex_bearers(service_).size();
    ChildResult worked = codex_exec();
    EXPECT_EQ(worked.exit_code, 0) << worked.err;
    const auto after = codex_bearers(service_);
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after.back(), "Bearer sk-e2e-a");
  }

  // A failed setup of B rolled back beside a CLI write that kept B's entries: config.toml names B
  // while the state and the key are A's again. B gets no key of A's.
  const auto state_a = read_bytes(runtime() / "config.json");
  const auto key_a = read_bytes(runtime() / "router-key.secret");
  ASSERT_TRUE(state_a && key_a);
  auto env = environment();
  env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = "config.toml";
  ChildResult killed =
      run_child({kDriver, "start_setup", json{{"options", options}}.dump()}, env, home_, std::chrono::seconds(300));
  ASSERT_EQ(killed.exit_code, -1) << "not killed after the rename: " << killed.out << killed.err;
  ASSERT_NE(read_bytes(codex_config()).value_or("").find(other.origin()), std::string::npos);
  write_bytes(runtime() / "config.json", *state_a);
  write_bytes(runtime() / "router-key.secret", *key_a);
  ChildResult refused = codex_exec();
  const auto to_other = codex_bearers(other);
  ASSERT_FALSE(to_other.empty()) << refused.err;
  for (const auto& bearer : to_other) EXPECT_EQ(bearer, "(none)");
  EXPECT_NE(refused.err.find("Tessaly state is for another service"), std::string::npos) << refused.err;
}

// A Codex session that loaded the entry for A before a switch to B: when A answers 401, it runs the
// helper of its loaded entry again, and gets no key (B's state is for another service).
TEST_F(CodexCliOnly, ASessionOpenFromBeforeASwitchGetsNoKeyOfTheNewService) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-a"}}));
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Codex's first request waits until the switch is done; every Codex request is refused.
  service_.on("POST", FakeModelService::kResponsesPath, [gate](const RecordedRequest& request) {
    if (!request.header("originator")) return codex_stream(request);
    std::unique_lock lock(gate->mutex);
    gate->reached = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(240), [&] { return gate->open; });
    return FakeReply::json(R"({"error":{"message":"invalid key","type":"invalid_request_error"}})", 401);
  });
  auto session = std::async(std::launch::async, [this] { return codex_exec(); });
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(240), [&] { return gate->reached; }))
        << "Codex sent no request";
  }
  FakeModelService other;
  ASSERT_GT(other.port(), 0);
  other.on("GET", FakeModelService::kModelsPath, FakeReply::json(R"({"data":[{"id":"gpt-e2e"}]})"));
  other.on("POST", FakeModelService::kResponsesPath, codex_stream);
  DriverRun switched =
      driver("start_setup",
             json{{"options", {{"gateway", other.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-b"}}}}.dump());
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  ChildResult old_session = session.get();
  ASSERT_TRUE(switched.ok()) << switched.last.dump();
  ASSERT_EQ(switched.value()["success"], true) << switched.value().dump(2);
  EXPECT_NE(old_session.exit_code, 0) << old_session.out;
  auto bearers = codex_bearers(service_);
  EXPECT_GE(bearers.size(), 1u);
  for (const auto& bearer : bearers) EXPECT_NE(bearer, "Bearer sk-e2e-b");
  EXPECT_EQ(bearers.front(), "Bearer sk-e2e-a");
  // It did ask the helper again, and was refused.
  EXPECT_NE(old_session.err.find("Tessaly state is for another service"), std::string::npos) << old_session.err;

  // A session started now uses B, with B's key.
  ChildResult fresh = codex_exec();
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  auto to_other = codex_bearers(other);
  ASSERT_EQ(to_other.size(), 1u);
  EXPECT_EQ(to_other.front(), "Bearer sk-e2e-b");
}

// Two services that report the key each request brought, and a home set up for the first (A), from
// which the tests move the managed entry, or the state, as users and older versions leave them.
// Without a desktop app, the restore's answer speaks of the Codex CLI's next run.
TEST_F(CodexCliOnly, TheRestoresMessageNamesTheCli) {
  write_bytes(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(
      set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-secret"}}));
  DriverRun restored = driver("restore_codex_config");
  ASSERT_TRUE(restored.ok()) << restored.last.dump();
  EXPECT_EQ(restored.value()["message"], "已恢复最近一次的完整设置；Codex CLI 在下次运行时生效");
  EXPECT_EQ(read_bytes(codex_config()), kUserConfig);
}

class TwoServices : public CodexCliOnly {
 protected:
  void SetUp() override {
    CodexCliOnly::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_GT(other_.port(), 0);
    other_.on("GET", FakeModelService::kModelsPath, FakeReply::json(R"({"data":[{"id":"gpt-e2e"}]})"));
    other_.on("POST", FakeModelService::kResponsesPath, codex_stream);
    write_bytes(codex_config(), kUserConfig);
    ASSERT_NO_FATAL_FAILURE(set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-a"}}));
  }

  // config.toml with the managed provider's base_url line set to `base_url`.
  void edit_base_url(const std::string& base_url) {
    std::string config = read_bytes(codex_config()).value_or("");
    const std::string line = "base_url = \"" + service_.base_url() + "\"";
    const std::size_t at = config.find(line);
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, line.size(), "base_url = \"" + base_url + "\"");
    write_bytes(codex_config(), config);
  }

  // The key the service that `base_url` names (in any spelling) was given.
  std::string key_of(const std::string& base_url) const {
    return base_url.find(":" + std::to_string(other_.port())) != std::string::npos ? "sk-e2e-b" : "sk-e2e-a";
  }

  // The helper run as Codex runs it, from the managed provider's auth table as config.toml holds it
  // now: a key it prints is the key of the service that base_url sends to.
  void expect_helper_keys_only_where_the_entry_sends() {
    auto parsed = toml::parse_file(codex_config().string());
    auto provider = parsed["model_providers"]["tessaly_router"];
    const auto base_url = provider["base_url"].value<std::string>();
    const auto command = provider["auth"]["command"].value<std::string>();
    const auto* args = provider["auth"]["args"].as_array();
    if (!base_url || !command || args == nullptr) return;
    std::vector<std::string> argv{*command};
    for (const auto& arg : *args) argv.push_back(arg.value_or(std::string()));
    ChildResult helper = run_child(argv, environment(), home_ / "work", std::chrono::seconds(60));
    if (helper.exit_code != 0 || helper.out.empty()) return;
    EXPECT_EQ(helper.out, key_of(*base_url) + "\n") << "the helper handed a key to " << *base_url;
  }

  // `codex exec` now: each service got no key or its own.
  void expect_codex_sends_no_key_elsewhere() {
    const std::size_t to_a = codex_bearers(service_).size(), to_b = codex_bearers(other_).size();
    (void)codex_exec();
    const auto at_a = codex_bearers(service_), at_b = codex_bearers(other_);
    for (std::size_t i = to_a; i < at_a.size(); ++i) EXPECT_NE(at_a[i], "Bearer sk-e2e-b");
    for (std::size_t i = to_b; i < at_b.size(); ++i) EXPECT_NE(at_b[i], "Bearer sk-e2e-a");
  }

  // The home's program files: the data folder, config.toml and its folder.
  void save_home(const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    fs::copy(home_ / "Library", to / "Library", fs::copy_options::recursive);
    fs::copy(home_ / ".codex", to / ".codex", fs::copy_options::recursive);
  }
  void put_home_back(const fs::path& from) {
    fs::remove_all(home_ / "Library");
    fs::remove_all(home_ / ".codex");
    fs::copy(from / "Library", home_ / "Library", fs::copy_options::recursive);
    fs::copy(from / ".codex", home_ / ".codex", fs::copy_options::recursive);
  }

  // The home as the previous release left it after a setup of A: the helper's arguments name no
  // service, and the state names its key file by no digest.
  void make_it_an_older_versions() {
    std::string config = read_bytes(codex_config()).value_or("");
    const std::string named = ", \"" + service_.base_url() + "\"]";
    const std::size_t at = config.find(named);
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, named.size(), "]");
    write_bytes(codex_config(), config);
    json state = json::parse(read_bytes(runtime() / "config.json").value_or("{}"));
    ASSERT_TRUE(state.contains("keySha256"));
    state.erase("keySha256");
    write_bytes(runtime() / "config.json", state.dump(2));
  }

  // `command` run once for every file operation that changes the disk, stopped before it (from the
  // home in `start`): while it is stopped, the helper as Codex runs it and, at every moment whose
  // files differ from the moments before, `codex exec`. Each run must end as `done` expects.
  void stop_at_every_file_operation(const std::string& command, const json& arguments, const fs::path& start,
                                    const std::function<void(const DriverRun&)>& done) {
    std::set<std::string> moments;
    int op = 1;
    for (;; ++op) {
      SCOPED_TRACE(command + " stopped before its file operation " + std::to_string(op));
      put_home_back(start);
      auto env = environment();
      env["TESSALY_DRIVER_STOP_AT_FILE_OP"] = std::to_string(op);
      const fs::path pid_file = home_ / "driver.pid";
      fs::remove(pid_file);
      auto running = std::async(std::launch::async, [&, env] {
        return run_child({"/bin/sh", "-c", "\"$0\" \"$1\" \"$2\" & echo $! > \"$3\"; wait $!", kDriver, command,
                          arguments.dump(), pid_file.string()},
                         env, home_, std::chrono::seconds(300));
      });
      int pid = -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      char state = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        if (pid < 0) {
          const std::string text = read_bytes(pid_file).value_or("");
          if (text.find('\n') != std::string::npos) pid = std::stoi(text);
        }
        state = pid > 0 ? process_state(pid) : 0;
        if (state == 'T' || running.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
      }
      if (state != 'T') {
        ChildResult ended = running.get();
        ASSERT_GT(op, 1) << "never stopped: " << ended.out << ended.err;
        done(driver_run_of(ended));
        return;
      }
      expect_helper_keys_only_where_the_entry_sends();
      const std::string moment = read_bytes(codex_config()).value_or("-") + "\n\n" +
                                 read_bytes(runtime() / "config.json").value_or("-") + "\n\n" +
                                 read_bytes(runtime() / "router-key.secret").value_or("-");
      if (moments.insert(moment).second) expect_codex_sends_no_key_elsewhere();
      ::kill(pid, SIGCONT);
      ChildResult ended = running.get();
      ASSERT_EQ(ended.exit_code, 0) << ended.out << ended.err;
      if (HasFatalFailure() || op > 400) return;
    }
  }

  // 0 once the process has gone (a read of its stat file then fails with ESRCH).
  static char process_state(int pid) {
    const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
  }

  json setup_of_b() const {
    return {{"options", {{"gateway", other_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-b"}}}};
  }

  FakeModelService other_;
};

// base_url edited by hand to another service: Codex sends its requests there, and the helper hands
// it no key. Spelled otherwise (a trailing slash, full-width digits), the same service keeps its key, the
// status calls the setup working and the repair plan takes nothing out.
TEST_F(TwoServices, TheKeyGoesOnlyWhereTheEntryCodexReadsSendsIt) {
  ASSERT_NO_FATAL_FAILURE(edit_base_url(other_.base_url()));
  ChildResult moved = codex_exec();
  const auto to_other = codex_bearers(other_);
  ASSERT_FALSE(to_other.empty()) << moved.err;
  for (const auto& bearer : to_other) EXPECT_EQ(bearer, "(none)");
  EXPECT_NE(moved.err.find("Codex config sends the Tessaly provider to another service"), std::string::npos)
      << moved.err;
  EXPECT_EQ((moved.out + moved.err).find("sk-e2e-a"), std::string::npos);
  DriverRun stale = driver("get_system_status");
  ASSERT_TRUE(stale.ok()) << stale.last.dump();
  EXPECT_EQ(stale.value()["config"]["state"], "stale");

  const std::string port = std::to_string(service_.port());
  for (const std::string& spelling :
       {service_.base_url() + "/", "http://\uff11\uff12\uff17.\uff10.\uff10.\uff11:" + port + "/v1",
        "HTTP://\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11:" + port + "/v1//"}) {
    SCOPED_TRACE(spelling);
    std::string config = read_bytes(codex_config()).value_or("");
    auto parsed = toml::parse(config);
    const std::string now = parsed["model_providers"]["tessaly_router"]["base_url"].value_or(std::string());
    config.replace(config.find("base_url = \"" + now + "\""), now.size() + 13, "base_url = \"" + spelling + "\"");
    write_bytes(codex_config(), config);
    const auto before = read_bytes(codex_config());

    DriverRun status = driver("get_system_status");
    ASSERT_TRUE(status.ok()) << status.last.dump();
    EXPECT_EQ(status.value()["overall"], "ready") << status.value().dump(2);
    EXPECT_EQ(status.value()["config"]["state"], "verified");
    DriverRun plan = driver("get_repair_plan", json{{"request", json::object()}}.dump());
    ASSERT_TRUE(plan.ok()) << plan.last.dump();
    EXPECT_EQ(plan.value().dump().find("remove_stale_config"), std::string::npos) << plan.value().dump(2);
    DriverRun diagnosis = driver("run_deep_diagnosis");
    ASSERT_TRUE(diagnosis.ok()) << diagnosis.last.dump();
    EXPECT_EQ(diagnosis.value()["ok"], true) << diagnosis.value().dump(2);

    const std::size_t sent = codex_bearers(service_).size();
    ChildResult worked = codex_exec();
    EXPECT_EQ(worked.exit_code, 0) << worked.err;
    const auto bearers = codex_bearers(service_);
    ASSERT_GT(bearers.size(), sent);
    EXPECT_EQ(bearers.back(), "Bearer sk-e2e-a");
    EXPECT_EQ(read_bytes(codex_config()), before) << "the status and the diagnosis leave the file alone";
  }
}

// Over the state and entry of the previous release (no digest, no service in the helper's
// arguments): a setup of B stopped before each of its file operations, and then a restore back to
// that older state stopped likewise. At no moment does the helper or Codex give one service's key
// to the other.
TEST_F(TwoServices, NoMomentOfAChangeOverAnOlderVersionsStatePairsOneServicesKeyWithTheOther) {
  ASSERT_NO_FATAL_FAILURE(make_it_an_older_versions());
  const fs::path older = fs::path(kWorkDir) / (home_.filename().string() + "-older");
  const fs::path switched = fs::path(kWorkDir) / (home_.filename().string() + "-switched");
  save_home(older);
  ASSERT_NO_FATAL_FAILURE(stop_at_every_file_operation("start_setup", setup_of_b(), older, [](const DriverRun& run) {
    ASSERT_TRUE(run.ok()) << run.last.dump();
    EXPECT_EQ(run.value()["success"], true) << run.value().dump(2);
  }));
  save_home(switched);
  ASSERT_NO_FATAL_FAILURE(
      stop_at_every_file_operation("restore_codex_config", json::object(), switched,
                                   [](const DriverRun& run) { ASSERT_TRUE(run.ok()) << run.last.dump(); }));
  // Back at the older state, A works with A's key.
  const std::size_t sent = codex_bearers(service_).size();
  ChildResult worked = codex_exec();
  EXPECT_EQ(worked.exit_code, 0) << worked.err;
  const auto bearers = codex_bearers(service_);
  ASSERT_GT(bearers.size(), sent);
  EXPECT_EQ(bearers.back(), "Bearer sk-e2e-a");
  fs::remove_all(older);
  fs::remove_all(switched);
}

// Over an older version's state, a sequence of setups, restores, a disconnect and the lifecycle
// restore: after each, the helper and Codex give each service its own key or none, and Codex
// reaches the service the step leaves it pointed at with that service's key.
TEST_F(TwoServices, SequencesOverAnOlderStateGiveEachServiceItsOwnKey) {
  ASSERT_NO_FATAL_FAILURE(make_it_an_older_versions());
  const json lifecycle_restore = {
      {"request", {{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_MANAGED_CONFIGURATION"}}}};
  const json setup_a = {{"options", {{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-a"}}}};
  const struct {
    const char* command;
    json arguments;
    const char* reaches;  // "a", "b" or "" for no managed provider
  } steps[] = {
      {"start_setup", setup_of_b(), "b"},
      {"restore_codex_config", json::object(), "a"},
      {"restore_codex_config", json::object(), "b"},
      {"disconnect_router", json::object(), ""},
      {"restore_codex_config", json::object(), "b"},
      {"run_lifecycle_action", lifecycle_restore, ""},
      {"start_setup", setup_a, "a"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.command) + " to " + step.reaches);
    DriverRun run = driver(step.command, step.arguments.dump());
    ASSERT_TRUE(run.ok()) << run.last.dump();
    expect_helper_keys_only_where_the_entry_sends();
    const std::size_t to_a = codex_bearers(service_).size(), to_b = codex_bearers(other_).size();
    expect_codex_sends_no_key_elsewhere();
    const auto at_a = codex_bearers(service_), at_b = codex_bearers(other_);
    if (std::string(step.reaches) == "a") {
      ASSERT_GT(at_a.size(), to_a);
      EXPECT_EQ(at_a.back(), "Bearer sk-e2e-a");
    } else if (std::string(step.reaches) == "b") {
      ASSERT_GT(at_b.size(), to_b);
      EXPECT_EQ(at_b.back(), "Bearer sk-e2e-b");
    } else {
      EXPECT_EQ(at_a.size(), to_a);
      EXPECT_EQ(at_b.size(), to_b);
    }
  }
}

// A change killed where a state of the previous release stands beside the new service's key file
// (as builds before this one left it): the discovery with the saved key and the deep diagnosis
// recover first, and send A only A's key.
TEST_F(TwoServices, TheReadsWithTheSavedKeyRecoverFirst) {
  ASSERT_NO_FATAL_FAILURE(make_it_an_older_versions());
  const auto older_state = read_bytes(runtime() / "config.json");
  ASSERT_TRUE(older_state);
  for (const char* reader : {"discover_models", "run_deep_diagnosis"}) {
    SCOPED_TRACE(reader);
    auto env = environment();
    env["TESSALY_DRIVER_KILL_AFTER_RENAME_OF"] = "router-key.secret";
    ChildResult killed =
        run_child({kDriver, "start_setup", setup_of_b().dump()}, env, home_, std::chrono::seconds(300));
    ASSERT_EQ(killed.exit_code, -1) << "not killed after the rename: " << killed.out << killed.err;
    write_bytes(runtime() / "config.json", *older_state);
    ASSERT_EQ(read_bytes(runtime() / "router-key.secret"), "sk-e2e-b");

    const std::size_t seen = service_.requests().size();
    DriverRun run =
        std::string(reader) == "discover_models"
            ? driver(reader, json{{"request", {{"gateway", service_.origin()}, {"useSavedKey", true}}}}.dump())
            : driver(reader);
    ASSERT_TRUE(run.ok()) << run.last.dump();
    const auto requests = service_.requests();
    std::size_t with_key = 0;
    for (std::size_t i = seen; i < requests.size(); ++i) {
      const auto bearer = requests[i].header("authorization");
      if (!bearer) continue;  // the price list is asked for without one
      ++with_key;
      EXPECT_EQ(bearer, "Bearer sk-e2e-a") << requests[i].path;
    }
    EXPECT_GT(with_key, 0u);
    EXPECT_EQ(read_bytes(runtime() / "router-key.secret"), "sk-e2e-a");
  }
}

TEST_F(CodexEndToEnd, AKilledSetupOfAnotherServiceBesideTheCliKeepsTheFirstServicesKey) {
  ASSERT_NO_FATAL_FAILURE(killed_setup_beside_the_cli(true));
}

TEST_F(CodexEndToEnd, KeyProtectedService) {
  ASSERT_NO_FATAL_FAILURE(
      set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-secret"}}));
  expect_key_only_through_helper("sk-e2e-secret");

  RecordedRequest request = expect_codex_used_fake("gpt-e2e");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-e2e-secret");
}

TEST_F(CodexEndToEnd, ServiceWithoutAuthentication) {
  ASSERT_NO_FATAL_FAILURE(
      set_up_codex({{"gateway", service_.origin() + "/v1/"}, {"model", "gpt-e2e"}, {"noAuth", true}}));
  auto config = toml::parse_file(codex_config().string());
  EXPECT_FALSE(config["model_providers"]["tessaly_router"]["auth"]);

  RecordedRequest request = expect_codex_used_fake("gpt-e2e");
  EXPECT_FALSE(request.header("authorization")) << *request.header("authorization");
}

TEST_F(CodexEndToEnd, PlatformService) {
  service_.on("POST", FakeModelService::kVerifyPath, [](const RecordedRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    bool valid = body.is_object() && body.value("token", "") == "pv-e2e-key";
    return FakeReply::json(valid ? R"({"valid":true,"plan":"pro"})" : R"({"valid":false})");
  });
  ASSERT_NO_FATAL_FAILURE(set_up_codex({{"gateway", ""}, {"model", "gpt-e2e"}, {"key", "pv-e2e-key"}}));
  auto config = toml::parse_file(codex_config().string());
  EXPECT_EQ(config["model_providers"]["tessaly_router"]["base_url"].value<std::string>(), service_.base_url());
  EXPECT_FALSE(service_.requests_to(FakeModelService::kVerifyPath).empty());
  expect_key_only_through_helper("pv-e2e-key");

  RecordedRequest request = expect_codex_used_fake("gpt-e2e");
  EXPECT_EQ(request.header("authorization"), "Bearer pv-e2e-key");
}

TEST_F(CodexEndToEnd, DisconnectLeavesTheUsersConfigAndCodexStopsUsingTheService) {
  write_bytes(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(
      set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-secret"}}));
  expect_codex_used_fake("gpt-e2e");
  const auto state_before = read_bytes(runtime() / "config.json");

  DriverRun disconnect = driver("disconnect_router");
  ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump();
  EXPECT_EQ(disconnect.value().dump(),
            R"({"changed":true,"message":"已从 Codex 设置中移除模型服务，恢复官方默认；重新打开 Codex 后生效"})");
  EXPECT_EQ(read_bytes(codex_config()), kUserConfig);
  // The install state stays, less the user's lines it kept, which are back in config.toml.
  json state = json::parse(read_bytes(runtime() / "config.json").value_or(""), nullptr, false);
  json kept = json::parse(state_before.value_or(""), nullptr, false);
  ASSERT_TRUE(kept.contains("codexUserLines")) << kept.dump(2);
  kept.erase("codexUserLines");
  kept.erase("codexUserFileShape");
  EXPECT_EQ(state, kept);

  const std::size_t seen = service_.requests().size();
  ChildResult after = codex_exec();
  EXPECT_NE(after.exit_code, 0) << after.out;
  EXPECT_EQ(service_.requests().size(), seen);

  DriverRun again = driver("disconnect_router");
  ASSERT_TRUE(again.ok()) << again.last.dump();
  EXPECT_EQ(again.value()["changed"], false);
}

TEST_F(CodexEndToEnd, RestoreGoesBackAndASecondRestoreReturns) {
  write_bytes(codex_config(), kUserConfig);
  ASSERT_NO_FATAL_FAILURE(
      set_up_codex({{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e-secret"}}));
  const auto configured = read_bytes(codex_config());

  DriverRun first = driver("restore_codex_config");
  ASSERT_TRUE(first.ok()) << first.last.dump();
  const std::string from_setup = first.value()["restoredFrom"];
  EXPECT_TRUE(from_setup.ends_with("/manifest.json")) << from_setup;
  EXPECT_EQ(first.value()["message"], "已恢复最近一次的完整设置；重新打开 Codex 后生效");
  EXPECT_EQ(read_bytes(codex_config()), kUserConfig);
  EXPECT_FALSE(fs::exists(runtime() / "config.json"));
  EXPECT_FALSE(fs::exists(runtime() / "router-key.secret"));

  DriverRun second = driver("restore_codex_config");
  ASSERT_TRUE(second.ok()) << second.last.dump();
  EXPECT_NE(second.value()["restoredFrom"], from_setup);
  EXPECT_EQ(read_bytes(codex_config()), configured);
  // Back to a working Codex, key and all.
  RecordedRequest request = expect_codex_used_fake("gpt-e2e");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-e2e-secret");
}

TEST_F(CodexEndToEnd, CommandsOnAFreshHome) {
  const auto before = tree_of(home_);

  DriverRun discovered = driver("discover_models", json{{"request", {{"gateway", service_.origin()}}}}.dump());
  ASSERT_TRUE(discovered.ok()) << discovered.last.dump();
  EXPECT_EQ(
      discovered.value().dump(),
      "{\"gateway\":\"" + service_.base_url() +
          "\",\"models\":[\"alpha-model\",\"gpt-e2e\"],\"modelInputModalities\":{\"gpt-e2e\":[\"text\",\"image\"]},"
          "\"modelPrices\":{},\"usedSavedKey\":false,\"message\":\"连接成功，发现 2 个模型\"}");

  DriverRun refused = driver("discover_models", json{{"request", {{"gateway", "ftp://example.com"}}}}.dump());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()["code"], "ROUTER_URL_INVALID");
  EXPECT_EQ(refused.error()["stage"], "validate_router_models");

  DriverRun disconnect = driver("disconnect_router");
  ASSERT_TRUE(disconnect.ok()) << disconnect.last.dump();
  EXPECT_EQ(disconnect.value().dump(), R"({"changed":false,"message":"当前已是官方设置，无需断开"})");

  DriverRun restore = driver("restore_codex_config");
  ASSERT_FALSE(restore.ok());
  EXPECT_EQ(restore.exit_code, 1);
  EXPECT_EQ(restore.error()["code"], "RESTORE_NO_BACKUP");
  EXPECT_EQ(restore.error()["stage"], "rollback");
  EXPECT_EQ(restore.error()["technical"]["detail"], "没有可恢复的完整配置快照");

  EXPECT_EQ(tree_of(home_), before);
}

// The hand-built environment of a whole-program test keeps the sanitizer options of the test, so
// a sanitizer build checks the program too; the test's own setting wins.
TEST(ChildProcess, KeepsTheSanitizerOptionsOfTheTest) {
  const char* saved = std::getenv("LSAN_OPTIONS");
  const std::string before = saved ? saved : "";
  ::setenv("LSAN_OPTIONS", "suppressions=/nowhere", 1);
  ChildResult plain = run_child({"/usr/bin/env"}, {{"HOME", "/"}}, "/", std::chrono::seconds(120));
  ChildResult own = run_child({"/usr/bin/env"}, {{"LSAN_OPTIONS", "verbosity=1"}}, "/", std::chrono::seconds(120));
  if (saved)
    ::setenv("LSAN_OPTIONS", before.c_str(), 1);
  else
    ::unsetenv("LSAN_OPTIONS");
  EXPECT_NE(plain.out.find("LSAN_OPTIONS=suppressions=/nowhere\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("HOME=/\n"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("PATH="), std::string::npos) << "nothing else is inherited";
  EXPECT_NE(own.out.find("LSAN_OPTIONS=verbosity=1\n"), std::string::npos) << own.out;
}

}  // namespace
}  // namespace tessaly::e2e
