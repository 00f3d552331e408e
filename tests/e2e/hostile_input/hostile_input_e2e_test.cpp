// Whole-program tests of hostile input, through tessaly-driver sessions in a temporary HOME with a
// loopback model service: arguments nested 150,000 deep at several commands and a model list
// nested as deep (the process ends normally with error answers, nothing under HOME changes), access
// keys of 100 kB and 10 MB at the connection test (the service gets nothing), and a HOME whose
// path holds a byte that is not UTF-8 through a setup, a disconnect and a second setup, and one
// renamed so after its setup through every command that would change the settings.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/child_process.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kModel = "gpt-e2e";
constexpr const char* kUserConfig = "# mine\napproval_policy = \"on-request\"\n";

// 300 kB of brackets: far under the argument cap, far over any record's nesting.
std::string deep_array() { return std::string(150'000, '[') + std::string(150'000, ']'); }

struct Session {
  int exit_code = -1;
  bool timed_out = false;
  std::vector<Json> answers;  // the answer line of each command, in order
  std::string err;
};

// What a folder holds: each path below it with its kind and, for a file, its bytes.
// Every file and folder below `dir` but the cache folder, where reads keep what they worked out of
// files they did not change.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p == dir / ".cache") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink())
      out[p.native()] = "link " + fs::read_symlink(p).native();
    else if (it->is_regular_file())
      out[p.native()] = "file " + fakes::read_file(p);
    else
      out[p.native()] = it->is_directory() ? "dir" : "other";
  }
  return out;
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-e2e-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    use_home(root_ / "home");
    ASSERT_GT(service_.port(), 0);
    service_.on("GET", FakeModelService::kModelsPath, FakeReply::json(FakeModelService::models_body({kModel})));
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root_);
  }

  void use_home(const fs::path& home) {
    home_ = home;
    fs::create_directories(home_ / ".codex");
    fakes::write_file(home_ / ".codex" / "config.toml", kUserConfig);
  }

  // The stand-in official app in HOME's Applications folder, so that a setup gets past its first stage.
  void make_app() {
    ChildResult app =
        run_child({"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--replace"},
                  home_environment(home_), home_, std::chrono::seconds(120));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }

  // One driver session over `lines` ("<command> <json>"), its input from a file outside HOME.
  Session session(const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    const fs::path in = root_ / "session.in";
    fakes::write_file(in, input);
    ChildResult child = run_child({"/bin/sh", "-c", "exec \"$0\" --session < \"$1\"", kDriver, in.string()},
                                  home_environment(home_), root_, std::chrono::seconds(300));
    Session run;
    run.exit_code = child.exit_code;
    run.timed_out = child.timed_out;
    run.err = child.err;
    std::istringstream out(child.out);
    for (std::string line; std::getline(out, line);) {
      Json parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("command")) run.answers.push_back(std::move(parsed));
    }
    EXPECT_EQ(run.answers.size(), lines.size()) << child.out.substr(0, 2000) << child.err;
    return run;
  }

  std::string discover(const std::string& key = "") const {
    return "discover_models " + Json{{"request", {{"gateway", service_.origin()}, {"key", key}}}}.dump();
  }
  std::string setup() const {
    return "start_setup " +
           Json{{"options", {{"gateway", service_.origin()}, {"model", kModel}, {"key", "sk-e2e-hostile"}}}}.dump();
  }

  // The refusal of a folder path the records cannot hold, told as such and not as worth a retry.
  static void expect_unrecordable_path(const Json& error) {
    EXPECT_EQ(error["code"], "FOLDER_PATH_NOT_UTF8") << error.dump(2);
    EXPECT_EQ(error["title"], "文件夹路径不是有效的 UTF-8 文本") << error.dump(2);
    EXPECT_FALSE(error["recoverable"].get<bool>()) << error.dump(2);
    EXPECT_NE(error["technical"]["detail"].dump().find("路径不是有效的 UTF-8 文本"), std::string::npos)
        << error.dump(2);
  }

  FakeModelService service_;
  fs::path root_, home_;
};

