// Whole-program tests of how the Codex CLI is found and what is said of it, through tessaly-driver
// (one command per process, and a session) in HOMEs without an app bundle: the real CLI in npm's
// layout in ~/.npm-global (its platform program replaced and removed) and in nvm's folders, a
// version manager's launcher, a `codex` that never answers, a HOME that has no program data yet, and a file system
// that keeps whole seconds.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/child_process.hpp"
#include "fakes/codex_cli.hpp"
#include "fakes/fake_model_service.hpp"
#include "official_app/cli_version_cache.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using nlohmann::json;
using namespace std::chrono_literals;
using transaction::testing::read_bytes;
using transaction::testing::write_bytes;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;

// A Responses stream that completes with one message, enough for the setup's own test request.
FakeReply completed_stream(const fakes::RecordedRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  json message = {{"type", "message"},
                  {"role", "assistant"},
                  {"id", "msg_1"},
                  {"content", json::array({{{"type", "output_text"}, {"text", "hi"}}})}};
  auto event = [](const char* type, const json& data) {
    return std::string("event: ") + type + "\ndata: " + data.dump() + "\n\n";
  };
  return FakeReply::sse(
      {event("response.created", {{"type", "response.created"},
                                  {"response", {{"id", "resp_1"}, {"object", "response"}, {"status", "in_progress"}}}}),
       event("response.output_item.done", {{"type", "response.output_item.done"}, {"item", message}}),
       event("response.completed", {{"type", "response.completed"},
                                    {"response",
                                     {{"id", "resp_1"},
                                      {"object", "response"},
                                      {"status", "completed"},
                                      {"model", model},
                                      {"output", json::array({message})},
                                      {"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}}}}}})});
}

// Lines of a file, each appended by a stub when it starts.
int lines_of(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void make_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  const fs::path next = path.string() + ".new";
  std::ofstream(next) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(next, fs::perms::owner_all);
  fs::rename(next, path);
}

void wait_settled(const fs::path& file) { ASSERT_TRUE(fakes::wait_settled(file)) << file; }

class CliDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(service_.port(), 0);
    service_.on("GET", FakeModelService::kModelsPath, FakeReply::json(R"({"data":[{"id":"gpt-e2e"}]})"));
    service_.on("POST", FakeModelService::kResponsesPath, completed_stream);
    for (const char* dir : {"/usr/local/bin", "/usr/bin"})
      if (fs::exists(fs::path(dir) / "codex")) GTEST_SKIP() << dir << "/codex exists: it would be found";
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
  }
  void TearDown() override {
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
  }

  std::map<std::string, std::string> environment() const {
    std::string path = system_path_;
    for (auto it = path_first_.rbegin(); it != path_first_.rend(); ++it) path = it->string() + ":" + path;
    return {{"PATH", path},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"LANG", "C.UTF-8"},
            {"TESSALY_PLATFORM_API_BASE", service_.origin()}};
  }

  // One command in a driver process of its own: its last line.
  json driver(const std::string& command, const std::string& arguments = "{}",
              std::chrono::seconds timeout = std::chrono::seconds(300)) {
    ChildResult child = run_child({kDriver, command, arguments}, environment(), home_, timeout);
    EXPECT_FALSE(child.timed_out) << command;
    json last = json::object();
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && !parsed.contains("event")) last = parsed;
    }
    EXPECT_TRUE(last.value("ok", false)) << command << ": " << child.out << child.err;
    return last.value("value", json::object());
  }
  json app() { return driver("get_system_status")["app"]; }

  // A session that asks for the status every tenth of a second until an answer contains `until`
  // (or a minute has passed); its status answers in order.
  std::vector<json> session_until(const std::string& until) {
    const fs::path out = root_ / "session.out";
    fs::remove(out);
    const std::string script =
        "i=0; while [ $i -lt 600 ]; do echo get_system_status; sleep 0.1; "
        "grep -qF \"$2\" \"$1\" && break; i=$((i+1)); done | \"$3\" --session > \"$1\"";
    ChildResult child = run_child({"/bin/sh", "-c", script, "sh", out.string(), until, kDriver}, environment(), home_,
                                  std::chrono::seconds(300));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    std::vector<json> answers;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.value("command", "") == "get_system_status")
        answers.push_back(parsed["value"]);
    }
    EXPECT_FALSE(answers.empty());
    if (!answers.empty()) {
      EXPECT_NE(answers.back().dump().find(until), std::string::npos) << answers.back().dump(2);
    }
    return answers;
  }

  fs::path cache_file() const { return home_ / ".cache/tessaly/codex-cli-version.json"; }
  fs::path data_folder() const { return home_ / "Library/Application Support/Tessaly"; }

  FakeModelService service_;
  fs::path root_, home_;
  std::vector<fs::path> path_first_;  // folders before the system's on PATH
  std::string system_path_ = "/usr/bin:/bin";
};

