// Whole-program tests of what the token helper reads as the real Codex CLI does: tessaly-driver sets
// Codex up against service A in a HOME of its own, then a layer Codex reads beside config.toml (a
// profile file, a -c override, another provider with a copy of the managed auth table) points at
// service B. Both services record every Authorization header; B never receives A's key. A profile
// that sets only the model, and TOML 1.1 forms outside the managed lines, keep the key coming.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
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
constexpr const char* kKey = "sk-e2e-layers-key-a";
constexpr const char* kModel = "gpt-e2e";

class HelperLayersEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    if (::access(kCodex, X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << kCodex << " (scripts/install-test-peers.sh)";
    for (FakeModelService* service : {&a_, &b_}) {
      ASSERT_GT(service->port(), 0);
      service->on("GET", FakeModelService::kModelsPath, FakeReply::json(FakeModelService::models_body({kModel})));
    }
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "case-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / ".codex");
    fs::create_directories(home_ / "work");
    ChildResult child =
        run_child({kDriver, "start_setup",
                   Json{{"options", {{"gateway", a_.base_url()}, {"model", kModel}, {"key", kKey}}}}.dump()},
                  environment(), home_, std::chrono::seconds(300));
    DriverRun run = driver_run_of(child);
    ASSERT_TRUE(run.ok() && run.value()["success"] == true) << run.last.dump(2) << run.err;
    helper_argv_ = helper_command();
  }

  void TearDown() override {
    if (!HasFailure() && !home_.empty()) fs::remove_all(home_);
  }

  fs::path codex_home() const { return home_ / ".codex"; }
  fs::path codex_config() const { return codex_home() / "config.toml"; }

  // Nothing of the test's own environment but PATH, with the Codex CLI first on it.
  std::map<std::string, std::string> environment() const {
    auto env = home_environment(home_);
    env["PATH"] = fs::path(kCodex).parent_path().string() + ":" + env["PATH"];
    env["CODEX_HOME"] = codex_home().string();
    return env;
  }
  // For Codex's requests: every address but loopback goes to a dead proxy.
  std::map<std::string, std::string> exec_environment() const {
    auto env = environment();
    for (const char* proxy : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
      env[proxy] = "http://127.0.0.1:9";
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    return env;
  }

  // The managed provider's auth table as the setup wrote it: command, then its arguments.
  std::vector<std::string> helper_command() const {
    auto config = toml::parse_file(codex_config().string());
    auto auth = config["model_providers"]["tessaly_router"]["auth"];
    std::vector<std::string> argv{auth["command"].value_or(std::string())};
    if (auto* args = auth["args"].as_array())
      for (const auto& arg : *args) argv.push_back(arg.value_or(std::string()));
    return argv;
  }

  // The helper run as the entry names it, outside any Codex process.
  ChildResult helper() const { return run_child(helper_argv_, environment(), home_, std::chrono::seconds(60)); }

  // `codex <global options> exec` for one request.
  ChildResult codex_exec(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{kCodex};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"exec", "--skip-git-repo-check", "say hi"});
    ChildResult run = run_child(argv, exec_environment(), home_ / "work", std::chrono::seconds(300));
    EXPECT_FALSE(run.timed_out) << run.err;
    return run;
  }

  // The Authorization headers of Codex's requests to a service (the setup's probe sends no originator).
  static std::vector<std::string> codex_bearers(const FakeModelService& service) {
    std::vector<std::string> out;
    for (const auto& request : service.requests())
      if (request.header("originator")) out.push_back(request.header("authorization").value_or("(none)"));
    return out;
  }

  // B was asked by Codex and never got A's key; nor did Codex's output show it.
  void expect_b_asked_without_the_key(const ChildResult& run) {
    const auto bearers = codex_bearers(b_);
    EXPECT_FALSE(bearers.empty()) << "Codex did not send to B:\n" << run.err;
    for (const auto& bearer : bearers) EXPECT_EQ(bearer.find(kKey), std::string::npos) << bearer;
    EXPECT_EQ((run.out + run.err).find(kKey), std::string::npos);
  }

  // A run after `a_before` and `b_before` requests of Codex's to A and B: A got the key, B nothing.
  void expect_a_got_the_key(const ChildResult& run, std::size_t a_before = 0, std::size_t b_before = 0) {
    const auto bearers = codex_bearers(a_);
    ASSERT_GT(bearers.size(), a_before) << run.err;
    for (std::size_t i = a_before; i < bearers.size(); ++i) EXPECT_EQ(bearers[i], std::string("Bearer ") + kKey);
    EXPECT_EQ(codex_bearers(b_).size(), b_before);
  }

  FakeModelService a_, b_;
  fs::path home_;
  std::vector<std::string> helper_argv_;
};

