// Whole-program tests of the repair plan and its execution and of the lifecycle actions, through
// tessaly-driver in a temporary HOME: a stand-in official app, a loopback fake model service, a
// user's own config.toml, and a recording `xdg-open` first on PATH.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"
#include "setup/codex_config_undo.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::write_file;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kKey = "sk-e2e-repair-key";
// Serves as one reference value throughout: the fake service lists it, the setup is asked to use
// it, the config line is searched for by it, and the streamed request is expected to name it.
constexpr const char* kModel = "gpt-e2e";

// A user's config.toml: comments above the headers, a profile, an MCP server with a token in its
// environment, a provider of their own, quoted keys and a multi-line string.
constexpr const char* kUserConfig =
    "# Codex settings, kept by hand\n"
    "approval_policy = \"on-request\"   # ask before running\n"
    "\"sandbox_mode\" = 'workspace-write'\n"
    "notify = [\"notify-send\", \"Codex\"]\n"
    "model_reasoning_effort = \"low\"  # the cleaning leaves this key alone\n"
    "\n"
    "# review with a stronger model\n"
    "[profiles.review]\n"
    "model = \"o3\"\n"
    "approval_policy = \"never\"\n"
    "\n"
    "# documentation server\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-mcp\"\n"
    "args = [\"--stdio\"]\n"
    "env = { DOCS_TOKEN = \"docs-token-123\" }\n"
    "\n"
    "[model_providers.azure] # my own deployment\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "wire_api = \"responses\"\n"
    "\n"
    "[shell_environment_policy]\n"
    "inherit = \"core\"\n"
    "note = \"\"\"\n"
    "kept\n"
    "as is\"\"\"\n";

// Maps each path below `dir` to its content, so two calls can be compared with ==. Folders, empty
// or not, and file modes are not in the map; a comparison does not notice a change in them.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Tested first because is_regular_file() follows links: a link to a file would otherwise be
    // recorded with its target's content, and replacing the link by a copy would go unnoticed.
    // Links to folders are recorded but not entered, as the iterator does not follow them by
    // default.
    if (entry.is_symlink())
      files[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      files[entry.path().string()] = read_file(entry.path());
  }
  return files;
}