TEST_F(CliDetection, NpmsCliFollowsItsPlatformProgram) {
  const fs::path prefix = home_ / ".npm-global";
  const auto cli = fakes::npm_codex_layout(prefix);
  if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  wait_settled(prefix / "lib/node_modules/@openai/codex/bin/codex.js");
  json found = app();
  EXPECT_EQ(found["state"], "installed") << found.dump(2);
  EXPECT_EQ(found["version"], "0.177.3");
  EXPECT_TRUE(fs::is_regular_file(cache_file()));
  EXPECT_EQ(app()["version"], "0.177.3");  // from what was kept

  // An update of the platform package.
  const fs::path program = fakes::npm_platform_program(prefix);
  make_script(program, "echo 'codex-cli 0.178.0'");
  EXPECT_EQ(app()["version"], "0.178.0");
  wait_settled(program);
  EXPECT_EQ(app()["version"], "0.178.0");
  EXPECT_EQ(app()["version"], "0.178.0");

  // The optional package gone: codex fails with "Missing optional dependency", and nothing says
  // it is installed, in a new process or a session.
  fs::remove_all(prefix / "lib/node_modules/@openai/codex-linux-x64");
  json status = driver("get_system_status");
  EXPECT_EQ(status["app"]["state"], "not_installed") << status.dump(2);
  EXPECT_NE(status["overall"], "ready");
  std::vector<json> answers = session_until("\"not_installed\"");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front()["app"]["state"], "not_installed");
  EXPECT_FALSE(fs::exists(cache_file()));
}

// The CLI as nvm installs it, each Node version with its own `node` beside its `codex`, seen by a
// window started from the desktop: a PATH with neither nvm's folder nor any `node` on it. The
// newest version's is taken (by its number, not its name's spelling), asked with that `node`.
TEST_F(CliDetection, NvmsCliIsFoundWithTheNodeBesideIt) {
  std::error_code ec;
  const fs::path node = fs::canonical("/usr/bin/node", ec);
  if (ec) GTEST_SKIP() << "no /usr/bin/node";
  const fs::path versions = home_ / ".nvm/versions/node";
  for (const char* version : {"v9.11.2", "v20.11.1", "v18.19.0"}) {
    const auto cli = fakes::npm_codex_layout(versions / version);
    if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
    fs::create_symlink(node, versions / version / "bin/node");
  }
  const fs::path desktop_bin = root_ / "desktop-bin";  // holds no node
  fs::create_directories(desktop_bin);
  system_path_ = desktop_bin.string();

  json found = app();
  EXPECT_EQ(found["state"], "installed") << found.dump(2);
  EXPECT_EQ(found["detail"], "OpenAI Codex CLI · 0.177.3 · " + (versions / "v20.11.1/bin/codex").string());

  // Without any, the overview says nvm's folders were looked in too.
  fs::remove_all(home_ / ".nvm");
  found = app();
  EXPECT_EQ(found["state"], "not_installed") << found.dump(2);
  EXPECT_NE(found["detail"].get<std::string>().find("~/.nvm/versions/node/*/bin"), std::string::npos) << found.dump(2);
}