// `codex --profile p` layers p.config.toml over config.toml: a profile that sends the managed provider
// to B gets no key there; one that sets only the model keeps working with A.
TEST_F(HelperLayersEndToEnd, AProfileFileThatSendsTheProviderElsewhereGetsNoKey) {
  write_file(codex_home() / "elsewhere.config.toml",
             "[model_providers.tessaly_router]\nbase_url = \"" + b_.base_url() + "\"\n");
  ChildResult refused = helper();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Codex profile elsewhere.config.toml sends the Tessaly provider to another service\n");
  ChildResult run = codex_exec({"--profile", "elsewhere"});
  expect_b_asked_without_the_key(run);
  EXPECT_NE(run.err.find("sends the Tessaly provider to another service"), std::string::npos) << run.err;

  fs::remove(codex_home() / "elsewhere.config.toml");
  write_file(codex_home() / "quick.config.toml",
             std::string("model = \"") + kModel + "\"\nmodel_reasoning_effort = \"low\"\n");
  ChildResult helped = helper();
  EXPECT_EQ(helped.out, std::string(kKey) + "\n") << helped.err;
  const std::size_t b_before = codex_bearers(b_).size();
  ChildResult worked = codex_exec({"--profile", "quick"});
  expect_a_got_the_key(worked, 0, b_before);
}

// `codex -c model_providers.tessaly_router.base_url=B`: the helper reads the arguments of the Codex
// process that runs it and refuses.
TEST_F(HelperLayersEndToEnd, AConfigOverrideThatSendsTheProviderElsewhereGetsNoKey) {
  ChildResult run = codex_exec({"-c", "model_providers.tessaly_router.base_url=\"" + b_.base_url() + "\""});
  expect_b_asked_without_the_key(run);
  EXPECT_NE(run.err.find("Codex command line (-c) sends the Tessaly provider to another service"), std::string::npos)
      << run.err;
  // Another override leaves the key with A.
  const std::size_t b_before = codex_bearers(b_).size();
  ChildResult worked = codex_exec({"-c", "model_reasoning_effort=\"low\""});
  expect_a_got_the_key(worked, 0, b_before);
}

// A provider of the user's own with B's address and a copy of the managed provider's auth table, in
// use: the helper it runs gives no key.
TEST_F(HelperLayersEndToEnd, ACopiedAuthTableGetsNoKeyForAnotherAddress) {
  std::string config = read_file(codex_config());
  const std::string in_use = "model_provider = \"tessaly_router\"";
  ASSERT_NE(config.find(in_use), std::string::npos) << config;
  config.replace(config.find(in_use), in_use.size(), "model_provider = \"mine\"");
  const auto& argv = helper_argv_;
  std::string copy =
      "\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"" + b_.base_url() +
      "\"\nwire_api = \"responses\"\n\n[model_providers.mine.auth]\ncommand = " + Json(argv.front()).dump() +
      "\nargs = [";
  for (std::size_t i = 1; i < argv.size(); ++i) copy += (i > 1 ? ", " : "") + Json(argv[i]).dump();
  copy += "]\n";
  write_file(codex_config(), config + copy);
  ChildResult run = codex_exec();
  expect_b_asked_without_the_key(run);
  EXPECT_NE(run.err.find("sends provider `mine`, which runs the Tessaly token helper, to another service"),
            std::string::npos)
      << run.err;
}

// TOML 1.1 forms that Codex loads, written after a setup outside the managed provider's lines: the
// helper still prints the key and Codex uses it.
TEST_F(HelperLayersEndToEnd, TomlOneOneOutsideTheManagedLinesKeepsTheKey) {
  write_file(codex_config(), "banner = \"\\e[1m\\x41\"\nquiet_from = 22:30\n\n" + read_file(codex_config()) +
                                 "\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\nenabled = false\nenv = {\n"
                                 "  DOCS_TOKEN = \"tok\\x41\", # TOML 1.1\n}\n");
  ChildResult judge = run_child({kCodex, "mcp", "list"}, environment(), home_, std::chrono::seconds(300));
  ASSERT_EQ(judge.exit_code, 0) << "the Codex CLI does not load it:\n" << judge.out << judge.err;
  ChildResult helped = helper();
  EXPECT_EQ(helped.exit_code, 0) << helped.err;
  EXPECT_EQ(helped.out, std::string(kKey) + "\n");
  ChildResult worked = codex_exec();
  expect_a_got_the_key(worked);
}

}  // namespace
}  // namespace tessaly::e2e