// Each test gets its own folder under /tmp and its own fake service. The driver is started anew
// for every command, so one command can affect the next only through files or the service, which
// is why tests prepare a state by editing files between two runs.
class RepairLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, but TearDown still runs, with `root_`
    // empty if the failure came this early.
    ASSERT_GT(service_.port(), 0);
    // The wanted model is second in the list, so a program that simply took the first entry would
    // end up with alpha-model and fail the later checks.
    service_.on("GET", FakeModelService::kModelsPath,
                FakeReply::json(FakeModelService::models_body({"alpha-model", kModel})));
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen letters over
    // the X's in place.
    char tmpl[] = "/tmp/tessaly-e2e-repair-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    // xdg-open records its arguments, one a line, then ends.
    write_file(root_ / "bin" / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n");
    // The script has to be executable, or the search along PATH passes over it and goes on to a
    // real xdg-open.
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    make_app({});
  }

  void TearDown() override {
    // A failed test keeps its folder so the files can be looked at. The condition also covers a
    // SetUp that failed before `root_` was set.
    if (!HasFailure()) fs::remove_all(root_);
  }

  void make_app(std::vector<std::string> extra) {
    std::vector<std::string> argv{"/bin/sh", std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh",
                                  "--replace"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildResult app = run_child(argv, environment(), home_, std::chrono::seconds(120));
    ASSERT_EQ(app.exit_code, 0) << app.err;
  }

  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  // The folder layout is written out by hand here and not taken from core::resolve_paths. The
  // files that tests plant or read must lie exactly where the driver looks for them, so a change
  // of layout in the program has to be repeated here.
  fs::path data_root() const { return home_ / "Library" / "Application Support" / "Tessaly"; }
  fs::path runtime() const { return data_root() / "runtime"; }
  fs::path xdg_data() const { return home_ / ".local" / "share"; }

  // The test's own bin folder comes before the inherited PATH, so xdg-open resolves to the
  // recording script. With PATH unset and a root of /tmp/r, the children get
  // /tmp/r/bin:/usr/bin:/bin.
  std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", xdg_data().string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"LANG", "C.UTF-8"}};
  }

  // Runs one command in a fresh process, passing the command and its JSON text as two arguments.
  // `executable` is there for the copy inside an application bundle, whose location changes the
  // answers.
  DriverRun driver(const std::string& command, const std::string& arguments = "{}",
                   const std::string& executable = kDriver) {
    return parse_run(run_child({executable, command, arguments}, environment(), home_, std::chrono::seconds(120)),
                     command);
  }

  // Kept apart from driver() so that runs wrapped in another program, such as unshare or python3,
  // go through the same checks. They are EXPECTs: a timeout or a stray line marks the test as
  // failed, yet the caller still gets a run to examine.
  DriverRun parse_run(const ChildResult& child, const std::string& command) {
    EXPECT_FALSE(child.timed_out) << command;
    DriverRun run = driver_run_of(child);
    EXPECT_EQ(run.unparsed, std::vector<std::string>{}) << "lines that are not JSON";
    return run;
  }

  DriverRun plan(const std::string& code = "") { return driver("get_repair_plan", request({{"errorCode", code}})); }
  // The code has to be the one the plan was asked with, since it can decide which action is on
  // offer. restore_configuration, for instance, is accepted with CONFIG_VERIFY_FAILED and refused
  // without it.
  DriverRun repair(const std::string& action, const std::string& code = "") {
    return driver("run_repair", request({{"actionId", action}, {"errorCode", code}}));
  }
  DriverRun lifecycle(const std::string& action, const std::string& confirmation = "",
                      const std::string& executable = kDriver) {
    return driver("run_lifecycle_action", request({{"actionId", action}, {"confirmation", confirmation}}), executable);
  }
  // Wraps the fields as the commands expect them: {"actionId":"x"} becomes
  // {"request":{"actionId":"x"}}. A duplicate key cannot be expressed this way, so the one case
  // that needs it spells its JSON out as text.
  static std::string request(const Json& fields) { return Json{{"request", fields}}.dump(); }

  // Runs the whole setup against the fake service. A test that later expects the user's config
  // back must call write_user_config() first, because the restore returns the file to what it was
  // before the setup.
  void set_up_codex() {
    DriverRun run = driver(
        "start_setup", Json{{"options", {{"gateway", service_.origin()}, {"model", kModel}, {"key", kKey}}}}.dump());
    ASSERT_TRUE(run.ok()) << run.last.dump() << run.err;
    ASSERT_EQ(run.value()["success"], true) << run.value().dump(2);
  }

  // The user's config.toml, owner-only as people keep a file with a token in it.
  void write_user_config() {
    write_file(codex_config(), kUserConfig);
    fs::permissions(codex_config(), fs::perms::owner_read | fs::perms::owner_write);
  }

  // What a status collected now says, as a repair snapshot sees it.
  Json status_snapshot(const std::string& theme) {
    DriverRun status = driver("get_system_status");
    EXPECT_TRUE(status.ok()) << status.last.dump();
    const Json& s = status.value();
    // The key order matters: ordered_json keeps objects as ordered lists and compares them in that
    // order, so these keys must follow the order in the repair's `after`. The theme comes from the
    // caller because it is not read from the status here.
    return Json{{"overall", s["overall"]},
                {"appState", s["app"]["state"]},
                {"routerState", s["router"]["state"]},
                {"configState", s["config"]["state"]},
                {"appearanceState", theme}};
  }

  // The lines the recording xdg-open was started with, once it has run.
  std::vector<std::string> xdg_open_arguments() {
    const fs::path record = root_ / "bin" / "xdg-open.args";
    // The opener may still be running when the driver has ended, so the record is polled for every
    // 50 ms, up to two minutes. Its mere existence is enough to go on: the script writes to a
    // temporary name and renames it, so a half-written record is never seen under this one.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !fs::exists(record) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::istringstream in(read_file(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removed so that the next call waits for a new start of xdg-open. If it stayed, a second
    // hand-off in the same test would be checked against the first one's folder.
    fs::remove(record);
    return lines;
  }

  // Lives as long as the fixture, so its record of requests adds up over all driver runs of a
  // test. Tests therefore compare with a count taken earlier and not with a fixed number.
  FakeModelService service_;
  fs::path root_, home_;
};

