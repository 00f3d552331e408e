// A whole-program test of a Codex CLI that does not answer whether it loads config.toml: a stand-in
// `codex` first on PATH, laid out as npm lays out the real one, that answers `codex --version` at
// once and never answers `codex mcp list`. Nothing it did not answer counts as a pass: the setup
// fails and is undone, the status says the file is unchecked, and the real CLI in its place judges
// the file again.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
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
constexpr const char* kKey = "sk-e2e-slow-cli-key";
constexpr const char* kModel = "gpt-e2e";

// A user's settings with a value only Codex itself refuses: a check that passed without Codex's
// answer would set this file up.
constexpr const char* kUsersSettings =
    "# Codex settings, kept by hand\n"
    "approval_policy = \"on-request\"\n"
    "sandbox_mode = \"sometimes\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-mcp\"\n"
    "env = { DOCS_TOKEN = \"docs-token-123\" }\n";

// What the stand-in's `mcp list` runs as once it has written its process id down.
const std::string kBlockedCommandLine("sleep\0infinity\0", 15);

bool blocked_and_running(pid_t pid) {
  return read_file(fs::path("/proc") / std::to_string(pid) / "cmdline") == kBlockedCommandLine;
}

class SlowCodexCli : public ::testing::Test {
 public:
  void SetUp() override {
    if (::access(kCodex, X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << kCodex << " (scripts/install-test-peers.sh)";
    ASSERT_GT(service_.port(), 0);
    service_.on("GET", FakeModelService::kModelsPath, FakeReply::json(FakeModelService::models_body({kModel})));
    service_.on("POST", FakeModelService::kResponsesPath, FakeReply::sse({FakeModelService::completed_stream(kModel)}));
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "slow-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_ / ".codex");

    // npm's layout: bin/codex links to the package's codex.js, so the program takes the stand-in
    // for a CLI whose answers it may keep across starts.
    const fs::path script = root_ / "cli" / "lib" / "codex.js";
    std::ostringstream text;
    text << "#!/bin/sh\n"
         << "echo \"$*\" >> '" << calls().string() << "'\n"
         << "if [ \"$#\" = 1 ] && [ \"$1\" = --version ]; then echo 'codex-cli 0.177.3'; exit 0; fi\n"
         << "if [ \"$1\" = mcp ] && [ \"$2\" = list ]; then\n"
         << "  echo $$ >> '" << asked().string() << "'\n"
         << "  exec sleep infinity\n"
         << "fi\n"
         << "exec '" << kCodex << "' \"$@\"\n";
    write_file(script, text.str());
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_directories(cli_link().parent_path());
    fs::create_symlink("../lib/codex.js", cli_link());
  }

  void TearDown() override {
    // A stand-in the program left behind ends with the test.
    for (pid_t pid : asked_pids())
      if (blocked_and_running(pid)) ::kill(pid, SIGKILL);
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }

  fs::path cli_link() const { return root_ / "cli" / "bin" / "codex"; }
  fs::path calls() const { return root_ / "calls.log"; }
  fs::path asked() const { return root_ / "mcp-list.pids"; }
  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  fs::path runtime() const { return home_ / "Library" / "Application Support" / "Tessaly" / "runtime"; }

  // The process ids of the stand-in's `mcp list` runs so far.
  std::vector<pid_t> asked_pids() const {
    std::vector<pid_t> out;
    std::istringstream in(read_file(asked()));
    for (long pid = 0; in >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
  }

  // Every `mcp list` run has ended (killed at its deadline, not left to the test).
  void expect_no_stand_in_left() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (pid_t pid : asked_pids()) {
      while (blocked_and_running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(blocked_and_running(pid)) << "the stand-in's `mcp list` " << pid << " outlived its run";
    }
  }

  // The stand-in first on PATH, with CODEX_HOME where the program writes.
  std::map<std::string, std::string> environment() const {
    auto env = home_environment(home_);
    env["PATH"] = cli_link().parent_path().string() + ":" + env["PATH"];
    env["CODEX_HOME"] = (home_ / ".codex").string();
    return env;
  }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    ChildResult child = run_child({kDriver, command, arguments}, environment(), home_, std::chrono::seconds(300));
    EXPECT_FALSE(child.timed_out) << command;
    return driver_run_of(child);
  }

  Json status() {
    DriverRun run = driver("get_system_status");
    EXPECT_TRUE(run.ok()) << run.last.dump() << run.err;
    return run.value();
  }

  // Each file under the program's data folder that holds the key is the key file the state names.
  void expect_no_key_the_state_does_not_name() const {
    const fs::path data = runtime().parent_path();
    if (!fs::exists(data)) return;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = read_file(entry.path());
      if (bytes.find(kKey) == std::string::npos) continue;
      EXPECT_EQ(entry.path(), runtime() / "router-key.secret") << "the key left in " << entry.path();
      const Json state = Json::parse(read_file(runtime() / "config.json"), nullptr, false);
      ASSERT_TRUE(state.is_object()) << "a key file and no state names it: " << entry.path();
      EXPECT_EQ(state.value("keySha256", ""), core::sha256_hex(bytes)) << "the state names another key";
    }
  }

  FakeModelService service_;
  fs::path root_, home_;
};

constexpr std::string_view kUncheckedText = "Codex 无法检查 config.toml";

// A setup's final check gets no answer, asked once and once more: the setup fails with its own code
// and puts the user's file back, leaving no key behind. The status says unchecked, twice, as no
// silence is kept as a verdict; the real CLI in the stand-in's place judges the file itself.
TEST_F(SlowCodexCli, NoAnswerIsNoPass) {
  write_file(codex_config(), kUsersSettings);

  DriverRun setup = driver(
      "start_setup", Json{{"options", {{"gateway", service_.base_url()}, {"model", kModel}, {"key", kKey}}}}.dump());
  ASSERT_TRUE(setup.ok()) << setup.last.dump() << setup.err;
  Json result = setup.value();
  EXPECT_EQ(result["success"], false) << result.dump(2);
  EXPECT_EQ(result["error"]["code"], "CONFIG_UNCHECKED_BY_CODEX") << result.dump(2);
  EXPECT_NE(result.value(Json::json_pointer("/error/technical/detail"), std::string()).find(kUncheckedText),
            std::string::npos)
      << result.dump(2);
  EXPECT_EQ(read_file(codex_config()), kUsersSettings);
  expect_no_key_the_state_does_not_name();
  EXPECT_EQ(asked_pids().size(), 2u) << "asked once and once more:\n" << read_file(calls());
  expect_no_stand_in_left();

  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE("status read " + std::to_string(read));
    Json s = status();
    EXPECT_EQ(s["config"]["state"], "unchecked") << s.dump(2);
    EXPECT_NE(s["config"].value("detail", "").find(kUncheckedText), std::string::npos) << s.dump(2);
    EXPECT_NE(s["overall"], "ready") << s.dump(2);
    EXPECT_EQ(asked_pids().size(), 2u + 2u * read) << read_file(calls());
    expect_no_stand_in_left();
  }
  EXPECT_EQ(read_file(codex_config()), kUsersSettings);

  // The real CLI at the same path: what it says of the file, not what its stand-in did not say.
  fs::remove(cli_link());
  fs::create_symlink(fs::canonical(kCodex), cli_link());
  Json s = status();
  EXPECT_NE(s["config"]["state"], "unchecked") << s.dump(2);
  EXPECT_EQ(s["config"]["state"], "refused") << s.dump(2);
  EXPECT_NE(s["config"].value("detail", "").find("sometimes"), std::string::npos) << s.dump(2);
  EXPECT_EQ(asked_pids().size(), 6u);
}

}  // namespace
}  // namespace tessaly::e2e
