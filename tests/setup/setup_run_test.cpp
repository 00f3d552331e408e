/*
 * Runs the setup stages end to end, through run_setup and through the start_setup command, against
 * a temporary home directory and a loopback model service. A run is judged from three sides that
 * must agree: the events it emitted, the end record it returned, and the files it left on disk.
 * The fixture supplies the paths, the service and a sink; a test then installs the app, changes a
 * service answer, a stage table entry or a file-system hook, and starts the run. Hooks must be in
 * place during the run and gone before the files are inspected.
 */
#include "setup/setup_run.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_bindings.hpp"
#include "app/command_registry.hpp"
#include "app/command_surface.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/recent_log.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"
#include "fakes/test_home.hpp"
#include "official_app/official_app.hpp"
#include "platform/process_launcher.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/setup_options.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::mode_of;
using fakes::read_file;
using fakes::RecordedRequest;
using files::FsOp;

// Every event as it arrived.
class RecordingSink final : public core::EventSink {
 public:
  // Takes the lock because a command's run may emit while the test thread goes on. The views are
  // copied into strings, since the caller's text need not outlive the call.
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  // Hands out a copy made under the lock, so tokens() and payloads() can parse at leisure without
  // holding the mutex, and an emit in the meantime does not disturb their loops.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "stage:status" for stage records, the line without its line feed for progress lines,
  // "finished:code" for the end record.
  std::vector<std::string> tokens() const {
    // Flattens the three event kinds into one list in arrival order, so a test can check how stage
    // records and log lines interleave. A stage record becomes "preflight:running", a log payload
    // is a JSON string, and an end record with code 1 becomes "finished:1".
    std::vector<std::string> out;
    for (const auto& [event, payload] : events()) {
      Json j = Json::parse(payload);
      if (event == "installer-stage") {
        out.push_back(j["stage"].get<std::string>() + ":" + j["status"].get<std::string>());
      } else if (event == "installer-log") {
        std::string line = j.get<std::string>();
        EXPECT_TRUE(line.ends_with("\n")) << line;
        // The check above is non-fatal, so the condition is tested again: a line without a line
        // feed is kept whole, and an empty one is not popped, which would be undefined.
        if (line.ends_with("\n")) line.pop_back();
        out.push_back(line);
      } else if (event == "installer-finished") {
        out.push_back("finished:" + j["code"].dump());
      } else {
        // An unknown event becomes a token of its own, so it breaks the expected sequence instead
        // of passing unnoticed.
        out.push_back("unexpected event " + event);
      }
    }
    return out;
  }
  // Returns the parsed payloads of one event name in arrival order. Callers take back() for the
  // latest, which needs at least one such event to have been emitted.
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [event, payload] : events())
      if (event == name) out.push_back(Json::parse(payload));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// An expected token ending in "*" matches every token that begins with the text before it.
void expect_sequence(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // The whole actual sequence is attached to each failure message, because one missing line shifts
  // the rest and a single index would say little.
  std::ostringstream all;
  for (const auto& t : actual) all << "  " << t << "\n";
  // Different lengths end the comparison here, which also keeps actual[i] in range below. The
  // fatal assertion leaves this helper only; the calling test carries on with its other checks.
  ASSERT_EQ(actual.size(), expected.size()) << all.str();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& want = expected[i];
    // For example "[OK] Codex config: *" loses its star and is compared as a prefix. This serves
    // lines whose tail depends on the machine, such as a path or a system error text.
    if (want.ends_with("*"))
      EXPECT_TRUE(actual[i].starts_with(want.substr(0, want.size() - 1))) << i << ": " << actual[i] << "\n"
                                                                          << all.str();
    else
      EXPECT_EQ(actual[i], want) << i << "\n" << all.str();
  }
}

// Creates missing parents and replaces earlier content. The unnamed stream closes at the end of
// its statement, so the bytes are written before the mode is set; setting it explicitly keeps the
// result independent of the umask.
void write_file(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, mode);
}

// Fails the `occurrence`-th file-system call `op` on a file named `name` with EIO.
std::unique_ptr<files::ScopedFaultHook> fail_nth(FsOp op, std::string name, int occurrence) {
  // The count lives behind a shared pointer because the hook captures by value: copies of the
  // lambda then go on counting together, and its const call operator can still increment.
  auto seen = std::make_shared<std::atomic<int>>(0);
  return std::make_unique<files::ScopedFaultHook>([=](FsOp at, const fs::path& path) {
    if (at != op || path.filename() != name) return 0;
    // Counts matching calls only, from 1. With occurrence 1 the first match gets EIO and the
    // second goes through, so a rollback that touches the same file afterwards can still succeed.
    return ++*seen == occurrence ? EIO : 0;
  });
}

// Lets the first `occurrence - 1` calls `op` on a file named `name` through and fails every later one.
std::unique_ptr<files::ScopedFaultHook> fail_from(FsOp op, std::string name, int occurrence) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  return std::make_unique<files::ScopedFaultHook>([=](FsOp at, const fs::path& path) {
    if (at != op || path.filename() != name) return 0;
    // Differs from fail_nth in that the fault stays: with occurrence 2 the first match passes, and
    // the second, third and later ones get EIO, so trying again does not help.
    return ++*seen >= occurrence ? EIO : 0;
  });
}