// Goes through one repair from start to end: a verified setup needs nothing, removing the
// verification time drops routerState to models_verified, the plan then offers revalidate_router,
// and running it brings responses_verified back and leaves nothing to offer.
TEST_F(RepairLifecycle, RevalidationRepairsAMissingVerification) {
  write_user_config();
  // An ASSERT inside a helper only returns from that helper. Without this wrapper the test would
  // go on with a setup that had failed.
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  DriverRun fine = plan();
  ASSERT_TRUE(fine.ok()) << fine.last.dump();
  // The plan carries the status read it was made from, for the page to list beside it.
  Json answered = fine.value();
  ASSERT_TRUE(answered.contains("status")) << answered.dump();
  EXPECT_EQ(answered["status"]["overall"], "ready");
  // The status is taken out because the rest is compared as exact text, which also fixes the key
  // order and that errorCode and action are present as null.
  answered.erase("status");
  EXPECT_EQ(answered.dump(),
            R"({"schemaVersion":1,"state":"not_needed","title":"当前无需修复",)"
            R"("detail":"Codex 应用、模型服务和 Codex 设置都已通过检查。","errorCode":null,"action":null})");

  // The verification time removed by hand.
  Json state = Json::parse(read_file(runtime() / "config.json"));
  // Guards the edit below: erasing a key that was never there does nothing, and the test would
  // then go on with an intact state.
  ASSERT_TRUE(state.contains("responsesVerifiedAt"));
  state.erase("responsesVerifiedAt");
  write_file(runtime() / "config.json", state.dump(2) + "\n");

  // The blanks around the code are deliberate: the plan must answer with ROUTER_TIMEOUT without
  // them. Action ids of a repair get no such leniency, as the loop below shows.
  DriverRun offered = plan(" ROUTER_TIMEOUT\t");
  ASSERT_TRUE(offered.ok()) << offered.last.dump();
  EXPECT_EQ(offered.value()["state"], "action_available");
  EXPECT_EQ(offered.value()["errorCode"], "ROUTER_TIMEOUT");
  EXPECT_EQ(offered.value()["action"]["id"], "revalidate_router");

  // Stale and blank-padded ids are refused; nothing runs and nothing is logged.
  const std::size_t probes = service_.requests_to(FakeModelService::kResponsesPath).size();
  // The first id is a real action, only not the one offered now; the other two differ from the
  // offered one by a single blank. All three must be refused alike, so the id is matched whole.
  for (const char* stale : {"restore_configuration", "revalidate_router ", " revalidate_router"}) {
    SCOPED_TRACE(stale);
    DriverRun refused = repair(stale);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), "REPAIR_PLAN_STALE") << refused.last.dump();
    EXPECT_EQ(refused.error()["stage"], "repair_execute");
    EXPECT_TRUE(refused.events.empty());
  }
  // An unchanged count shows that the refusals came before any request to the model was sent.
  EXPECT_EQ(service_.requests_to(FakeModelService::kResponsesPath).size(), probes);

  // No error code is given: the missing verification time is enough for the plan to offer this
  // action.
  DriverRun repaired = repair("revalidate_router");
  ASSERT_TRUE(repaired.ok()) << repaired.last.dump();
  const Json& result = repaired.value();
  EXPECT_EQ(result["actionId"], "revalidate_router");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(result["summary"], std::string("模型服务已重新验证，模型 ") + kModel + " 可用，协议为 sse");
  EXPECT_EQ(result["before"]["routerState"], "models_verified");
  EXPECT_EQ(result["before"]["overall"], "action_required");
  // Compared with a status collected by a new process, so the result must describe what is now
  // stored and not just what the repair meant to achieve.
  EXPECT_EQ(result["after"], status_snapshot("official"));
  EXPECT_EQ(result["after"]["routerState"], "responses_verified");
  EXPECT_EQ(repaired.log_lines(), (std::vector<std::string>{"[REPAIR] Starting revalidate_router\n",
                                                            "[REPAIR] Completed revalidate_router changed=true\n"}));
  // The two log lines are all the events there are; an event of another kind would raise the
  // count.
  EXPECT_EQ(repaired.events.size(), 2u);

  // One streamed request with the saved model and key.
  auto requests = service_.requests_to(FakeModelService::kResponsesPath);
  // Covers everything since `probes` was taken: three refusals, the repair and the status read.
  // Only the repair may have sent a request, and only one. The assertion also makes back() valid
  // below.
  ASSERT_EQ(requests.size(), probes + 1);
  Json body = Json::parse(requests.back().body);
  EXPECT_EQ(body["model"], kModel);
  EXPECT_EQ(body["stream"], true);
  // The repair request carried neither key nor model, so the driver must have found both in what
  // the setup saved.
  EXPECT_EQ(requests.back().header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_TRUE(Json::parse(read_file(runtime() / "config.json")).contains("responsesVerifiedAt"));

  // The same id that just worked now gets a different refusal from the stale ones above:
  // REPAIR_PLAN_STALE means that the plan offers another action, REPAIR_NOT_AVAILABLE that it
  // offers none.
  DriverRun nothing = repair("revalidate_router");
  EXPECT_EQ(nothing.code(), "REPAIR_NOT_AVAILABLE") << nothing.last.dump();
  EXPECT_TRUE(nothing.events.empty());
}

TEST_F(RepairLifecycle, RevalidationAgainstADeadServiceLogsOnlyTheStart) {
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  // Replaces the reply registered in SetUp, and only after the setup, which has to succeed for
  // there to be something to verify again.
  service_.on("GET", FakeModelService::kModelsPath, FakeReply::json(R"({"error":{"message":"down"}})", 503));
  DriverRun offered = plan();
  ASSERT_EQ(offered.value()["action"]["id"], "revalidate_router") << offered.last.dump();
  DriverRun failed = repair("revalidate_router");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()["stage"], "repair_execute");
  // A failed repair is recognisable in the log by the missing "Completed" line, so no such line
  // may appear here.
  EXPECT_EQ(failed.log_lines(), std::vector<std::string>{"[REPAIR] Starting revalidate_router\n"});
}