TEST_F(CliDetection, ALaunchersAnswerFollowsItsTarget) {
  const fs::path versions = home_ / ".vm/versions";
  make_script(versions / "1/codex", "echo 'codex-cli 1.0.0'");
  make_script(versions / "2/codex", "echo 'codex-cli 2.0.0'");
  fs::create_directory_symlink(versions / "1", home_ / ".vm/current");
  make_script(home_ / ".local/bin/codex", "exec \"$HOME/.vm/current/codex\" \"$@\"");
  wait_settled(home_ / ".local/bin/codex");
  EXPECT_EQ(app()["version"], "1.0.0");
  EXPECT_FALSE(fs::exists(cache_file())) << "a launcher's answer is not kept for later starts";

  fs::remove(home_ / ".vm/current");
  fs::create_directory_symlink(versions / "2", home_ / ".vm/current");
  EXPECT_EQ(app()["version"], "2.0.0");
  session_until("\"2.0.0\"");

  fs::remove_all(versions / "2");
  EXPECT_EQ(app()["state"], "not_installed");
  session_until("\"not_installed\"");
}

// A long-lived start beside a version manager: the program its launcher starts is removed while
// the session runs, and a status read some seconds later says what codex says now.
TEST_F(CliDetection, ALongLivedStartSeesALaunchersTargetGo) {
  const fs::path versions = home_ / ".vm/versions";
  make_script(versions / "2/codex", "echo 'codex-cli 2.0.0'");
  fs::create_directory_symlink(versions / "2", home_ / ".vm/current");
  make_script(home_ / ".local/bin/codex", "exec \"$HOME/.vm/current/codex\" \"$@\"");
  wait_settled(home_ / ".local/bin/codex");
  wait_settled(versions / "2/codex");

  const fs::path out = root_ / "session.out";
  const int later = 2 * static_cast<int>(official_app::kUncoveredAnswerLife.count());
  const std::string script =
      "{ echo get_system_status; i=0; while [ $i -lt 600 ] && ! grep -qF '\"2.0.0\"' \"$1\"; do sleep 0.1; "
      "i=$((i+1)); done; rm -rf \"$2\"; sleep \"$3\"; echo get_system_status; } | \"$4\" --session > \"$1\"";
  ChildResult child = run_child(
      {"/bin/sh", "-c", script, "sh", out.string(), (versions / "2").string(), std::to_string(later), kDriver},
      environment(), home_, std::chrono::seconds(300));
  ASSERT_EQ(child.exit_code, 0) << child.err;
  std::vector<json> answers;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.value("command", "") == "get_system_status")
      answers.push_back(parsed["value"]);
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["app"]["version"], "2.0.0") << answers[0]["app"].dump(2);
  EXPECT_EQ(answers[1]["app"]["state"], "not_installed") << answers[1]["app"].dump(2);
}

TEST_F(CliDetection, AKeptAnswerIsAskedAgainOncePerLongLivedStart) {
  // The platform program starts another file: the kept identity cannot see that file change.
  const fs::path prefix = home_ / ".npm-global";
  const fs::path target = root_ / "target";
  make_script(target, "echo 'codex-cli 0.177.3'");
  const auto cli = fakes::npm_codex_layout(prefix, "exec '" + target.string() + "' \"$@\"");
  if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  wait_settled(fakes::npm_platform_program(prefix));
  wait_settled(prefix / "lib/node_modules/@openai/codex/bin/codex.js");
  EXPECT_EQ(app()["version"], "0.177.3");
  ASSERT_TRUE(fs::is_regular_file(cache_file()));

  make_script(target, "echo 'codex-cli 0.178.0'");
  EXPECT_EQ(app()["version"], "0.177.3");  // a one-shot shows the kept answer
  session_until("\"0.178.0\"");            // the session asks again and says what codex says now
  EXPECT_EQ(app()["version"], "0.178.0");  // and later starts find the new answer kept

  fs::remove(target);
  EXPECT_EQ(app()["version"], "0.178.0");
  session_until("\"not_installed\"");
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(app()["state"], "not_installed");
}