// Fails every call `op` on a file named `name`.
std::unique_ptr<files::ScopedFaultHook> fail_every(FsOp op, std::string name) {
  return std::make_unique<files::ScopedFaultHook>(
      [=](FsOp at, const fs::path& path) { return at == op && path.filename() == name ? EIO : 0; });
}

// A temporary HOME with a trusted stand-in official app, and a loopback model service listing
// "gpt-other" and "gpt-test".
class SetupRunTest : public ::testing::Test {
 public:
  // This accessor and the next are public because the arrange functions of the failure cases are
  // plain lambdas outside the fixture and reach the paths through a reference to it.
  fs::path runtime() const { return paths_.runtime; }
  fs::path codex_config() const { return paths_.codex_config; }

 protected:
  void SetUp() override {
    // The temporary home has to exist before resolve_paths() runs below, so that the resolved
    // paths lie inside it and not in the home of whoever runs the tests.
    test_home_.emplace("tessaly-setuprun");
    root_ = test_home_->root();
    home_ = test_home_->home();
    // Sets the model list only. The answer to the responses probe is the fake service's own, which
    // success_blocks() relies on for "sse" and "req_fake". A test that calls on() again for this
    // path changes the answer for its run.
    service_.on("GET", FakeModelService::kModelsPath,
                FakeReply::json(FakeModelService::models_body({"gpt-test", "gpt-other"})));
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    paths_ = paths.value();
  }
  void TearDown() override { test_home_.reset(); }

  // Builds the app by running the repository's script, so it must be called after SetUp has set
  // home_. Version 1.0.0 reappears in the expected preflight line and in the skipped stage's
  // details. The path is returned even when the script fails, with the failure recorded.
  fs::path make_app() {
    std::vector<std::string> argv{std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh", "--dir",
                                  (home_ / "Applications").string(), "--version", "1.0.0"};
    platform::RunOutcome run = platform::run_and_wait("/bin/sh", argv);
    EXPECT_EQ(run.exit_code, 0) << run.error;
    return home_ / "Applications/ChatGPT.app";
  }

  // Sends the typed values through resolve_options, so run_setup receives them resolved. A
  // function that returns a value cannot use a fatal assertion; a refusal is therefore recorded
  // and default options are returned.
  SetupOptions options(std::string model = "gpt-test", std::string key = "sk-test") {
    SetupOptions typed;
    typed.gateway = service_.origin();
    typed.model = std::move(model);
    typed.key = std::move(key);
    auto resolved = resolve_options(typed);
    EXPECT_TRUE(resolved.ok());
    return resolved.value_or(SetupOptions{});
  }

  // The order matters: the fault test seeds these files by index, with 0 for config.toml, 1 for
  // the state, 2 for the model catalog and 3 for the key.
  std::vector<fs::path> managed_paths() const {
    return {codex_config(), runtime() / "config.json", runtime() / "models.json", runtime() / "router-key.secret"};
  }

  // What the page sees of a successful run, stage by stage.
  struct Block {
    std::string stage;
    std::string header;
    std::vector<std::string> lines;
    // Status of the stage's closing record: "skipped" for stage 2, because the app is already
    // there, and "complete" for the other five.
    std::string end;
  };
  // Built on demand because the lines contain this test's config path and service address. They
  // hold only for the model "gpt-test" and a list of two models, so a test that compares against
  // them must keep both until the stage it makes fail.
  std::vector<Block> success_blocks() const {
    return {
        {"preflight",
         "[1/6] 检查本机环境",
         {"[OK] Codex config: " + codex_config().string(), "[OK] OpenAI 签名应用 · 1.0.0"},
         "complete"},
        {"install_chatgpt", "[2/6] 准备 Codex", {}, "skipped"},
        {"validate_router",
         "[3/6] 读取可用模型",
         {"[OK] Router: " + service_.base_url(), "[OK] Model: gpt-test", "[OK] Available models: 2"},
         "complete"},
        {"validate_router_response",
         "[4/6] 验证模型可用",
         {"[OK] Responses probe completed", "[OK] Protocol: sse", "[OK] Request ID: req_fake"},
         "complete"},
        {"configure_codex",
         "[5/6] 保存 Codex 设置",
         {"[OK] Codex provider configuration written", "[OK] Provider: tessaly_router", "[OK] Wire API: responses"},
         "complete"},
        {"verify",
         "[6/6] 最终检查",
         {"[OK] Codex app package verified", "[OK] Codex config verified", "[OK] Router connection verified"},
         "complete"},
    };
  }

  // The whole sequence of a run that fails at stage `failing` (1-6) after the stage's own
  // `lines`, with the "[FAIL]" line and, when a transaction was open, the rollback stage
  // ("restored", or the "[ROLLBACK FAILED]" line for a failed one).
  std::vector<std::string> failure_sequence(int failing, const std::vector<std::string>& lines,
                                            const std::string& fail_line, const std::string& rollback, int code) const {
    std::vector<std::string> out;
    auto blocks = success_blocks();
    // With failing = 3, stages 1 and 2 contribute their full blocks, while stage 3 contributes
    // just its running record and header. The caller's lines, the "[FAIL]" line and
    // "validate_router:failed" follow. The value must be 1 to 6, as it also indexes the blocks.
    for (int i = 0; i < failing; ++i) {
      const Block& b = blocks[static_cast<std::size_t>(i)];
      out.push_back(b.stage + ":running");
      out.push_back(b.header);
      if (i + 1 < failing) {
        out.insert(out.end(), b.lines.begin(), b.lines.end());
        out.push_back(b.stage + ":" + b.end);
      }
    }
    out.insert(out.end(), lines.begin(), lines.end());
    out.push_back(fail_line);
    out.push_back(blocks[static_cast<std::size_t>(failing - 1)].stage + ":failed");
    if (!rollback.empty()) {
      out.push_back("rollback:running");
      out.push_back("[ROLLBACK] Restoring configuration snapshot");
      // The two outcomes order their last pair differently: a successful restore sends the stage
      // record before its log line, a failed one sends the log line before the record. Any text
      // other than "restored" is used as that log line and may end in a star.
      if (rollback == "restored") {
        out.push_back("rollback:restored");
        out.push_back("[ROLLBACK] Configuration restored");
      } else {
        out.push_back(rollback);
        out.push_back("rollback:failed");
      }
    }
    out.push_back("finished:" + std::to_string(code));
    return out;
  }