TEST_F(RepairLifecycle, BrokenThemeSessionGoesBackToTheOfficialLook) {
  // Planted without any setup before it, so the action offered below comes from this file and the
  // error code. The odd port and time are there to show later which fields the repair rewrites.
  write_file(
      runtime() / "appearance.json",
      "{\n  \"version\": \"0.9.16\",\n  \"selectedTheme\": \"focus\",\n  \"port\": 1,\n  \"appliedAt\": \"1\"\n}\n");
  DriverRun offered = plan("APPEARANCE_APPLY_FAILED");
  ASSERT_TRUE(offered.ok()) << offered.last.dump();
  EXPECT_EQ(offered.value()["action"]["id"], "clear_appearance_session");
  EXPECT_EQ(offered.value()["action"]["requiresConfirmation"], true);

  DriverRun repaired = repair("clear_appearance_session", "APPEARANCE_APPLY_FAILED");
  ASSERT_TRUE(repaired.ok()) << repaired.last.dump();
  EXPECT_EQ(repaired.value()["summary"], "已清除失效主题会话，后续将使用 Codex 官方外观");
  EXPECT_EQ(repaired.value()["before"]["appearanceState"], "focus");
  EXPECT_EQ(repaired.value()["after"]["appearanceState"], "official");
  EXPECT_EQ(repaired.value()["changed"], true);
  // The file is rewritten and not deleted: theme, port and time are replaced while the version
  // stays. The time is only checked to differ from the planted "1", as its new value depends on
  // the clock.
  Json stored = Json::parse(read_file(runtime() / "appearance.json"));
  EXPECT_EQ(stored["selectedTheme"], "official");
  EXPECT_EQ(stored["port"], 9335);
  EXPECT_EQ(stored["version"], "0.9.16");
  EXPECT_NE(stored["appliedAt"], "1");

  // The official look asks for nothing more.
  DriverRun after = plan("APPEARANCE_APPLY_FAILED");
  EXPECT_EQ(after.value()["action"], nullptr) << after.last.dump();
}

// The restore is expected to bring back the whole file from before the setup, not to put the
// missing line back. That is why the final comparison is with kUserConfig and not with the text
// the setup had written.
TEST_F(RepairLifecycle, HandEditedConfigIsRestoredByteForByte) {
  write_user_config();
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  // The `model` line taken out (another model in it would be the user's choice over working settings).
  std::string edited = read_file(codex_config());
  // The full line with its value is searched for, here model = "gpt-e2e". The profile in the
  // user's file has a `model` line too, but with "o3", so it cannot be hit by mistake.
  const std::string line = std::string("model = \"") + kModel + "\"\n";
  const auto at = edited.find(line);
  ASSERT_NE(at, std::string::npos) << edited;
  edited.erase(at, line.size());
  write_file(codex_config(), edited);

  DriverRun offered = plan("CONFIG_VERIFY_FAILED");
  ASSERT_EQ(offered.value()["action"]["id"], "restore_configuration") << offered.last.dump();
  DriverRun stale = repair("revalidate_router", "CONFIG_VERIFY_FAILED");
  EXPECT_EQ(stale.code(), "REPAIR_PLAN_STALE") << stale.last.dump();
  // Without the code nothing is safe: the config no longer matches, so the service is not checked.
  EXPECT_EQ(repair("restore_configuration").code(), "REPAIR_NOT_AVAILABLE");

  DriverRun repaired = repair("restore_configuration", "CONFIG_VERIFY_FAILED");
  ASSERT_TRUE(repaired.ok()) << repaired.last.dump();
  EXPECT_EQ(repaired.value()["summary"], "已恢复最近一次的完整设置；重新打开 Codex 后生效");
  EXPECT_EQ(repaired.value()["changed"], true);
  EXPECT_EQ(repaired.value()["before"]["configState"], "missing");
  // Byte equality also covers what a rewrite through a TOML parser would lose: comments, the
  // quoted key, the single-quoted value and the multi-line string.
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
  EXPECT_EQ(repaired.value()["after"], status_snapshot("official"));
}