// Every command given an argument nested 150,000 deep answers the shell's argument error; the
// process goes on to answer the next command and ends normally, and HOME is as it was.
TEST_F(HostileInput, NestedArgumentsGetAnErrorAnswerAndChangeNothing) {
  const std::string deep = deep_array();
  const std::vector<std::string> lines = {
      "start_setup {\"options\":" + deep + "}",
      "discover_models {\"request\":{\"gateway\":\"" + service_.origin() + "\",\"key\":" + deep + "}}",
      "apply_appearance {\"theme\":" + deep + "}",
      "run_repair {\"request\":" + deep + "}",
      "platform_login {\"request\":{\"email\":\"a@example.com\",\"password\":" + deep + "}}",
      "disconnect_router {\"unused\":" + deep + "}",
      "run_lifecycle_action " + deep,
      discover(),
  };
  const auto before = tree_of(home_);
  Session run = session(lines);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.answers.size(), lines.size());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const Json& answer = run.answers[i];
    SCOPED_TRACE(answer["command"].get<std::string>());
    EXPECT_FALSE(answer["ok"].get<bool>());
    ASSERT_TRUE(answer["error"].is_string()) << answer.dump().substr(0, 400);
    EXPECT_EQ(answer["error"], "cannot read the arguments of command `" + answer["command"].get<std::string>() +
                                   "`: JSON nested deeper than 256 levels");
  }
  EXPECT_TRUE(run.answers.back()["ok"].get<bool>()) << run.answers.back().dump();
  EXPECT_EQ(service_.requests_to(FakeModelService::kModelsPath).size(), 1u);
  EXPECT_EQ(tree_of(home_), before);
}

// A model list nested as deep is the client's invalid answer, not the end of the process.
TEST_F(HostileInput, NestedModelListIsAnInvalidAnswer) {
  service_.on("GET", FakeModelService::kModelsPath,
              FakeReply::json(R"({"data":[{"id":"x","architecture":)" + deep_array() + "}]}"));
  const auto before = tree_of(home_);
  Session run = session({discover("sk-e2e"), discover()});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const Json& answer : run.answers) {
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_NE(answer["error"].dump().find("/models 未返回有效 JSON"), std::string::npos) << answer.dump();
  }
  EXPECT_EQ(tree_of(home_), before);
}

// Keys far beyond the setup's bound: the setup's text, and nothing reaches the service.
TEST_F(HostileInput, OverlongKeysAreRefusedBeforeAnythingIsSent) {
  const std::string long_key = "sk-" + std::string(100'000, 'k');
  const std::vector<std::string> lines = {
      discover(long_key), discover("sk-" + std::string(10'000'000, 'k')),
      "start_setup " +
          Json{{"options", {{"gateway", service_.origin()}, {"model", kModel}, {"key", long_key}}}}.dump()};
  Session run = session(lines);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.answers.size(), 3u);
  for (const Json& answer : run.answers) {
    EXPECT_FALSE(answer["ok"].get<bool>());
    EXPECT_NE(answer["error"].dump().find("Access Key 长度异常"), std::string::npos) << answer.dump();
  }
  for (const std::size_t i : {0u, 1u}) {
    const Json& error = run.answers[i]["error"];
    EXPECT_EQ(error["stage"], "validate_router_models") << error.dump();
    EXPECT_EQ(error["technical"]["detail"], "Access Key 长度异常") << error.dump();
  }
  EXPECT_TRUE(service_.requests().empty());
}