  fs::path root_, home_;
  core::InstallerPaths paths_;
  // One service for the whole test. Its recorded requests and any changed answers carry over from
  // one run to the next within that test.
  FakeModelService service_;
  RecordingSink sink_;
  // Optional so that SetUp decides when the temporary home comes into being and TearDown when it
  // goes.
  std::optional<fakes::TestHome> test_home_;
};

// ---------------------------------------------------------------------------------------------
// The whole run

TEST_F(SetupRunTest, SuccessfulRunEmitsEveryStageAndCommits) {
  make_app();
  InstallerFinished finished = run_setup(sink_, options());

  std::vector<std::string> expected;
  for (const auto& b : success_blocks()) {
    expected.push_back(b.stage + ":running");
    expected.push_back(b.header);
    expected.insert(expected.end(), b.lines.begin(), b.lines.end());
    expected.push_back(b.stage + ":" + b.end);
  }
  expected.push_back("finished:0");
  expect_sequence(sink_.tokens(), expected);

  EXPECT_TRUE(finished.success);
  EXPECT_EQ(finished.code, 0);
  EXPECT_EQ(finished.summary, "Codex 和模型服务都已设置完成");
  EXPECT_FALSE(finished.error);
  ASSERT_EQ(finished.stages.size(), 6u);
  // Both sides are parsed first, so the emitted and the returned record are compared by value and
  // not by spacing.
  EXPECT_EQ(sink_.payloads("installer-finished").back(), Json::parse(finished.to_compact_json()));

  // Every record of the run carries its id; the running records say "正在" + label, i of 6.
  for (const Json& stage : sink_.payloads("installer-stage")) {
    EXPECT_EQ(stage["operationId"], finished.operation_id);
    EXPECT_EQ(stage["total"], 6);
    EXPECT_FALSE(stage["cancellable"].get<bool>());
    if (stage["status"] == "running") {
      EXPECT_EQ(stage["message"], "正在" + stage["label"].get<std::string>());
      EXPECT_EQ(stage["details"], Json::object());
      EXPECT_FALSE(stage["recoverable"].get<bool>());
    }
  }
  // Index 1 is stage 2; the ended records are listed from zero while stage numbers start at one.
  Json skipped = Json::parse(finished.to_compact_json())["stages"][1];
  EXPECT_EQ(skipped["details"], (Json{{"detail", "OpenAI 签名应用 · 1.0.0"}, {"version", "1.0.0"}}));

  // The committed transaction is the run's, and the state and both stages' details name it.
  Json last = Json::parse(read_file(runtime() / "transaction.last.json"));
  EXPECT_EQ(last["status"], "committed");
  EXPECT_EQ(last["transactionId"], finished.operation_id);
  EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
  Json state = Json::parse(read_file(runtime() / "config.json"));
  EXPECT_EQ(state["transactionId"], finished.operation_id);
  EXPECT_EQ(finished.stages[4].details["transactionId"], finished.operation_id);
  EXPECT_EQ(finished.stages[5].details["transactionId"], finished.operation_id);
  EXPECT_NE(read_file(codex_config()).find("[model_providers.tessaly_router.auth]"), std::string::npos);

  // The service saw the typed key on every request.
  for (const RecordedRequest& r : service_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer sk-test") << r.path;

  // A second sink, because sink_ still holds the first run's events. This run starts on the
  // configuration the first one committed and must succeed again under a new id.
  RecordingSink second;
  InstallerFinished again = run_setup(second, options());
  EXPECT_TRUE(again.success);
  EXPECT_NE(again.operation_id, finished.operation_id);
}

// The status subsystem recovers without the gate; the transaction the run holds open between
// the write and the final check must survive that.
TEST_F(SetupRunTest, RecoveryDuringTheRunLeavesItsOpenTransactionAlone) {
  make_app();
  std::vector<SetupStageEntry> table = setup_stage_table();
  // Index 5 is stage 6. The real function is saved before the entry is replaced, so the wrapper
  // can recover first and then let the genuine final check decide the run.
  StageFunction verify = table[5].run;
  std::optional<transaction::RecoveredTransaction> seen;
  table[5].run = [&](core::EventSink& events, InstallContext& context) {
    auto recovered =
        transaction::recover_interrupted(runtime(), setup::managed_configuration_files(paths_), "2026-01-01T00:00:00Z");
    // Left empty if the wrapper did not run or recovery returned an error; the assertion after the
    // run catches both.
    if (recovered.ok()) seen = recovered.value();
    return verify(events, context);
  };
  InstallerFinished finished = run_setup(sink_, options(), table);
  EXPECT_TRUE(finished.success) << finished.to_compact_json();
  ASSERT_TRUE(seen);
  // Recovery finds the transaction but reports it as in progress, still in status "writing" and
  // under this run's id. The run's own success above shows that it could commit afterwards.
  EXPECT_EQ(seen->action, transaction::RecoveryAction::in_progress);
  EXPECT_EQ(seen->summary.transaction_id, finished.operation_id);
  EXPECT_EQ(seen->summary.status, transaction::TransactionStatus::writing);
}

// How each stage is made to fail, and what the page sees.
struct FailureCase {
  const char* name;
  // Stage number from 1 to 6, not an index; the test subtracts one where it looks into the ended
  // records.
  int stage;
  // Prepares the failure; what it returns stays alive for the run.
  std::function<std::shared_ptr<void>(SetupRunTest&, FakeModelService&, std::vector<SetupStageEntry>&, SetupOptions&,
                                      const fs::path& app)>
      arrange;
  // Log lines the failing stage itself sends between its header and the "[FAIL]" line.
  std::vector<std::string> stage_lines;
  std::string fail_line;
  // Error code of the end record. When the rollback fails too, this is the rollback's code, while
  // fail_line still describes the error of the stage that failed first.
  std::string code;
  std::string rollback;  // "", "restored" or the "[ROLLBACK FAILED]" line
};

// GoogleTest finds this overload and prints the case's name in its messages, in place of a dump of
// the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SetupRunFailure : public SetupRunTest, public ::testing::WithParamInterface<FailureCase> {};

// The cases are built before any fixture exists. Whatever depends on the home, the service or the
// app therefore reaches arrange as an argument, and is not captured when the list is made.
std::vector<FailureCase> failure_cases() {
  using Table = std::vector<SetupStageEntry>;
  return {
      {"preflight_without_app",
       1,
       [](SetupRunTest&, FakeModelService&, Table&, SetupOptions&, const fs::path& app) -> std::shared_ptr<void> {
         fs::remove_all(app);
         return nullptr;
       },
       {"[OK] Codex config: *"},
       "[FAIL] 未检测到 Codex：未找到可用的 codex 命令*",
       "APP_NOT_INSTALLED",
       ""},
      {"app_removed_before_stage_2",
       2,
       [](SetupRunTest&, FakeModelService&, Table& table, SetupOptions&, const fs::path& app) -> std::shared_ptr<void> {
         // Deleting the app before the run would already fail preflight. The wrapper deletes it on
         // entry to stage 2, after preflight has seen it, and then calls the real stage. It
         // captures copies because arrange has returned by the time the run starts.
         StageFunction real = table[1].run;
         table[1].run = [real, app](core::EventSink& events, InstallContext& context) {
           fs::remove_all(app);
           return real(events, context);
         };
         return nullptr;
       },
       {},
       "[FAIL] 当前版本仅在 Windows 上支持自动安装 Codex",
       "APP_INSTALL_FAILED",
       ""},
      {"model_not_listed",
       3,
       [](SetupRunTest&, FakeModelService&, Table&, SetupOptions& options, const fs::path&) -> std::shared_ptr<void> {
         options.model = "GPT-TEST";  // the comparison is exact
         return nullptr;
       },
       {},
       "[FAIL] 模型服务未返回模型“GPT-TEST”，请重新检测并选择可用模型",
       "ROUTER_MODEL_UNAVAILABLE",
       ""},
      {"responses_refused_with_a_key_in_the_text",
       4,
       [](SetupRunTest&, FakeModelService& service, Table&, SetupOptions&, const fs::path&) -> std::shared_ptr<void> {
         service.on("POST", FakeModelService::kResponsesPath,
                    FakeReply::json(R"({"error":"upstream refused key=sk-upstream-secret"})", 500));
         return nullptr;
       },
       {"[INFO] Previous Responses verification invalidated"},
       "[FAIL] POST /responses 返回 HTTP 500：upstream refused key=[redacted]",
       "ROUTER_SERVER_ERROR",
       ""},
      {"config_toml_write_fails",
       5,
       [](SetupRunTest&, FakeModelService&, Table&, SetupOptions&, const fs::path&) -> std::shared_ptr<void> {
         // Stage 5's rename of config.toml fails once. The returned hook becomes a
         // shared_ptr<void> that still destroys it as its real type, so dropping the pointer
         // removes the fault.
         return fail_nth(FsOp::rename, "config.toml", 1);
       },
       {},
       "[FAIL] 写入 Codex 配置失败: *",
       "LOCAL_DISK_FAILED",
       "restored"},
      {"model_dropped_before_final_check",
       6,
       [](SetupRunTest&, FakeModelService& service, Table&, SetupOptions&, const fs::path&) -> std::shared_ptr<void> {
         // Counts model list requests. Request 1 comes from stage 3 and gets both models, which
         // keeps "Available models: 2" true; the later one comes from the final check and no
         // longer lists "gpt-test".
         auto calls = std::make_shared<std::atomic<int>>(0);
         service.on("GET", FakeModelService::kModelsPath, [calls](const RecordedRequest&) {
           return FakeReply::json(FakeModelService::models_body(++*calls == 1
                                                                    ? std::vector<std::string>{"gpt-other", "gpt-test"}
                                                                    : std::vector<std::string>{"gpt-other"}));
         });
         return nullptr;
       },
       {},
       "[FAIL] 配置的模型已不在模型服务的模型列表中",
       "ROUTER_MODEL_UNAVAILABLE",
       "restored"},
      // config.toml never changed: nothing of it to restore, so the answer is the write's failure.
      {"config_toml_never_writable",
       5,
       [](SetupRunTest& t, FakeModelService&, Table&, SetupOptions&, const fs::path&) -> std::shared_ptr<void> {
         write_file(t.codex_config(), "# mine\nmodel = \"o3\"\n");
         return fail_every(FsOp::rename, "config.toml");
       },
       {},
       "[FAIL] 写入 Codex 配置失败: *",
       "LOCAL_DISK_FAILED",
       "restored"},
      // config.toml written, then no longer writable before a failed final check.
      {"rollback_cannot_restore_config_toml",
       6,
       [](SetupRunTest& t, FakeModelService& service, Table&, SetupOptions&, const fs::path&) -> std::shared_ptr<void> {
         write_file(t.codex_config(), "# mine\nmodel = \"o3\"\n");
         auto calls = std::make_shared<std::atomic<int>>(0);
         service.on("GET", FakeModelService::kModelsPath, [calls](const RecordedRequest&) {
           return FakeReply::json(FakeModelService::models_body(++*calls == 1
                                                                    ? std::vector<std::string>{"gpt-other", "gpt-test"}
                                                                    : std::vector<std::string>{"gpt-other"}));
         });
         // Rename 1 is stage 5's write and succeeds. Rename 2 is the rollback putting the old text
         // back, and it fails, as would any further attempt.
         return fail_from(FsOp::rename, "config.toml", 2);
       },
       {},
       "[FAIL] 配置的模型已不在模型服务的模型列表中",
       "ROLLBACK_FAILED",
       "[ROLLBACK FAILED] 自动恢复失败: *"},
  };
}

TEST_P(SetupRunFailure, EmitsTheFailedStageAndEndsWithItsError) {
  const FailureCase& c = GetParam();
  // The app is installed before arrange is called, since some cases remove it again or need its
  // path.
  fs::path app = make_app();
  std::vector<SetupStageEntry> table = setup_stage_table();
  SetupOptions opts = options();
  // Holds a possible fault hook for the length of the run. It is released right after run_setup,
  // so the checks below work without injected errors.
  std::shared_ptr<void> keep = c.arrange(*this, service_, table, opts, app);
  InstallerFinished finished = run_setup(sink_, opts, table);
  keep.reset();

  const bool rollback_failed = c.code == "ROLLBACK_FAILED";
  // Exit code 2 marks a run whose rollback failed as well; a failure that was rolled back, or that
  // had nothing to roll back, gives 1.
  const int code = rollback_failed ? 2 : 1;
  expect_sequence(sink_.tokens(), failure_sequence(c.stage, c.stage_lines, c.fail_line, c.rollback, code));

  EXPECT_FALSE(finished.success);
  EXPECT_EQ(finished.code, code);
  ASSERT_TRUE(finished.error);
  EXPECT_EQ(finished.error->code, c.code);
  EXPECT_EQ(finished.summary, finished.error->detail.title);
  EXPECT_EQ(sink_.payloads("installer-finished").back(), Json::parse(finished.to_compact_json()));

  // The ended records: the stages before, the failed one, then the rollback stage if one ran.
  const std::size_t failed_index = static_cast<std::size_t>(c.stage - 1);
  // A failure at stage 3 without a rollback leaves 2 + 1 = 3 records; one at stage 6 with a
  // rollback leaves 5 + 1 + 1 = 7.
  ASSERT_EQ(finished.stages.size(), failed_index + 1 + (c.rollback.empty() ? 0 : 1));
  const Json failed = finished.stages[failed_index].to_json();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["current"], c.stage);
  EXPECT_EQ(failed["details"].size(), 1u);
  const Json stage_error = failed["details"]["error"];
  EXPECT_EQ(failed["message"], stage_error["message"]);
  EXPECT_EQ(failed["recoverable"], stage_error["recoverable"]);
  // After a failed rollback the end record carries the rollback's error, so it no longer equals
  // the one stored in the failed stage.
  if (!rollback_failed) {
    EXPECT_EQ(stage_error, finished.error->to_json());
  }

  if (!c.rollback.empty()) {
    const Json rollback = finished.stages.back().to_json();
    EXPECT_EQ(rollback["stage"], "rollback");
    EXPECT_EQ(rollback["label"], "自动恢复设置");
    // The rollback is not counted as a seventh stage: it reports 6 of 6 whichever stage failed.
    EXPECT_EQ(rollback["current"], 6);
    EXPECT_EQ(rollback["total"], 6);
    EXPECT_EQ(rollback["operationId"], finished.operation_id);
    if (rollback_failed) {
      EXPECT_EQ(rollback["status"], "failed");
      EXPECT_FALSE(rollback["recoverable"].get<bool>());
      EXPECT_EQ(rollback["details"]["error"], finished.error->to_json());
      EXPECT_EQ(finished.error->stage, "rollback");
      // A failed rollback leaves the active record in place, whereas the restored branch below
      // expects it gone and the last record marked "rolled_back".
      EXPECT_TRUE(fs::exists(runtime() / "transaction.active.json"));
      // The files that could be restored were, whatever config.toml did.
      for (const char* name : {"config.json", "models.json", "router-key.secret"})
        EXPECT_FALSE(fs::exists(runtime() / name)) << name;
    } else {
      EXPECT_EQ(rollback["status"], "restored");
      EXPECT_EQ(rollback["message"], "已自动恢复写入前的设置");
      EXPECT_TRUE(rollback["recoverable"].get<bool>());
      EXPECT_EQ(rollback["details"],
                (Json{{"manifestPath", (runtime() / "snapshots" / finished.operation_id / "manifest.json").string()},
                      {"transactionId", finished.operation_id}}));
      EXPECT_EQ(Json::parse(read_file(runtime() / "transaction.last.json"))["status"], "rolled_back");
      EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
    }
    // The running rollback record carries the same two ids.
    std::vector<Json> stages = sink_.payloads("installer-stage");
    auto running = std::find_if(stages.begin(), stages.end(),
                                [](const Json& s) { return s["stage"] == "rollback" && s["status"] == "running"; });
    ASSERT_NE(running, stages.end());
    EXPECT_EQ((*running)["message"], "正在恢复写入前的设置");
    EXPECT_EQ((*running)["details"]["transactionId"], finished.operation_id);
  }

  // No secret reaches the page or the envelope unmasked.
  for (const auto& [event, payload] : sink_.events())
    EXPECT_EQ(payload.find("sk-upstream-secret"), std::string::npos) << event;
}