TEST_F(CliDetection, ASilentCodexIsAskedOncePerCommandAndEndsWithTheProgram) {
  const auto cli = fakes::npm_codex_layout(home_ / ".npm-global");
  if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  const fs::path starts = root_ / "starts";
  path_first_ = {root_ / "shim"};
  make_script(root_ / "shim/codex", "echo $$ >> '" + starts.string() + "'; exec sleep 600");

  json setup =
      driver("start_setup",
             json{{"options", {{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e"}}}}.dump());
  EXPECT_EQ(setup["success"], true) << setup.dump(2);
  EXPECT_EQ(lines_of(starts), 1);
  EXPECT_EQ(app()["state"], "installed");
  EXPECT_EQ(lines_of(starts), 2);

  // A driver killed while it waits for the silent codex takes that codex with it.
  ChildResult killed = run_child({kDriver, "get_system_status"}, environment(), home_, std::chrono::seconds(2));
  ASSERT_TRUE(killed.timed_out);
  std::string pid;
  {
    std::ifstream in(starts);
    for (std::string line; std::getline(in, line);) pid = line;
  }
  ASSERT_EQ(lines_of(starts), 3);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists("/proc/" + pid)) {
    std::string stat = read_bytes("/proc/" + pid + "/stat").value_or("");
    if (stat.find(") Z ") != std::string::npos) break;  // ended, not yet reaped by init
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the silent codex " << pid << " outlived the program";
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(CliDetection, BeforeTheFirstSetupTheAnswerIsKeptInTheCacheFolder) {
  const fs::path starts = root_ / "starts";
  const fs::path prefix = home_ / ".npm-global";
  const auto cli = fakes::npm_codex_layout(prefix, "echo run >> '" + starts.string() + "'; echo 'codex-cli 0.177.3'");
  if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  wait_settled(fakes::npm_platform_program(prefix));
  wait_settled(prefix / "lib/node_modules/@openai/codex/bin/codex.js");
  EXPECT_EQ(app()["version"], "0.177.3");
  EXPECT_EQ(app()["version"], "0.177.3");
  EXPECT_EQ(lines_of(starts), 1) << "the second process starts no codex";
  EXPECT_TRUE(fs::is_regular_file(cache_file()));
  EXPECT_FALSE(fs::exists(data_folder())) << "a status read makes no program data folder";

  // The data removal takes the cache folder too.
  fs::create_directories(data_folder() / "runtime");
  json removed = driver(
      "run_lifecycle_action",
      json{{"request", {{"actionId", "delete_assistant_data"}, {"confirmation", "DELETE_ASSISTANT_DATA"}}}}.dump());
  EXPECT_EQ(removed["status"], "completed") << removed.dump(2);
  EXPECT_FALSE(fs::exists(data_folder()));
  EXPECT_FALSE(fs::exists(cache_file().parent_path()));
}

// A file system that stores whole seconds: an ext4 image with 128-byte inodes, mounted here.
class WholeSecondTimes : public CliDetection {
 protected:
  void SetUp() override {
    CliDetection::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the image needs root";
    const fs::path image = root_ / "ext4.img";
    std::ofstream(image).close();
    fs::resize_file(image, 16 << 20);
    ChildResult made = run_child({"/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "128", image.string()},
                                 {{"PATH", "/usr/sbin:/sbin:/usr/bin:/bin"}}, root_, std::chrono::seconds(60));
    if (made.exit_code != 0) GTEST_SKIP() << "no ext4 image: " << made.err;
    mount_ = root_ / "mnt";
    fs::create_directories(mount_);
    ChildResult mounted = run_child({"/usr/bin/mount", "-o", "loop", image.string(), mount_.string()},
                                    {{"PATH", "/usr/sbin:/sbin:/usr/bin:/bin"}}, root_, std::chrono::seconds(60));
    if (mounted.exit_code != 0) {
      mount_.clear();
      GTEST_SKIP() << "the image cannot be mounted here: " << mounted.err;
    }
    home_ = mount_ / "home";
    fs::create_directories(home_);
  }
  void TearDown() override {
    if (!mount_.empty()) {
      home_.clear();
      run_child({"/usr/bin/umount", mount_.string()}, {{"PATH", "/usr/sbin:/sbin:/usr/bin:/bin"}}, root_,
                std::chrono::seconds(60));
    }
    CliDetection::TearDown();
  }
  fs::path mount_;
};

// In one session, a file is written, read, and rewritten in place (same size) within one second,
// so that its times stay the same; the next read must see the new text. Tried again when the
// second turned in between.
TEST_F(WholeSecondTimes, ARewriteInTheSecondOfTheReadIsSeen) {
  const fs::path prefix = home_ / ".npm-global";
  const auto cli = fakes::npm_codex_layout(prefix, "echo 'codex-cli 1.0.0'");
  if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  json setup =
      driver("start_setup",
             json{{"options", {{"gateway", service_.origin()}, {"model", "gpt-e2e"}, {"key", "sk-e2e"}}}}.dump());
  ASSERT_EQ(setup["success"], true) << setup.dump(2);
  const fs::path config = home_ / ".codex/config.toml";
  const std::string managed = read_bytes(config).value_or("");
  const std::string provider_line = "model_provider = \"tessaly_router\"";
  const std::size_t at = managed.find(provider_line);
  ASSERT_NE(at, std::string::npos) << managed;
  std::string other = managed;
  other.replace(at, provider_line.size(), "#" + std::string(provider_line.size() - 1, ' '));
  write_bytes(root_ / "managed.toml", managed);
  write_bytes(root_ / "other.toml", other);
  const fs::path program = fakes::npm_platform_program(prefix);
  write_bytes(root_ / "one.sh", "#!/bin/sh\necho 'codex-cli 1.0.0'\n");
  write_bytes(root_ / "two.sh", "#!/bin/sh\necho 'codex-cli 2.0.0'\n");

  // The session: write both files, read, rewrite both in place, read; "same" when the times held.
  const std::string script =
      "R=$1; C=$2; P=$3; O=$4\n"
      "wait_for() { i=0; while [ \"$(grep -c '\"command\"' \"$O\")\" -lt \"$1\" ] && [ $i -lt 600 ]; do sleep 0.05; "
      "i=$((i+1)); done; }\n"
      "n=0\n"
      "for try in 1 2 3 4 5 6 7 8 9 10; do\n"
      "  cat \"$R/managed.toml\" > \"$C\"; cat \"$R/one.sh\" > \"$P\"; before=$(stat -c '%Y %Z' \"$C\" \"$P\")\n"
      "  echo get_system_status; n=$((n+1)); wait_for $n\n"
      "  cat \"$R/other.toml\" > \"$C\"; cat \"$R/two.sh\" > \"$P\"; after=$(stat -c '%Y %Z' \"$C\" \"$P\")\n"
      "  echo get_system_status; n=$((n+1)); wait_for $n\n"
      "  if [ \"$before\" = \"$after\" ]; then echo same > \"$R/held\"; break; fi\n"
      "done\n";
  const fs::path out = root_ / "whole.out";
  ChildResult child =
      run_child({"/bin/sh", "-c", "sh -c \"$1\" sh \"$2\" \"$3\" \"$4\" \"$5\" | \"$6\" --session > \"$5\"", "sh",
                 script, root_.string(), config.string(), program.string(), out.string(), kDriver},
                environment(), home_, std::chrono::seconds(300));
  ASSERT_EQ(child.exit_code, 0) << child.err;
  if (!fs::exists(root_ / "held")) GTEST_SKIP() << "no rewrite landed in the second of its read";
  std::vector<json> answers;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.value("command", "") == "get_system_status")
      answers.push_back(parsed["value"]);
  }
  ASSERT_GE(answers.size(), 2u);
  const json& read = answers[answers.size() - 2];
  const json& reread = answers.back();
  EXPECT_EQ(read["app"]["version"], "1.0.0");
  EXPECT_EQ(reread["app"]["version"], "2.0.0") << "the CLI's kept answer outlived a rewrite";
  EXPECT_NE(read["config"]["state"], reread["config"]["state"])
      << "the kept parse answered for the older text: " << reread["config"].dump(2);
}

}  // namespace
}  // namespace tessaly::e2e