// A HOME whose path is not valid UTF-8 cannot be named in the records, Codex's config.toml or the
// install state: the setup refuses it in its first stage with a clear text before it writes
// anything, the disconnect finds nothing of the program's, and the second setup answers as the first
// (never a damaged record).
TEST_F(HostileInput, HomeThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  use_home(root_ /
           "us\xFF"
           "er");
  make_app();
  const auto before = tree_of(home_);
  Session run = session({setup(), "disconnect_router", setup(), "restore_codex_config", "get_system_status"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.answers.size(), 5u);

  const std::string refusal = "路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: " +
                              (root_ /
                               "us\xEF\xBF\xBD"
                               "er/Library/Application Support/Tessaly/runtime")
                                  .string();
  for (const std::size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    const Json& answer = run.answers[i];
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();  // a setup run answers its record
    const Json& finished = answer["value"];
    EXPECT_FALSE(finished["success"].get<bool>());
    EXPECT_EQ(finished["code"], 1);
    EXPECT_NE(finished.dump().find(refusal), std::string::npos) << finished.dump(2);
    EXPECT_EQ(finished.dump().find("ROLLBACK_FAILED"), std::string::npos) << finished.dump(2);
    EXPECT_EQ(finished.dump().find("TRANSACTION_RECORD_DAMAGED"), std::string::npos) << finished.dump(2);
    ASSERT_FALSE(finished["stages"].empty());
    EXPECT_EQ(finished["stages"].back()["stage"], "preflight") << finished.dump(2);
    expect_unrecordable_path(finished["error"]);
    expect_unrecordable_path(finished["stages"].back()["details"]["error"]);
  }
  EXPECT_TRUE(run.answers[1]["ok"].get<bool>()) << run.answers[1].dump();
  EXPECT_FALSE(run.answers[1]["value"]["changed"].get<bool>());
  EXPECT_EQ(run.answers[3].dump().find("TRANSACTION_RECORD_DAMAGED"), std::string::npos) << run.answers[3].dump();
  EXPECT_TRUE(run.answers[4]["ok"].get<bool>()) << run.answers[4].dump();
  EXPECT_EQ(run.answers[4].dump().find("TRANSACTION_RECORD_DAMAGED"), std::string::npos) << run.answers[4].dump();

  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(tree_of(home_), before);
  EXPECT_EQ(fakes::read_file(home_ / ".codex" / "config.toml"), kUserConfig);
}

// A HOME set up while its path was UTF-8 and then renamed to one that is not: the commands that
// would change the program's settings there (disconnect, the lifecycle restore, a new setup) refuse it
// with the same code before they write anything. The restore and the repair find no record of these
// paths to act on; they too write nothing and never answer a damaged record.
TEST_F(HostileInput, HomeRenamedToOneNotUtf8IsRefusedByEveryChange) {
  make_app();
  Session first = session({setup()});
  ASSERT_FALSE(first.timed_out);
  ASSERT_EQ(first.answers.size(), 1u);
  ASSERT_TRUE(first.answers[0]["value"]["success"].get<bool>()) << first.answers[0].dump(2);

  const fs::path renamed = root_ /
                           "us\xFF"
                           "er";
  fs::rename(home_, renamed);
  home_ = renamed;
  const auto before = tree_of(home_);
  const std::size_t sent = service_.requests().size();
  const std::string lifecycle_restore =
      "run_lifecycle_action " +
      Json{{"request",
            {{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_MANAGED_CONFIGURATION"}}}}
          .dump();
  const std::string repair =
      "run_repair " + Json{{"request", {{"actionId", "remove_stale_config"}, {"errorCode", ""}}}}.dump();
  Session run = session({"disconnect_router", lifecycle_restore, setup(), "restore_codex_config", repair});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.answers.size(), 5u);
  for (const std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(run.answers[i]["ok"].get<bool>()) << run.answers[i].dump(2);
    expect_unrecordable_path(run.answers[i]["error"]);
  }
  const Json& again = run.answers[2];
  ASSERT_TRUE(again["ok"].get<bool>()) << again.dump(2);
  expect_unrecordable_path(again["value"]["error"]);
  for (const std::size_t i : {3u, 4u}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(run.answers[i]["ok"].get<bool>()) << run.answers[i].dump(2);
    EXPECT_EQ(run.answers[i].dump().find("TRANSACTION_RECORD_DAMAGED"), std::string::npos) << run.answers[i].dump(2);
  }

  EXPECT_EQ(service_.requests().size(), sent);
  EXPECT_EQ(tree_of(home_), before);
}

}  // namespace
}  // namespace tessaly::e2e