// The case name becomes part of the test name, so it must be unique within the list and may
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachStage, SetupRunFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A failure at any change of stage 5 or at the commit leaves the four managed files as they were

struct FaultPoint {
  const char* name;
  FsOp op;
  const char* file;
  // Which matching call fails, counted from 1 as in fail_nth.
  int occurrence;
};

void PrintTo(const FaultPoint& p, std::ostream* os) { *os << p.name; }

class SetupRunFault : public SetupRunTest, public ::testing::WithParamInterface<FaultPoint> {};

TEST_P(SetupRunFault, LeavesTheManagedFilesByteIdentical) {
  const FaultPoint& p = GetParam();
  make_app();
  const std::vector<fs::path> files = managed_paths();
  // Seeds earlier content that differs from what a run writes, so a file left changed shows up in
  // the comparison. The key file gets mode 0600 and the others 0644, so a restore that gave them
  // one common mode would fail too.
  write_file(files[0], "# my Codex settings\nmodel = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n");
  write_file(files[1], "{\"previous\": true}\n");
  write_file(files[2], "{\"models\": []}\n");
  write_file(files[3], "sk-old", fs::perms(0600));
  std::vector<std::pair<std::string, unsigned>> before;
  for (const auto& f : files) before.emplace_back(read_file(f), mode_of(f));

  // Declared outside the block so that the result outlives the hook, which must be gone before the
  // files are read back.
  InstallerFinished finished;
  {
    auto hook = fail_nth(p.op, p.file, p.occurrence);
    finished = run_setup(sink_, options("gpt-test", "sk-new"));
  }

  EXPECT_EQ(finished.code, 1);
  ASSERT_FALSE(finished.stages.empty());
  // The fault points at commit expect the same ending as those at a write: until the commit has
  // finished, an error leads to a rollback and not to a half-committed run.
  EXPECT_EQ(finished.stages.back().to_json()["status"], "restored");
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(read_file(files[i]), before[i].first) << files[i];
    EXPECT_EQ(mode_of(files[i]), before[i].second) << files[i];
  }
  EXPECT_FALSE(fs::exists(runtime() / "transaction.active.json"));
}