// Two situations in one test: an app the program does not accept, where a repair can only look
// again, and an interrupted change whose rollback fails, where no repair may be offered at all.
TEST_F(RepairLifecycle, DamagedBundleAndFailedRollback) {
  ASSERT_NO_FATAL_FAILURE(make_app({"--team", "WRONGTEAM0"}));
  // The code points at the model service, yet the app's state takes precedence and the plan offers
  // to recheck the app.
  DriverRun offered = plan("ROUTER_TIMEOUT");
  ASSERT_EQ(offered.value()["action"]["id"], "recheck_official_app") << offered.last.dump();
  DriverRun rechecked = repair("recheck_official_app");
  ASSERT_TRUE(rechecked.ok()) << rechecked.last.dump();
  const std::string summary = rechecked.value()["summary"];
  EXPECT_TRUE(summary.starts_with("已重新检测官方应用，当前仍需处理：")) << summary;
  // The prefix announces what still needs attention, so something has to follow it; the prefix
  // alone would pass the check above.
  EXPECT_GT(summary.size(), std::string("已重新检测官方应用，当前仍需处理：").size());
  // The recheck counts as carried out although the app is still in need of repair: it looks,
  // reports and changes nothing.
  EXPECT_EQ(rechecked.value()["changed"], false);
  EXPECT_EQ(rechecked.value()["after"]["appState"], "needs_repair");

  // A transaction left open whose snapshot no longer matches its digest: the recovery fails.
  ASSERT_NO_FATAL_FAILURE(make_app({}));
  write_user_config();
  {
    // The transaction is made in this process, and resolve_paths has to lead to the test's HOME
    // here too. The driver runs get theirs from environment() instead.
    setenv("HOME", home_.c_str(), 1);
    unsetenv("USERPROFILE");
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    // The order imitates a writer that stopped midway: begin while the file still holds the user's
    // text, mark the transaction as writing, then change the file. No commit follows, so the next
    // driver run finds the transaction open.
    auto tx =
        transaction::ConfigTransaction::begin(paths->runtime, "left-open", "configure_codex", "2024-05-01T10:00:00Z",
                                              "0.9.16", setup::managed_configuration_files(*paths));
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(tx->mark_writing().ok());
    ASSERT_TRUE(transaction::managed_write(codex_config(), "model = \"half-written\"\n").ok());
    write_file(tx->manifest_path.parent_path() / "codex-config.bak", "tampered\n");
  }
  DriverRun blocked = plan("CONFIG_VERIFY_FAILED");
  // A failed recovery does not make the command fail. The plan still answers, with manual_required
  // and no action, and the repair below is refused to match.
  ASSERT_TRUE(blocked.ok()) << blocked.last.dump();
  EXPECT_EQ(blocked.value()["title"], "自动恢复未完成");
  EXPECT_EQ(blocked.value()["state"], "manual_required");
  EXPECT_EQ(blocked.value()["action"], nullptr);
  EXPECT_EQ(read_file(codex_config()), "model = \"half-written\"\n") << "nothing overwritten";
  EXPECT_EQ(repair("restore_configuration", "CONFIG_VERIFY_FAILED").code(), "REPAIR_NOT_AVAILABLE");
}

