/*
 * Runs the setup stages one by one against a temporary home and a loopback model service, and
 * compares their messages, log lines and the files they leave on disk. The stages hand their
 * results on through one InstallContext: the model list comes first, the Responses probe needs it
 * and leaves evidence, the write stage needs that evidence and opens a transaction, and the final
 * check needs the transaction still open. Tests that begin in the middle fill in those fields by
 * hand, or write a saved install state first. Messages are mostly compared in full, so a change of
 * wording in a stage has to be made here too.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "core/command_runner.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "fakes/codex_cli.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/test_files.hpp"
#include "fakes/test_home.hpp"
#include "official_app/official_app.hpp"
#include "platform/process_launcher.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/install_state.hpp"
#include "setup/setup_options.hpp"
#include "setup/setup_stages_environment.hpp"
#include "setup/setup_stages_model.hpp"
#include "setup/setup_stages_write.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/test_support.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::mode_of;
using fakes::read_file;
using fakes::write_file;

// The progress lines, without their line feeds.
class LineSink final : public core::EventSink {
 public:
  // Events other than "installer-log" are dropped, so exact comparisons of lines() cover the log
  // alone. The payload is a JSON string, and one trailing line feed is cut: "[OK] Model: alpha\n"
  // is kept as "[OK] Model: alpha".
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (event != "installer-log") return;
    std::string line = Json::parse(payload).get<std::string>();
    if (line.ends_with("\n")) line.pop_back();
    lines_.push_back(line);
  }
  // Hands out a copy made under the lock, so the caller can walk it while a stage adds further
  // lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const lines() can lock it as well.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A temporary HOME, an empty system Applications folder, and a loopback service listing
// "gpt-other" and "gpt-test".
class SetupStagesTest : public ::testing::Test {
 public:
  // The temporary home has to exist before resolve_paths() runs, because the runtime folder and
  // the config path are derived from HOME. Tests that need other models register the same path
  // again, and the later reply then takes the place of this one.
  void SetUp() override {
    test_home_.emplace("tessaly-stages");
    root_ = test_home_->root();
    home_ = test_home_->home();
    service_.on("GET", FakeModelService::kModelsPath,
                FakeReply::json(FakeModelService::models_body({"gpt-test", "gpt-other"})));
    auto paths = core::resolve_paths();
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
    // with empty paths.
    ASSERT_TRUE(paths.ok());
    runtime_ = paths->runtime;
    codex_config_ = paths->codex_config;
  }
  void TearDown() override { test_home_.reset(); }

  // Builds the bundle by running the script with fixed arguments, then the caller's, for example
  // {"--unsigned"}. The function returns a value, so it can use EXPECT but not ASSERT: when the
  // script fails, the test is marked as failed but still receives the path.
  fs::path make_app(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh",
                                  "--dir",
                                  (home_ / "Applications").string(),
                                  "--version",
                                  "1.0.0",
                                  "--replace"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    platform::RunOutcome run = platform::run_and_wait("/bin/sh", argv);
    EXPECT_EQ(run.exit_code, 0) << run.error;
    return home_ / "Applications/ChatGPT.app";
  }

  // Sends the values through resolve_options(), as typed input would go. If they are refused, the
  // result is a default SetupOptions and not a failure here, so a bad combination shows up later
  // as an unexpected stage result. A run without a key is written options("gpt-test", "", true).
  SetupOptions options(std::string model = "gpt-test", std::string key = "sk-test", bool no_auth = false) const {
    SetupOptions typed;
    typed.gateway = service_.origin();
    typed.model = std::move(model);
    typed.key = std::move(key);
    typed.no_auth = no_auth;
    return resolve_options(typed).value_or(SetupOptions{});
  }

  // A context as stages 3 and 4 leave it for the model "gpt-test".
  InstallContext proved_context(SetupOptions opts) const {
    // The fresh operation id matters beyond the context: configure_provider() uses it as the
    // transaction id, and the tests compare the two.
    InstallContext context(core::new_operation_id(), std::move(opts));
    context.available_models = {"gpt-other", "gpt-test"};
    // The evidence must name the model in the options and end in true for a completed probe;
    // configure_provider() refuses it otherwise. Options for a model other than "gpt-test"
    // therefore do not fit this context.
    context.responses_evidence = router::ResponsesProbeResult{"sse", "gpt-test", std::nullopt, true};
    return context;
  }

  // A saved install state for the fake service and "gpt-test", verified.
  InstallState saved_state(std::string token_mode, std::optional<std::string> key_path) const {
    // Mode and key path belong together: "static" comes with a path, "none" with nullopt. The
    // verification time and protocol are filled in so that a failed probe has something to
    // withdraw. The storage kind and the key digest stay unset, which the key tests use to tell a
    // reused key from a newly typed one.
    InstallState s;
    s.version = "0.9.15";
    s.provider_id = "tessaly_router";
    s.provider_display_name = "Tessaly Router";
    s.model = "gpt-test";
    s.gateway_base_url = service_.base_url();
    s.token_mode = std::move(token_mode);
    s.wire_api = "responses";
    s.available_models = {"gpt-test"};
    s.key_path = std::move(key_path);
    s.responses_verified_at = "2026-01-02T03:04:05Z";
    s.responses_protocol = "sse";
    s.transaction_id = "tx-earlier";
    s.installed_at = "1767323045";
    return s;
  }

  // The place where configure_provider() stores a typed key, so a file written here beforehand
  // stands for a key from an earlier run.
  fs::path key_file() const { return runtime_ / "router-key.secret"; }

  // Public because the lambdas in the final check's table reach these paths through a
  // SetupStagesTest reference. A test body is a member of a derived class, and such a class may
  // not use protected members through a reference to its base.
  fs::path root_, home_, runtime_, codex_config_;
  FakeModelService service_;
  LineSink sink_;
  std::optional<fakes::TestHome> test_home_;
};

// ---------------------------------------------------------------------------------------------
// Environment stages

TEST_F(SetupStagesTest, PreflightCreatesBothFoldersOnAFreshHome) {
  make_app();
  InstallContext context(core::new_operation_id(), options());
  auto outcome = preflight_setup(sink_, context);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->message, "环境检查通过");
  EXPECT_EQ(outcome->status, core::StageStatusV1::Complete);
  EXPECT_TRUE(fs::is_directory(runtime_));
  EXPECT_TRUE(fs::is_directory(codex_config_.parent_path()));
  // The whole list is compared, so an extra line, such as a recovery line on a fresh home, fails
  // the test. The version is the one make_app() passes to the script.
  EXPECT_EQ(sink_.lines(),
            (std::vector<std::string>{"[OK] Codex config: " + codex_config_.string(), "[OK] OpenAI 签名应用 · 1.0.0"}));
}

// A home whose path is not valid UTF-8 cannot be named in the records and files the setup writes:
// the first stage refuses it before it makes a folder.
TEST_F(SetupStagesTest, PreflightRefusesAHomeThatIsNotUtf8BeforeMakingAFolder) {
  // The byte 0xFF cannot occur in UTF-8. The literal is split after it because "e" is a
  // hexadecimal digit: written in one piece, the escape would read on as \xFFe and no longer fit
  // in a char.
  const fs::path home = root_ /
                        "us\xFF"
                        "er";
  fs::create_directories(home);
  // SetUp has already resolved its paths from the first home. The stage resolves them again from
  // HOME, so runtime_ and codex_config_ do not describe this run.
  setenv("HOME", home.c_str(), 1);
  InstallContext context(core::new_operation_id(), options());
  auto outcome = preflight_setup(sink_, context);
  ASSERT_FALSE(outcome.ok());
  // The message itself has to be valid UTF-8, so the bad byte appears in it as U+FFFD, the bytes
  // EF BF BD. The path it names is the runtime folder below the refused home.
  EXPECT_EQ(outcome.error(), "路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: " +
                                 (root_ / "us\xEF\xBF\xBD"
                                          "er/Library/Application Support/Tessaly/runtime")
                                     .string());
  // Not even the Library folder may be there, which shows that the check comes before the first
  // directory is created.
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(SetupStagesTest, PreflightRestoresATransactionLeftOpen) {
  make_app();
  // Has to be written before begin(), which records the managed files as they are at that moment;
  // these are the bytes the recovery must bring back.
  write_file(codex_config_, "model = \"before\"\n");
  {
    core::InstallerPaths paths{runtime_, codex_config_};
    auto left = transaction::ConfigTransaction::begin(runtime_, "tx-left", "configure", "2026-01-01T00:00:00Z",
                                                      "0.9.16", setup::managed_configuration_files(paths));
    ASSERT_TRUE(left.ok()) << left.error();
    // Marks the transaction as writing before config.toml is touched, the order a real run
    // follows, so the recovery finds a transaction that may have changed files.
    ASSERT_TRUE(left->mark_writing().ok());
    ASSERT_TRUE(transaction::managed_write(codex_config_, "model = \"half written\"\n").ok());
  }  // given up unfinished, as by a crash

  InstallContext context(core::new_operation_id(), options());
  auto outcome = preflight_setup(sink_, context);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  std::vector<std::string> lines = sink_.lines();
  // Fatal, because the next lines index into the vector. The recovery reports before the usual
  // lines for the config and the app.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[RECOVERY] Interrupted transaction tx-left restored");
  EXPECT_EQ(lines[1], "[OK] Codex config: " + codex_config_.string());
  EXPECT_EQ(read_file(codex_config_), "model = \"before\"\n");
  // Once the restore is done the active marker must be gone, or the next run would find the same
  // transaction open again.
  EXPECT_FALSE(fs::exists(runtime_ / "transaction.active.json"));
}

// The recovery lines say what the recovery did: a restore together with the leftover of the
// write that was killed, records finished for a transaction that had committed, and nothing for
// a transaction that is still running.
TEST_F(SetupStagesTest, PreflightLogsWhatTheRecoveryDid) {
  make_app();
  const core::InstallerPaths paths{runtime_, codex_config_};
  const auto files = setup::managed_configuration_files(paths);
  // Opens a transaction and brings it to the writing state. It comes back in a shared_ptr so that
  // a case can either let it go, as a crash would, or return it and keep it alive.
  auto open = [&](const char* id) {
    auto tx = transaction::ConfigTransaction::begin(runtime_, id, "configure", "2026-01-01T00:00:00Z", "0.9.16", files);
    EXPECT_TRUE(tx.ok()) << tx.error();
    EXPECT_TRUE(tx->mark_writing().ok());
    return std::make_shared<transaction::ConfigTransaction>(std::move(tx).value());
  };
  fs::path killed_temp;
  struct Case {
    const char* name;
    // Leaves the transaction; what it returns stays alive through preflight.
    std::function<std::shared_ptr<transaction::ConfigTransaction>()> leave;
    // A function and not a plain list, because the first case learns the name of its temporary
    // file only when leave() runs, after the table has been built.
    std::function<std::vector<std::string>()> recovery_lines;
    std::string config_after;
  };
  const std::vector<Case> cases = {
      {"killed inside the config.toml write",
       [&] {
         auto tx = open("tx-cut");
         // Cuts the write off partway and returns the temporary file left behind. The recovery has
         // two things to do here, and the expected lines fix their order: first the leftover is
         // removed, then the transaction is restored.
         killed_temp = transaction::testing::kill_inside_write(codex_config_, "model = \"half\"\n");
         EXPECT_FALSE(killed_temp.empty());
         return nullptr;  // given up unfinished
       },
       [&] {
         return std::vector<std::string>{"[RECOVERY] Leftover temporary file removed: " + killed_temp.string(),
                                         "[RECOVERY] Interrupted transaction tx-cut restored"};
       },
       "model = \"before\"\n"},
      {"committed, records cut off",
       [&] {
         auto tx = open("tx-done");
         write_file(codex_config_, "model = \"done\"\n");
         // Writes the committed status to the manifest without calling commit(), so the decision
         // is on disk while the closing records are not. The recovery must then keep "done" and
         // finish the records; restoring "before" would undo a committed change.
         tx->manifest.status = transaction::TransactionStatus::committed;
         EXPECT_TRUE(transaction::write_json(tx->manifest_path, tx->manifest).ok());
         return nullptr;
       },
       [] {
         return std::vector<std::string>{
             "[RECOVERY] Transaction tx-done had already committed; its records were completed"};
       },
       "model = \"done\"\n"},
      {"still running",
       [&] {
         auto tx = open("tx-live");
         write_file(codex_config_, "model = \"live\"\n");
         // Returning the transaction keeps it alive through preflight, which is what makes it
         // count as running. Returning nullptr here would turn the case into an interrupted one,
         // and the config would be restored.
         return tx;
       },
       [] { return std::vector<std::string>{}; }, "model = \"live\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the records of the case before, so that no earlier transaction is found in place of
    // the one this case leaves.
    fs::remove_all(runtime_);
    write_file(codex_config_, "model = \"before\"\n");
    // Must stay in scope until after the commit below; for the first two cases it is null.
    auto held = c.leave();
    LineSink sink;
    InstallContext context(core::new_operation_id(), options());
    auto outcome = preflight_setup(sink, context);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    std::vector<std::string> recovery;
    // Preflight also logs its usual lines, so only the recovery lines are picked out for the
    // comparison.
    for (const auto& line : sink.lines()) {
      if (line.starts_with("[RECOVERY]")) recovery.push_back(line);
    }
    EXPECT_EQ(recovery, c.recovery_lines());
    EXPECT_EQ(read_file(codex_config_), c.config_after);
    EXPECT_EQ(transaction::testing::temp_files_under(codex_config_.parent_path()), std::vector<std::string>{});
    // Shows that preflight left the running transaction usable. The commit also clears the active
    // marker, so the check after it holds for the three cases alike.
    if (held) {
      EXPECT_TRUE(held->commit("2026-01-01T00:00:01Z").ok()) << "the running one still commits";
    }
    EXPECT_FALSE(fs::exists(runtime_ / "transaction.active.json"));
  }
}

// Both stages are called on the same context, although preflight has failed, because
// install_official_app() has to refuse for itself. The two missing cases also depend on no Codex
// CLI being found: the last test in this file shows that the CLI alone is enough for both stages.
TEST_F(SetupStagesTest, EnvironmentStagesRefuseAMissingOrUntrustedApp) {
  // Shared by both stages: a bundle that is present but not trusted gives the same text, and being
  // allowed to install does not change it.
  const std::string untrusted =
      "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：检测到 Codex 应用，但签名团队不匹配，需要修复";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> app;  // none: no bundle at all
    bool install_official_app;
    std::string preflight_text;
    std::string install_text;
  };
  const std::vector<Case> cases = {
      {"missing, install allowed", std::nullopt, true,
       "未检测到 Codex：" + std::string(official_app::kCliSearchText) + "。当前平台请先通过 OpenAI 官方渠道安装 Codex",
       "当前版本仅在 Windows 上支持自动安装 Codex"},
      {"missing, install not allowed", std::nullopt, false,
       "未检测到 Codex，且未允许安装官方应用：" + std::string(official_app::kCliSearchText), "Codex 尚未安装"},
      {"unsigned", std::vector<std::string>{"--unsigned"}, true, untrusted, untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the bundle of the case before, so that a case without one really starts without
    // it.
    fs::remove_all(home_ / "Applications");
    if (c.app) make_app(*c.app);
    SetupOptions opts = options();
    opts.install_official_app = c.install_official_app;
    InstallContext context(core::new_operation_id(), opts);
    auto preflight = preflight_setup(sink_, context);
    ASSERT_FALSE(preflight.ok());
    EXPECT_EQ(preflight.error(), c.preflight_text);
    auto install = install_official_app(sink_, context);
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error(), c.install_text);
  }
}

// ---------------------------------------------------------------------------------------------
// Model stages

TEST_F(SetupStagesTest, ValidateRouterPicksTheFirstModelAndKeepsModalities) {
  // The service lists zeta before alpha, yet alpha is picked, so "first" means first after
  // sorting. "Text" comes out in lower case, and alpha, which states no modalities, gets no entry
  // in the map instead of an empty one.
  service_.on("GET", FakeModelService::kModelsPath,
              FakeReply::json(R"({"data":[{"id":"zeta","architecture":{"input_modalities":["Text","image"]}},)"
                              R"({"id":"alpha"}]})"));
  // The empty model asks the stage to choose one; its choice is written back into the options for
  // the stages that follow.
  InstallContext context(core::new_operation_id(), options(""));
  auto outcome = validate_router(sink_, context);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(context.options.model, "alpha");
  EXPECT_EQ(context.available_models, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(context.model_input_modalities, (ModalityMap{{"zeta", {"text", "image"}}}));
  EXPECT_EQ(outcome->message, "服务可用，已选择 alpha");
  EXPECT_EQ(outcome->details, (Json{{"gateway", service_.base_url()}, {"model", "alpha"}, {"modelCount", 2}}));
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"[OK] Router: " + service_.base_url(), "[OK] Model: alpha",
                                                     "[OK] Available models: 2"}));

  // A model the list does not hold leaves the earlier ids in place.
  context.options.model = "Alpha";
  context.available_models = {"earlier"};
  // Ids are compared with their case, so "Alpha" does not match the listed "alpha". The list was
  // set to a marker value first, which would show if the stage stored the new ids before checking
  // the model.
  auto missing = validate_router(sink_, context);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "模型服务未返回模型“Alpha”，请重新检测并选择可用模型");
  EXPECT_EQ(context.available_models, (std::vector<std::string>{"earlier"}));
}

// A save without a key to a new address: the key saved for the old one is not sent, and the
// service's refusal says that no key was sent.
TEST_F(SetupStagesTest, ModelStagesSendNoSavedKeyToANewAddressAndSaySo) {
  fs::create_directories(runtime_);
  write_file(key_file(), "sk-saved");
  InstallState old = saved_state("static", key_file().string());
  // The saved key belongs to this address, while the options name the loopback service; that
  // difference is what must keep the key from being sent.
  old.gateway_base_url = "http://old.example/v1";
  ASSERT_TRUE(write_state(runtime_, old).ok());
  service_.on("GET", FakeModelService::kModelsPath, FakeReply::json(R"({"error":"no key"})", 401));
  service_.on("POST", FakeModelService::kResponsesPath, FakeReply::json(R"({"error":"no key"})", 401));
  const std::string stays = "未发送访问密钥（已保存的密钥只用于原来的服务地址，不会发给新地址）：";

  InstallContext listing(core::new_operation_id(), options("gpt-test", "", true));
  auto listed = validate_router(sink_, listing);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), stays + "GET /models 鉴权失败（HTTP 401），请检查 Access Key：no key");

  InstallContext probing(core::new_operation_id(), options("gpt-test", "", true));
  // Filled in by hand because the listing stage has just failed and the probe refuses to start
  // without a model from it.
  probing.available_models = {"gpt-test"};
  auto probed = validate_router_response(sink_, probing);
  ASSERT_FALSE(probed.ok());
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // end of the message open.
  EXPECT_EQ(probed.error().rfind(stays + "POST /responses 鉴权失败（HTTP 401）", 0), 0u) << probed.error();

  // Covers the requests of both stages above, and has to run before the typed key below is sent.
  for (const auto& request : service_.requests()) EXPECT_FALSE(request.header("authorization")) << request.path;

  // A typed key that is refused is the key's fault.
  InstallContext typed(core::new_operation_id(), options("gpt-test", "sk-typed"));
  auto refused = validate_router(sink_, typed);
  ASSERT_FALSE(refused.ok());
  // The message now starts with the request itself: the note about the unsent key would be wrong
  // here, since a key was sent.
  EXPECT_EQ(refused.error().rfind("GET /models 鉴权失败", 0), 0u) << refused.error();
}

// Two listeners at one name (here 127.0.0.1 and 127.0.0.2 on one port, under a name that resolves to
// nothing, so every request goes where it is pinned): one service only when each lists the same
// models without a key; with a key nothing is sent at all.
TEST_F(SetupStagesTest, SeveralAnsweringAddressesMustBeOneService) {
  FakeModelService second(service_.port(), "127.0.0.2");
  if (second.port() == 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  const std::string port = std::to_string(service_.port());
  // Filled in by hand in place of a real lookup: the two lists are the addresses the name resolves
  // to and those that answered.
  const ReachedService reached{
      "http://svc.invalid:" + port + "/v1", "svc.invalid", {"127.0.0.1", "127.0.0.2"}, {"127.0.0.1", "127.0.0.2"}};
  const std::string named = "模型服务地址 svc.invalid 解析到多个地址（127.0.0.1、127.0.0.2）";

  auto keyed = prove_one_service(reached, std::string("sk-test"));
  ASSERT_FALSE(keyed.ok());
  EXPECT_EQ(keyed.error().rfind(named + "，其中 127.0.0.1、127.0.0.2 都有服务应答", 0), 0u) << keyed.error();
  EXPECT_NE(keyed.error().find("未发送访问密钥"), std::string::npos) << keyed.error();
  // The refusal offers an address written with the IP itself, which points at one listener and so
  // leaves no doubt about where the key would go.
  EXPECT_NE(keyed.error().find("http://127.0.0.2:" + port + "/v1"), std::string::npos) << keyed.error();
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(second.requests().empty());

  // The first listener still serves the list from SetUp, so the two now disagree and the message
  // names the one that differs.
  second.on("GET", FakeModelService::kModelsPath, FakeReply::json(FakeModelService::models_body({"gpt-stranger"})));
  auto different = prove_one_service(reached, std::nullopt);
  ASSERT_FALSE(different.ok());
  EXPECT_EQ(different.error().rfind(named + "，它们的回答不同（127.0.0.2 的模型列表与其他地址不一致）", 0), 0u)
      << different.error();

  // The same two ids as in SetUp, passed in the other order: the set of models has to agree, not
  // its order.
  second.on("GET", FakeModelService::kModelsPath,
            FakeReply::json(FakeModelService::models_body({"gpt-other", "gpt-test"})));
  auto same = prove_one_service(reached, std::nullopt);
  EXPECT_TRUE(same.ok()) << same.error();
  for (const auto* listener : {&service_, &second}) {
    ASSERT_FALSE(listener->requests().empty());
    // The connection goes to a fixed IP, but the Host header must keep the name and port from the
    // URL, so that a server choosing by host name answers as it would for the real address.
    EXPECT_EQ(listener->requests().back().header("host"), "svc.invalid:" + port);
    EXPECT_FALSE(listener->requests().back().header("authorization"));
  }

  // A name with one address, or an IP address, is left as it is.
  for (const std::string& address : {service_.base_url(), std::string("https://localhost:1/v1")}) {
    const ReachedService as_is = reached_service(address);
    EXPECT_EQ(as_is.gateway, address);
    EXPECT_TRUE(as_is.answering.empty());
  }
}

TEST_F(SetupStagesTest, ProbeWithoutRequestIdKeepsItsResult) {
  service_.on("POST", FakeModelService::kResponsesPath,
              FakeReply::sse({FakeModelService::completed_stream("gpt-test")}));
  InstallContext context(core::new_operation_id(), options());
  context.available_models = {"gpt-test"};
  auto outcome = validate_router_response(sink_, context);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"[OK] Responses probe completed", "[OK] Protocol: sse"}));
  // A missing request id is reported as null and the key stays in the details, so a reader of the
  // details can rely on all five keys.
  EXPECT_EQ(outcome->details, (Json{{"completed", true},
                                    {"gateway", service_.base_url()},
                                    {"model", "gpt-test"},
                                    {"protocol", "sse"},
                                    {"requestId", nullptr}}));
  ASSERT_TRUE(context.responses_evidence);
  EXPECT_EQ(context.responses_evidence->model, "gpt-test");

  // Without a model from stage 3 nothing is sent.
  InstallContext unproved(core::new_operation_id(), options());
  // This context never went through the listing, so its model list is empty. The model named in
  // the options does not count as proved.
  auto refused = validate_router_response(sink_, unproved);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Responses 验证前未获得有效模型");
}

// The saved verification holds for one service and one model. A failed probe may withdraw it when
// both match, and must leave the state alone when either differs.
TEST_F(SetupStagesTest, FailedProbeWithdrawsOnlyTheMatchingVerification) {
  service_.on("POST", FakeModelService::kResponsesPath, FakeReply::json(R"({"error":"boom"})", 500));
  struct Case {
    const char* name;
    std::optional<InstallState> saved;
    bool withdrawn;
  };
  InstallState other_model = saved_state("none", std::nullopt);
  other_model.model = "gpt-other";
  InstallState other_service = saved_state("none", std::nullopt);
  other_service.gateway_base_url = "http://127.0.0.1:9/v1";
  const std::vector<Case> cases = {
      {"no saved state", std::nullopt, false},
      {"same service and model", saved_state("none", std::nullopt), true},
      {"another model", other_model, false},
      {"another service", other_service, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime_);
    if (c.saved) {
      ASSERT_TRUE(write_state(runtime_, *c.saved).ok());
    }
    // Read before the stage runs, for the rows that must not change. With no saved state there is
    // no file, and the read afterwards must give the same result, so the stage may not create one.
    const std::string before = read_file(runtime_ / "config.json");
    LineSink sink;
    InstallContext context(core::new_operation_id(), options("gpt-test", "", true));
    context.available_models = {"gpt-test"};
    auto outcome = validate_router_response(sink, context);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "POST /responses 返回 HTTP 500：boom");
    // This line is logged in all four rows, even where nothing was withdrawn, so it does not tell
    // whether config.json changed; the checks below do that.
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"[INFO] Previous Responses verification invalidated"}));
    EXPECT_FALSE(context.responses_evidence);
    if (c.withdrawn) {
      // The two verification fields are the only ones cleared. Comparing the whole state catches a
      // withdrawal that also loses the model, the key path or the transaction id.
      InstallState expected = *c.saved;
      expected.responses_verified_at.reset();
      expected.responses_protocol.reset();
      auto now = read_state(runtime_);
      ASSERT_TRUE(now.ok()) << now.error();
      EXPECT_EQ(now.value(), expected);
    } else {
      EXPECT_EQ(read_file(runtime_ / "config.json"), before);
    }
  }
}

TEST_F(SetupStagesTest, AFailedWithdrawalReplacesTheProbeError) {
  service_.on("POST", FakeModelService::kResponsesPath, FakeReply::json(R"({"error":"boom"})", 500));
  ASSERT_TRUE(write_state(runtime_, saved_state("none", std::nullopt)).ok());
  // Installed after write_state(), whose own rename onto config.json would otherwise fail too.
  // Other operations return 0 and go through, so the stage fails just at the step that puts the
  // new state in place.
  files::ScopedFaultHook hook([](files::FsOp op, const fs::path& path) {
    return op == files::FsOp::rename && path.filename() == "config.json" ? EIO : 0;
  });
  InstallContext context(core::new_operation_id(), options("gpt-test", "", true));
  context.available_models = {"gpt-test"};
  auto outcome = validate_router_response(sink_, context);
  ASSERT_FALSE(outcome.ok());
  // The state on disk still claims a verification that no longer holds, so this error is reported
  // instead of the HTTP 500. The end of the text is left open.
  EXPECT_TRUE(outcome.error().starts_with("撤销旧 Responses 验证证据失败: 写入助手状态失败: ")) << outcome.error();
  EXPECT_TRUE(sink_.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Write stage: the access key

// What was saved before the stage.
enum class Saved { nothing, static_key_here, static_key_respelled, static_key_elsewhere, no_key_here };

// One row of the key table. A row without token_mode expects a refusal, and nothing after that
// check is read from it. In a "none" row key_after is unused, because the key file must be gone.
struct KeyCase {
  const char* name;
  bool no_auth;
  std::string key;
  Saved saved;
  bool key_file_before;  // the saved key file, "sk-saved\n"
  // On success: the token mode and the key file's bytes afterwards.
  std::optional<std::string> token_mode;
  std::optional<std::string> key_after;
};

// googletest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ConfigureProviderKey : public SetupStagesTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  std::optional<InstallState> saved(Saved which) const {
    InstallState s = saved_state("static", key_file().string());
    switch (which) {
      case Saved::nothing: return std::nullopt;
      case Saved::static_key_here: return s;
      case Saved::static_key_respelled:
        // Differs from the saved address in the case of the scheme and in the closing slash, so
        // the key is reused only if addresses are brought to one form before they are compared.
        s.gateway_base_url = "HTTP://127.0.0.1:" + std::to_string(service_.port()) + "/v1/";
        return s;
      case Saved::static_key_elsewhere: s.gateway_base_url = "http://127.0.0.1:9/v1"; return s;
      case Saved::no_key_here: return saved_state("none", std::nullopt);
    }
    return std::nullopt;
  }
};

TEST_P(ConfigureProviderKey, StoresRemovesOrReusesTheKey) {
  const KeyCase& c = GetParam();
  if (auto state = saved(c.saved)) {
    ASSERT_TRUE(write_state(runtime_, *state).ok());
  }
  // Written apart from the state, so a row can have a state whose key file is gone, or a key file
  // that no state mentions.
  if (c.key_file_before) write_file(key_file(), "sk-saved\n");

  // The proof is already in place, so the key alone decides whether the stage succeeds.
  InstallContext context = proved_context(options("gpt-test", c.key, c.no_auth));
  auto outcome = configure_provider(sink_, context);
  // The transaction is open in either case, for the run to commit or roll back.
  ASSERT_TRUE(context.transaction);
  EXPECT_EQ(context.transaction->manifest.transaction_id, context.operation_id);

  // The refusal comes after the transaction was opened, unlike a missing proof, which stops the
  // stage before it. The caller therefore has something to roll back even though no key was
  // accepted.
  if (!c.token_mode) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "请输入 Access Key，或选择“此模型服务无需 Key”");
    return;
  }
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  auto state = read_state(runtime_);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->token_mode, *c.token_mode);
  const std::string toml = read_file(codex_config_);
  // Changing to no key has to remove every trace of one: the fields in the state, the auth table
  // in config.toml and the key file, even one left by an earlier run.
  if (*c.token_mode == "none") {
    EXPECT_FALSE(state->key_path);
    EXPECT_FALSE(state->secret_storage);
    EXPECT_FALSE(state->key_sha256);
    EXPECT_EQ(toml.find("auth"), std::string::npos) << toml;
    EXPECT_FALSE(fs::exists(key_file()));
  } else {
    EXPECT_EQ(state->key_path, key_file().string());
    EXPECT_NE(toml.find("[model_providers.tessaly_router.auth]"), std::string::npos) << toml;
    EXPECT_EQ(read_file(key_file()), *c.key_after);
    // The state names the key by its digest, and the entry names its service: the helper run with
    // the entry's arguments hands the key out.
    EXPECT_EQ(state->key_sha256, core::sha256_hex(*c.key_after));
    // Parsed as TOML and not searched as text, so the arguments are compared as Codex would read
    // them, whatever quoting the writer chose.
    toml::table parsed = toml::parse(toml);
    auto args = parsed["model_providers"]["tessaly_router"]["auth"]["args"].as_array();
    ASSERT_NE(args, nullptr) << toml;
    std::vector<std::string> helper_args;
    for (const auto& arg : *args) helper_args.push_back(arg.value_or(std::string()));
    EXPECT_EQ(helper_args, (std::vector<std::string>{"--tessaly-token-helper", (runtime_ / "config.json").string(),
                                                     state->gateway_base_url}));
    // Runs the built program with the very arguments from config.toml, which ties the written
    // entry, the saved state and the helper together. A wrong path or address in the entry fails
    // here.
    auto printed = core::run_command_capture(TESSALY_BINARY_DIR "/tessaly", helper_args, std::chrono::seconds(60));
    ASSERT_TRUE(printed.ok()) << printed.error();
    // The digest covers the file's bytes as they are, while the helper trims them and adds one
    // line feed. The file "sk-saved\n" is thus hashed with its line feed and printed as
    // "sk-saved\n", while "sk-typed" is stored without one and printed with one.
    EXPECT_EQ(*printed, core::trim(*c.key_after) + "\n");
    // A typed key is written anew, with its storage kind and owner-only mode. A reused key keeps
    // the file and the storage field it had, so neither is expected to change.
    if (!c.key.empty()) {
      EXPECT_EQ(state->secret_storage, "plain");
      EXPECT_EQ(mode_of(key_file()), 0600u);
    } else {
      EXPECT_FALSE(state->secret_storage);  // as the saved state had it
    }
  }
  EXPECT_EQ(outcome->details["keyProtected"], *c.token_mode != "none");
  EXPECT_EQ(outcome->details["transactionId"], context.operation_id);
  EXPECT_EQ(state->transaction_id, context.operation_id);
  EXPECT_EQ(state->available_models, context.available_models);
}

// The rows pair what was typed with what was saved. For example, an empty key with
// Saved::static_key_elsewhere is refused although the key file exists, because that key belongs to
// another address. The names become part of the test names, where googletest accepts only letters,
// digits and underscores, so a new row must keep to these.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureProviderKey,
    ::testing::Values(
        KeyCase{"no_auth_ignores_a_typed_key", true, "sk-typed", Saved::nothing, true, "none", std::nullopt},
        KeyCase{"typed_key_is_stored_owner_only", false, "sk-typed", Saved::nothing, true, "static", "sk-typed"},
        KeyCase{"saved_key_is_reused_untouched", false, "", Saved::static_key_here, true, "static", "sk-saved\n"},
        KeyCase{"saved_key_of_the_same_service_spelled_otherwise", false, "", Saved::static_key_respelled, true,
                "static", "sk-saved\n"},
        KeyCase{"saved_key_file_gone", false, "", Saved::static_key_here, false, std::nullopt, std::nullopt},
        KeyCase{"saved_key_for_another_service", false, "", Saved::static_key_elsewhere, true, std::nullopt,
                std::nullopt},
        KeyCase{"saved_state_without_key", false, "", Saved::no_key_here, false, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The proof is checked before anything is written. The second row is a completed probe for the
// wrong model, and the third differs from a valid proof only in its last field.
TEST_F(SetupStagesTest, ConfigureProviderRefusesWithoutAMatchingProof) {
  struct Case {
    const char* name;
    std::optional<router::ResponsesProbeResult> evidence;
  };
  const std::vector<Case> cases = {
      {"no proof", std::nullopt},
      {"proof for another model", router::ResponsesProbeResult{"sse", "gpt-other", std::nullopt, true}},
      {"proof not completed", router::ResponsesProbeResult{"sse", "gpt-test", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallContext context = proved_context(options());
    context.responses_evidence = c.evidence;
    auto outcome = configure_provider(sink_, context);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Responses 验证未完成，已停止写入配置");
    // No transaction, no snapshot and no config file: a refusal at this point leaves the caller
    // nothing to roll back.
    EXPECT_FALSE(context.transaction);
    EXPECT_FALSE(fs::exists(runtime_ / "snapshots"));
    EXPECT_FALSE(fs::exists(codex_config_));
  }
}

// ---------------------------------------------------------------------------------------------
// Final check

TEST_F(SetupStagesTest, VerifySetupKeepsTheTransactionOpenWhenACheckFails) {
  // Each row first gets a complete, successful write stage and then spoils one thing, so the error
  // can be traced to that change alone.
  struct Case {
    const char* name;
    std::function<void(SetupStagesTest&, InstallContext&, const fs::path& app)> spoil;
    std::string text;  // a trailing "*" matches any rest
  };
  const std::vector<Case> cases = {
      {"state removed",
       [](SetupStagesTest& t, InstallContext&, const fs::path&) { fs::remove(t.runtime_ / "config.json"); },
       "读取助手状态失败: *"},
      {"config.toml changed",
       [](SetupStagesTest& t, InstallContext&, const fs::path&) {
         // Still valid TOML with the right model, but with another provider selected, so the check
         // has to look at more than whether the file can be read.
         write_file(t.codex_config_, "model = \"gpt-test\"\nmodel_provider = \"other\"\n");
       },
       "Codex 配置复核失败，写入内容不完整"},
      {"app removed", [](SetupStagesTest&, InstallContext&, const fs::path& app) { fs::remove_all(app); },
       "配置复核时未检测到 Codex"},
      {"no open transaction",
       [](SetupStagesTest&, InstallContext& context, const fs::path&) { context.transaction.reset(); },
       "配置复核缺少活动事务"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime folder, the config folder and the app are made afresh for each row, because the
    // row before has damaged one of them or left its own files there.
    fs::remove_all(runtime_);
    fs::remove_all(codex_config_.parent_path());
    fs::path app = make_app();
    InstallContext context = proved_context(options());
    ASSERT_TRUE(configure_provider(sink_, context).ok());
    c.spoil(*this, context, app);
    // False only in the row that drops the transaction itself. For the others it shows that a
    // failed check neither commits nor closes the transaction, which leaves the rollback to the
    // caller.
    const bool had_transaction = context.transaction.has_value();

    LineSink sink;
    auto outcome = verify_setup(sink, context);
    ASSERT_FALSE(outcome.ok());
    // For "读取助手状态失败: *" the star is cut off and the rest is compared as a prefix, since the file
    // system's own error text follows it. The other rows are compared in full.
    if (c.text.ends_with("*"))
      EXPECT_TRUE(outcome.error().starts_with(c.text.substr(0, c.text.size() - 1))) << outcome.error();
    else
      EXPECT_EQ(outcome.error(), c.text);
    EXPECT_EQ(context.transaction.has_value(), had_transaction);
    EXPECT_TRUE(sink.lines().empty());
    context.transaction.reset();
  }
}

// With no bundle and the Codex CLI on PATH, every stage that needs Codex takes the CLI.
TEST_F(SetupStagesTest, TheCodexCliAloneIsTheOfficialCodex) {
  // Needs the real CLI from the test packages; without it the test is skipped and does not fail.
  auto cli = fakes::real_codex_cli();
  if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
  fakes::SavedEnvironment saved;
  setenv("PATH", fakes::path_with_codex_cli(*cli).c_str(), 1);
  // Carries a finished proof, so the test can go from preflight to the write stage without a probe
  // of the model service.
  InstallContext context = proved_context(options());

  auto preflight = preflight_setup(sink_, context);
  ASSERT_TRUE(preflight.ok()) << preflight.error();
  EXPECT_EQ(preflight->message, "环境检查通过");
  auto install = install_official_app(sink_, context);
  ASSERT_TRUE(install.ok()) << install.error();
  // Skipped and not Complete: the CLI on PATH already counts as an official installation, so there
  // is nothing to install.
  EXPECT_EQ(install->status, core::StageStatusV1::Skipped);
  EXPECT_EQ(install->message, "已安装官方 Codex，无需重复安装");
  // Tied to the CLI package the tests install, so moving that package to another version means
  // changing this value and the text below it.
  EXPECT_EQ(install->details["version"], "0.177.3");
  EXPECT_EQ(install->details["detail"], "OpenAI Codex CLI · 0.177.3 · " + cli->string());

  ASSERT_TRUE(configure_provider(sink_, context).ok());
  // A fresh sink, so that the first line is the final check's own and not one from the stages
  // before it.
  LineSink sink;
  auto verified = verify_setup(sink, context);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified->message, "全部检查通过，可以在终端运行 codex");
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_EQ(sink.lines().front(), "[OK] Codex CLI verified");
}

}  // namespace
}  // namespace tessaly::setup