// The occurrence numbers follow the order of manifest writes: 1 at begin, 2 for "writing", 3 to 6
// for the digests, 7 at commit. An extra manifest write before the commit would move the last one
// to 8, and the "commit_manifest" case would then hit a different step.
INSTANTIATE_TEST_SUITE_P(EveryWrite, SetupRunFault,
                         ::testing::Values(FaultPoint{"manifest_status_writing", FsOp::rename, "manifest.json", 2},
                                           FaultPoint{"key_file", FsOp::rename, "router-key.secret", 1},
                                           FaultPoint{"model_catalog", FsOp::rename, "models.json", 1},
                                           FaultPoint{"install_state", FsOp::rename, "config.json", 1},
                                           FaultPoint{"codex_config", FsOp::rename, "config.toml", 1},
                                           // After begin, "writing" and the digests recorded before the four writes.
                                           FaultPoint{"commit_manifest", FsOp::rename, "manifest.json", 7},
                                           FaultPoint{"commit_summary", FsOp::rename, "transaction.last.json", 1},
                                           FaultPoint{"commit_active_record", FsOp::remove, "transaction.active.json",
                                                      1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service that rejects the key with a body that repeats it (no vendor prefix, so no pattern
// knows it): at the model list (stage 3) or only at the final check (stage 6), after the write.
TEST_F(SetupRunTest, AnEchoedKeyIsNowhereButInItsOwnStore) {
  const std::string key = "plainkey7d3e21b9";
  const std::string body = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})";
  // Stage 3 fails before a transaction is open; stage 6 fails after the key and the configuration
  // were written, so snapshots and restored files are searched as well.
  for (int failing : {3, 6}) {
    SCOPED_TRACE("stage " + std::to_string(failing));
    // Each pass begins with an empty home, so files from the first pass cannot affect the second.
    fs::remove_all(home_);
    fs::create_directories(home_);
    make_app();
    write_file(codex_config(), "# mine\nmodel = \"o3\"\n", fs::perms(0600));
    auto calls = std::make_shared<std::atomic<int>>(0);
    service_.on("GET", FakeModelService::kModelsPath, [=](const RecordedRequest&) {
      // For stage 3 the limit is 1, so the first request is refused. For stage 6 it is 2: the
      // first request gets the list, and the next one gets the 401 that repeats the key.
      if (++*calls >= (failing == 3 ? 1 : 2)) return FakeReply::json(body, 401);
      return FakeReply::json(FakeModelService::models_body({"gpt-test"}));
    });
    RecordingSink sink;
    InstallerFinished finished = run_setup(sink, options("gpt-test", key));
    ASSERT_EQ(finished.code, 1);
    // Three records for stage 3; for stage 6, six plus the rollback's makes seven.
    ASSERT_EQ(finished.stages.size(), static_cast<std::size_t>(failing + (failing == 6 ? 1 : 0)));

    const std::string answer = finished.to_compact_json();
    // Requiring the mask shows that the service's message was passed on with the key replaced, and
    // not simply dropped, which would satisfy the search below without proving anything.
    EXPECT_NE(answer.find("[redacted]"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(key), std::string::npos) << answer;
    for (const auto& [event, payload] : sink.events()) EXPECT_EQ(payload.find(key), std::string::npos) << event;
    for (const std::string& line : core::recent_log_entries()) EXPECT_EQ(line.find(key), std::string::npos) << line;
    const fs::path store = home_ / ".local/share/tessaly-keychain";
    // Walks the whole test root and not just the home, so a copy left beside the home is found
    // too. Files under the key store are the one exception.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file() || entry.path().string().starts_with(store.string())) continue;
      EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The command start_setup

class StartSetupCommand : public SetupRunTest {
 protected:
  // The real binding, and a stand-in for an ungated command.
  static app::CommandRegistry registry() {
    app::CommandRegistry r;
    app::bind_setup_run_commands(r);
    // Bound here so that the busy test has a command which answers without needing the gate that
    // start_setup holds.
    r.bind("get_system_status", [](app::CommandContext&) -> app::CommandOutcome {
      return core::OrderedJson{{"ungated", true}};
    });
    return r;
  }
  // Builds the raw JSON the page would send. The values are not resolved beforehand, unlike those
  // from options(), so bad ones reach the command's own checks.
  std::string arguments(const std::string& gateway, const std::string& key = "sk-test") const {
    return Json{{"options", {{"gateway", gateway}, {"model", "gpt-test"}, {"key", key}}}}.dump();
  }
};

TEST_F(StartSetupCommand, AnswersWithTheEndRecordItEmits) {
  // The order is needed: the pass without the app must come first, because make_app() leaves it
  // installed for the rest of the test.
  for (bool with_app : {false, true}) {
    SCOPED_TRACE(with_app ? "app installed" : "no app");
    if (with_app) make_app();
    RecordingSink sink;
    app::CommandSurface surface(sink, registry());
    app::Reply reply = surface.invoke_blocking("start_setup", arguments(service_.origin()));
    // A run that fails is still an ordinary value with success false and code 1. Rejections are
    // kept for calls that did not start a run.
    ASSERT_EQ(reply.kind, app::Reply::Kind::Value) << reply.json;
    Json answer = Json::parse(reply.json);
    EXPECT_EQ(answer["success"], with_app);
    EXPECT_EQ(answer["code"], with_app ? 0 : 1);
    ASSERT_FALSE(sink.payloads("installer-finished").empty());
    EXPECT_EQ(sink.payloads("installer-finished").back(), answer);
  }
}

TEST_F(StartSetupCommand, InvalidOptionsAreRejectedUnderPreflightWithoutARun) {
  // With the app present, a missing app cannot be the reason for a refusal.
  make_app();
  struct Case {
    std::string args;
    app::Reply::Kind kind;
    std::string text;  // in the envelope's technical detail, or in the shell's text
  };
  // The first three arguments are well formed but hold values the option checks refuse, which
  // gives an error envelope. The last two lack a required field, which gives a shell error whose
  // text names that field.
  const std::vector<Case> cases = {
      {arguments("ftp://example.com"), app::Reply::Kind::Rejection, "模型服务地址必须使用 http:// 或 https://"},
      {arguments(service_.origin() + "?x=1"), app::Reply::Kind::Rejection, "模型服务地址不能包含查询参数或片段"},
      {arguments(service_.origin(), "  " + std::string(16385, 'k') + "  "), app::Reply::Kind::Rejection,
       "Access Key 长度异常"},
      {"{}", app::Reply::Kind::ShellError, "options"},
      {R"({"options":{"model":"gpt-test"}})", app::Reply::Kind::ShellError, "gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RecordingSink sink;
    app::CommandSurface surface(sink, registry());
    app::Reply reply = surface.invoke_blocking("start_setup", c.args);
    ASSERT_EQ(reply.kind, c.kind) << reply.json;
    if (c.kind == app::Reply::Kind::Rejection) {
      Json envelope = Json::parse(reply.json);
      EXPECT_EQ(envelope["stage"], "preflight");
      EXPECT_EQ(envelope["technical"]["detail"], c.text);
    } else {
      EXPECT_NE(reply.json.find(c.text), std::string::npos) << reply.json;
    }
    // No event, no request to the service and, after the loop, no runtime directory: the refusal
    // comes before the run has had any effect.
    EXPECT_TRUE(sink.events().empty());
    EXPECT_TRUE(service_.requests().empty());
  }
  EXPECT_FALSE(fs::exists(runtime()));
}

// Releases a blocked fake answer when the test ends, whatever happens.
class Gate {
 public:
  // Initialises opened_ from promise_, so promise_ must stay declared before it. The future is
  // shared because several service answers may wait on it.
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { open(); }
  void open() {
    // open() is called by the test, by its exit guard and by the destructor. The exchange lets the
    // first call through alone, since setting a promise twice throws.
    if (!open_.exchange(true)) promise_.set_value();
  }
  void wait() const { opened_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::atomic<bool> open_{false};
};

TEST_F(StartSetupCommand, ASecondStartWhileOneRunsIsBusyAndUngatedCommandsStillAnswer) {
  make_app();
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::promise<void>>();
  auto first_call = std::make_shared<std::atomic<bool>>(true);
  service_.on("GET", FakeModelService::kModelsPath, [gate, entered, first_call](const RecordedRequest&) {
    // Signals on the first request only, because a second set_value would throw. Later requests
    // pass here, and once the gate is open their wait returns at once.
    if (first_call->exchange(false)) entered->set_value();
    gate->wait();
    return FakeReply::json(FakeModelService::models_body({"gpt-test"}));
  });

  RecordingSink sink;
  app::CommandSurface surface(sink, registry());
  std::promise<app::Reply> first;
  auto first_done = first.get_future();
  surface.invoke("start_setup", arguments(service_.origin()),
                 [&first](app::Reply reply) { first.set_value(std::move(reply)); });
  // A failed assertion leaves the test early. This guard is declared after the surface and so is
  // destroyed before it, releasing the blocked run first. Gate's own destructor would come too
  // late, because the service's handler keeps a reference to the gate beyond the test body.
  struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->open(); }
  } open_on_exit{gate};
  // A bound on a hang, not a speed check.
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The first run is now held inside its model list request, so it has the gate and a second start
  // must be turned away.
  app::Reply busy = surface.invoke_blocking("start_setup", arguments(service_.origin()));
  ASSERT_EQ(busy.kind, app::Reply::Kind::Rejection) << busy.json;
  Json envelope = Json::parse(busy.json);
  EXPECT_EQ(envelope["code"], "OPERATION_BUSY");
  // A busy refusal is filed under "setup", while refused options are filed under "preflight".
  EXPECT_EQ(envelope["stage"], "setup");
  EXPECT_EQ(envelope["technical"]["detail"], "OPERATION_BUSY: configure_codex");

  // An unreadable argument is still the shell's rejection, not the busy one.
  EXPECT_EQ(surface.invoke_blocking("start_setup", "{}").kind, app::Reply::Kind::ShellError);

  app::Reply ungated = surface.invoke_blocking("get_system_status", "{}");
  ASSERT_EQ(ungated.kind, app::Reply::Kind::Value);
  EXPECT_EQ(Json::parse(ungated.json), (Json{{"ungated", true}}));
  // A wait of zero just looks at the state: the first run is still open, so the answers above
  // really were given while it was running.
  EXPECT_EQ(first_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate->open();
  app::Reply done = first_done.get();
  ASSERT_EQ(done.kind, app::Reply::Kind::Value) << done.json;
  EXPECT_TRUE(Json::parse(done.json)["success"].get<bool>());

  // The gate was given up with the run.
  app::Reply next = surface.invoke_blocking("start_setup", arguments(service_.origin()));
  ASSERT_EQ(next.kind, app::Reply::Kind::Value) << next.json;
  EXPECT_TRUE(Json::parse(next.json)["success"].get<bool>());
}

// The Codex CLI (a temporary file and a rename, no lock) adds an MCP server after the write stage
// read config.toml and before its rename: the write is redone on the CLI's text.
TEST_F(SetupRunTest, TheConfigWriteIsRedoneOnWhatAnotherProgramWroteMeanwhile) {
  make_app();
  write_file(codex_config(), "# mine\nmodel = \"o3\"\n", fs::perms(0600));
  const std::string server = "\n[mcp_servers.late]\ncommand = \"late-mcp\"\n";
  bool wrote = false;
  files::ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
    // The sync of the temporary file lies between reading config.toml and renaming over it, which
    // is the moment to slip in a foreign change. The flag limits this to one time; otherwise the
    // repeated write would be overtaken again.
    if (op == FsOp::sync_file && p.filename().string().starts_with(".config.toml.") && !wrote) {
      wrote = true;
      // Goes through the standard library and not the hooked file layer, so the hook does not call
      // itself. The rename within one directory swaps the file in a single step, as the other
      // program does.
      write_file(codex_config().parent_path() / ".cli.tmp", read_file(codex_config()) + server);
      fs::rename(codex_config().parent_path() / ".cli.tmp", codex_config());
    }
    // Zero lets the call proceed: the hook uses the moment and injects no error.
    return 0;
  });
  InstallerFinished finished = run_setup(sink_, options("gpt-test", "sk-new"));
  EXPECT_TRUE(wrote);
  ASSERT_EQ(finished.code, 0) << finished.to_json().dump(2);
  const std::string config = read_file(codex_config());
  // Finding both sections shows that the second attempt started from the other program's text; a
  // plain overwrite would have lost the server entry.
  EXPECT_NE(config.find("[mcp_servers.late]"), std::string::npos) << config;
  EXPECT_NE(config.find("[model_providers.tessaly_router]"), std::string::npos) << config;
}

}  // namespace
}  // namespace tessaly::setup