TEST_F(RepairLifecycle, LifecycleRefusalsChangeNothing) {
  write_user_config();
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  // Taken after the setup, so it includes the managed config and the runtime data. The comparison
  // at the end covers all refusals together.
  const auto before = tree_of(home_);
  struct Case {
    std::string arguments;
    const char* code;  // empty: the shell's own refusal, a text
  };
  // Most cases are one step away from a valid request: an id in the wrong case, one of 65
  // characters, a confirmation in lower case. The restore wants a word of its own, not its id in
  // capitals. A well-formed unknown id is stopped at the confirmation. The fully correct deletion
  // is refused because the setup's config is still in place. The last two, without an id and with
  // the id given twice, get a plain text as error.
  const Case cases[] = {
      {request({{"actionId", "Delete_Assistant_Data"}, {"confirmation", "DELETE_ASSISTANT_DATA"}}),
       "LIFECYCLE_ACTION_INVALID"},
      {request({{"actionId", std::string(65, 'a')}}), "LIFECYCLE_ACTION_INVALID"},
      {request({{"actionId", "delete_assistant_data"}, {"confirmation", "delete_assistant_data"}}),
       "LIFECYCLE_CONFIRMATION_REQUIRED"},
      {request({{"actionId", "restore_pre_assistant_config"}, {"confirmation", "RESTORE_PRE_ASSISTANT_CONFIG"}}),
       "LIFECYCLE_CONFIRMATION_REQUIRED"},
      {request({{"actionId", "remove_everything"}, {"confirmation", "REMOVE_EVERYTHING"}}),
       "LIFECYCLE_CONFIRMATION_REQUIRED"},
      {request({{"actionId", "delete_assistant_data"}, {"confirmation", "DELETE_ASSISTANT_DATA"}}),
       "LIFECYCLE_DATA_IN_USE"},
      {request({{"actionId", "uninstall_assistant"}, {"confirmation", "UNINSTALL_ASSISTANT"}}),
       "ASSISTANT_UNINSTALLER_MISSING"},
      {request({{"confirmation", "DELETE_ASSISTANT_DATA"}}), ""},
      {R"({"request":{"actionId":"delete_assistant_data","actionId":"restore_pre_assistant_config"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    DriverRun refused = driver("run_lifecycle_action", c.arguments);
    EXPECT_FALSE(refused.ok());
    // An empty code selects the text form of the error; such an error has no "stage" to look up.
    if (*c.code) {
      EXPECT_EQ(refused.code(), c.code) << refused.last.dump();
      EXPECT_EQ(refused.error()["stage"], "lifecycle_action");
    } else {
      EXPECT_TRUE(refused.error().is_string()) << refused.last.dump();
    }
  }
  DriverRun handoff = driver("complete_assistant_uninstall_handoff");
  EXPECT_EQ(handoff.code(), "UNSUPPORTED_PLATFORM") << handoff.last.dump();
  EXPECT_EQ(handoff.error()["stage"], "lifecycle_action");
  EXPECT_EQ(tree_of(home_), before);
}

// The order is forced by the program: while the managed config is present the status reports
// dataRemovalBlocked, so the restore has to come before the deletion.
TEST_F(RepairLifecycle, RestoreThenDeleteTakeTheFootprintApart) {
  write_user_config();
  ASSERT_NO_FATAL_FAILURE(set_up_codex());
  DriverRun status = driver("get_lifecycle_status");
  ASSERT_TRUE(status.ok()) << status.last.dump();
  EXPECT_EQ(status.value().dump(),
            R"({"schemaVersion":1,"assistantUninstallMode":"unavailable","assistantUninstallAvailable":false,)"
            R"("managedConfigPresent":true,"assistantDataPresent":true,"officialAppInstalled":true,)"
            R"("officialAppTrusted":true,"dataRemovalBlocked":true,"defaultPreservesConfig":true,)"
            R"("defaultPreservesData":true,"defaultPreservesOfficialApp":true})");

  // The id is padded on purpose and comes back without the blanks. Lifecycle ids are trimmed,
  // unlike the ids of repair actions.
  DriverRun restored = lifecycle(" restore_pre_assistant_config ", "RESTORE_MANAGED_CONFIGURATION");
  ASSERT_TRUE(restored.ok()) << restored.last.dump();
  EXPECT_EQ(restored.value().dump(),
            R"({"schemaVersion":1,"actionId":"restore_pre_assistant_config","status":"completed","changed":true,)"
            R"("appExitRequested":false,"summary":"已移除助手管理的 Codex 设置，其他设置保持不变",)"
            R"("before":{"managedConfigPresent":true,"assistantDataPresent":true,"officialAppInstalled":true},)"
            R"("after":{"managedConfigPresent":false,"assistantDataPresent":true,"officialAppInstalled":true}})");
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
  Json last = Json::parse(read_file(runtime() / "transaction.last.json"));
  EXPECT_EQ(last["operation"], "lifecycle_restore_config");
  EXPECT_EQ(last["status"], "committed");

  // Repeating a finished action is no error: it answers ok with not_needed, and the same holds for
  // the second deletion at the end.
  DriverRun again = lifecycle("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION");
  ASSERT_TRUE(again.ok()) << again.last.dump();
  EXPECT_EQ(again.value()["status"], "not_needed");
  EXPECT_EQ(again.value()["summary"], "当前没有助手管理的 Codex 设置");

  // Beside the data root: the Keychain stand-in and the update receipt. Inside it: links out.
  const fs::path keychain = xdg_data() / "tessaly-keychain" / "item";
  const fs::path receipt = xdg_data() / "cn.velmora.tessaly" / "updates" / "update-state.json";
  write_file(keychain, "secret item");
  write_file(receipt, "{}\n");
  write_file(root_ / "photos" / "cat.txt", "meow");
  fs::create_directory_symlink(root_ / "photos", runtime() / "themes-link");
  fs::create_symlink(codex_config(), data_root() / "config-link");

  DriverRun deleted = lifecycle("delete_assistant_data", "DELETE_ASSISTANT_DATA");
  ASSERT_TRUE(deleted.ok()) << deleted.last.dump();
  EXPECT_EQ(deleted.value()["status"], "completed");
  EXPECT_EQ(deleted.value()["summary"], "已删除助手运行数据、备份、主题和保存的密钥");
  EXPECT_EQ(deleted.value()["before"]["assistantDataPresent"], true);
  EXPECT_EQ(deleted.value()["after"]["assistantDataPresent"], false);
  // symlink_status does not follow links, so even a dangling link left in place of the folder
  // would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_root())));
  // This file and the config below are what the two planted links lead to. The links must go with
  // the data root, their targets must stay.
  EXPECT_EQ(read_file(root_ / "photos" / "cat.txt"), "meow");
  EXPECT_EQ(read_file(codex_config()), kUserConfig);
  EXPECT_EQ(read_file(keychain), "secret item");
  EXPECT_EQ(read_file(receipt), "{}\n");
  EXPECT_TRUE(fs::exists(home_ / "Applications" / "ChatGPT.app"));

  DriverRun none = lifecycle("delete_assistant_data", "DELETE_ASSISTANT_DATA");
  ASSERT_TRUE(none.ok()) << none.last.dump();
  EXPECT_EQ(none.value()["status"], "not_needed");
  EXPECT_EQ(none.value()["summary"], "当前没有助手运行数据");
}

// A chain of `depth` folders named "d" below `top`, made one level at a time (its paths are far
// longer than PATH_MAX). False when it cannot be made.
bool make_deep_tree(const fs::path& top, int depth) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    if (::mkdirat(fd, "d", 0700) != 0) break;
    // The child is opened while its parent is still open, since the name is resolved against the
    // parent's descriptor. At most two descriptors are open at a time, so the depth does not run
    // into the limit on open files.
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A bind mount inside the data root (in a mount namespace of the driver's own, made by
// unshare -m): the deletion is refused before anything is removed, and nothing behind it goes.
TEST_F(RepairLifecycle, DeleteNeverEntersAMountInsideTheDataRoot) {
  // Creating a mount namespace needs rights that many environments do not grant. This trial run
  // tells that case from a real failure and skips the test.
  ChildResult probe =
      run_child({"/usr/bin/unshare", "-m", "/bin/true"}, environment(), home_, std::chrono::seconds(60));
  if (probe.exit_code != 0) GTEST_SKIP() << "unshare -m is refused here: " << probe.err;
  write_file(runtime() / "config.json", "{}\n");
  // The name sorts before "themes", so a deletion that went through the folders by name and
  // noticed the mount only on reaching it would already have removed this file.
  write_file(runtime() / "a-first" / "notes.txt", "x");
  // This folder and the data root lie in the same temporary folder, so a bind mount between them
  // shows the same device number on both sides. Comparing st_dev alone would not reveal it.
  write_file(root_ / "behind" / "precious.txt", "keep me");
  write_file(root_ / "behind" / "deeper" / "more.txt", "and me");
  const fs::path mount_point = runtime() / "themes" / "mounted";
  fs::create_directories(mount_point);

  // The mounts are made private first, so the bind mount does not spread to the host. `exec` then
  // puts the driver in the shell's place, so its exit code is the one seen. Paths and JSON are
  // passed as $1 to $4, with "sh" as $0, and need no quoting inside the script. The mount
  // disappears with the namespace when the driver ends, so the checks and TearDown see an ordinary
  // empty folder.
  ChildResult child =
      run_child({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                 "mount --make-rprivate / && mount --bind \"$1\" \"$2\" && exec \"$3\" run_lifecycle_action \"$4\"",
                 "sh", (root_ / "behind").string(), mount_point.string(), kDriver,
                 request({{"actionId", "delete_assistant_data"}, {"confirmation", "DELETE_ASSISTANT_DATA"}})},
                environment(), home_, std::chrono::seconds(120));
  DriverRun deleted = parse_run(child, "run_lifecycle_action");
  ASSERT_FALSE(deleted.ok()) << deleted.last.dump() << child.err;
  EXPECT_EQ(deleted.code(), "LIFECYCLE_ACTION_FAILED") << deleted.last.dump();
  EXPECT_EQ(deleted.error()["technical"]["detail"],
            "删除助手数据目录失败: runtime/themes/mounted 位于另一个文件系统（挂载点），已停止删除: Invalid "
            "cross-device link "
            "(os error 18)");
  EXPECT_EQ(read_file(root_ / "behind" / "precious.txt"), "keep me");
  EXPECT_EQ(read_file(root_ / "behind" / "deeper" / "more.txt"), "and me");
  // These two lie in the data root but outside the mount. Their survival shows that the refusal
  // came before the first removal and not halfway through.
  EXPECT_EQ(read_file(runtime() / "config.json"), "{}\n");
  EXPECT_EQ(read_file(runtime() / "a-first" / "notes.txt"), "x");
}

// A 10,000-deep tree in the data root goes with the rest, in memory that does not grow with depth
// times path length (peak RSS of the driver, measured by its parent).
TEST_F(RepairLifecycle, DeleteRemovesAVeryDeepTreeInBoundedMemory) {
  write_file(runtime() / "config.json", "{}\n");
  // At two characters a level, the deepest path is about 20,000 characters long, against a
  // PATH_MAX of 4,096 on Linux. A deletion that builds full paths cannot reach the bottom.
  ASSERT_TRUE(make_deep_tree(runtime() / "themes" / "deep", 10000));
  // Python only starts the driver, waits for it, and adds one line to stderr with the peak memory
  // of its finished child, which Linux reports in KiB. Standard output and the exit code pass
  // through, so parse_run works as usual.
  ChildResult child =
      run_child({"/usr/bin/python3", "-c",
                 "import resource, subprocess, sys\n"
                 "code = subprocess.run(sys.argv[1:]).returncode\n"
                 "sys.stderr.write('peak-kib %d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                 "sys.exit(code)\n",
                 kDriver, "run_lifecycle_action",
                 request({{"actionId", "delete_assistant_data"}, {"confirmation", "DELETE_ASSISTANT_DATA"}})},
                environment(), home_, std::chrono::seconds(280));
  DriverRun deleted = parse_run(child, "run_lifecycle_action");
  // Noted before the clean-up below, which would otherwise make the answer true in every case. The
  // clean-up comes before the assertions because a failed assertion leaves the test, and TearDown
  // keeps the folder of a failed test.
  const bool gone = !fs::exists(fs::symlink_status(data_root()));
  if (!gone) run_child({"/bin/rm", "-rf", data_root().string()}, environment(), home_, std::chrono::seconds(120));
  ASSERT_TRUE(deleted.ok()) << deleted.last.dump() << child.err;
  EXPECT_EQ(deleted.value()["status"], "completed");
  EXPECT_TRUE(gone);
  // The last match is taken because Python writes its line after the driver has ended. "peak-kib "
  // has nine characters, so from "peak-kib 20480" the number 20480 is read; stol stops at the
  // line's end.
  const std::size_t at = child.err.rfind("peak-kib ");
  ASSERT_NE(at, std::string::npos) << child.err;
  const long peak_kib = std::stol(child.err.substr(at + 9));
  // The limit is 262,144 KiB, that is 256 MiB.
  EXPECT_LT(peak_kib, 256 * 1024) << "peak RSS of the deletion: " << peak_kib << " KiB";
}

TEST_F(RepairLifecycle, HandOffsShowTheirFolders) {
  DriverRun official = lifecycle("open_official_app_management");
  ASSERT_TRUE(official.ok()) << official.last.dump();
  EXPECT_EQ(official.value()["status"], "handoff_started");
  EXPECT_EQ(official.value()["summary"], "已打开系统应用管理；Codex 的卸载由操作系统单独确认");
  // What gets opened is the folder that holds the app, not the app itself.
  EXPECT_EQ(xdg_open_arguments(), std::vector<std::string>{(home_ / "Applications").string()});

  // A copy of the program inside an application bundle.
  const fs::path bundled = root_ / "Apps" / "Tessaly.app" / "Contents" / "MacOS" / "tessaly-driver";
  fs::create_directories(bundled.parent_path());
  // The copy takes the file's mode bits along, so it can be run as it is.
  fs::copy_file(kDriver, bundled);
  DriverRun status = driver("get_lifecycle_status", "{}", bundled.string());
  ASSERT_TRUE(status.ok()) << status.last.dump() << status.err;
  // The location of the running program decides: the same driver outside a bundle reports
  // "unavailable" in the test above.
  EXPECT_EQ(status.value()["assistantUninstallMode"], "finder");
  EXPECT_EQ(status.value()["assistantUninstallAvailable"], true);

  const auto before = tree_of(root_ / "Apps");
  // The confirmation ends in a blank and is refused. Ids are trimmed, but the word that confirms
  // an action has to match exactly.
  DriverRun refused = lifecycle("uninstall_assistant", "UNINSTALL_ASSISTANT ", bundled.string());
  EXPECT_EQ(refused.code(), "LIFECYCLE_CONFIRMATION_REQUIRED") << refused.last.dump();
  DriverRun handed = lifecycle("uninstall_assistant", "UNINSTALL_ASSISTANT", bundled.string());
  ASSERT_TRUE(handed.ok()) << handed.last.dump();
  EXPECT_EQ(handed.value()["status"], "handoff_started");
  // Opening the folder is all the program does here, so nothing counts as changed and it does not
  // ask to exit. The comparison of the tree below confirms that the bundle is left as it was.
  EXPECT_EQ(handed.value()["changed"], false);
  EXPECT_EQ(handed.value()["appExitRequested"], false);
  // What happened here: the file manager opened the folder, and the bundle's folder is what goes.
  EXPECT_EQ(
      handed.value()["summary"],
      "已在文件管理器中打开 Tessaly.app 所在的文件夹；退出 Tessaly 后删除 Tessaly.app 文件夹即可卸载，不会删除 Codex "
      "应用或设置");
  // The folder is found by going up from the program: MacOS, Contents, Tessaly.app, then Apps,
  // which holds the bundle.
  EXPECT_EQ(xdg_open_arguments(), std::vector<std::string>{(root_ / "Apps").string()});
  EXPECT_EQ(tree_of(root_ / "Apps"), before);

  // Without the official app there is nothing to show.
  fs::remove_all(home_ / "Applications" / "ChatGPT.app");
  // The error is about the missing app and not about the meaningless confirmation, so this action
  // does not insist on a confirming word.
  DriverRun missing = lifecycle("open_official_app_management", "whatever");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()["technical"]["detail"], "当前未检测到 Codex");
}

}  // namespace
}  // namespace tessaly::e2e
