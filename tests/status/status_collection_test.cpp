/*
 * Exercises the collected system status, and the commands that return it, against real files in a
 * temporary home and a fake model service on loopback. The fixture builds an app bundle, runs a
 * genuine setup, and then a test breaks one thing and reads the record as JSON. Collecting is more
 * than reading: it asks the service for its model list and rolls back a transaction whose holder
 * is gone. Most problems must come out as values inside the record; an unlistable backup folder or
 * a missing home fails the whole status. Paths are resolved once in SetUp, so the environment has
 * to be in place before that.
 */
#include "status/status_collection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_bindings.hpp"
#include "app/command_registry.hpp"
#include "app/command_surface.hpp"
#include "core/build_config.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"
#include "fakes/test_home.hpp"
#include "official_app/official_app.hpp"
#include "platform/process_launcher.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/install_state.hpp"
#include "setup/setup_options.hpp"
#include "setup/setup_run.hpp"
#include "status/app_install.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::write_file;
using files::FsOp;

// The record as the page receives it.
Json collect_json() {
  auto status = collect_system_status();
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error());
  // EXPECT does not leave the function, so a failed status becomes a null Json here; the caller's
  // field checks then fail instead of an absent value being read.
  if (!status.ok()) return Json();
  return Json::parse(status->to_compact_json());
}

// A temporary HOME, a temporary system Applications folder and a loopback model service listing
// three models.
class StatusCollection : public ::testing::Test {
 public:
  // The temporary home and the XDG folder come first because resolve_paths reads the environment,
  // and files_ is built from the paths it returns.
  void SetUp() override {
    test_home_.emplace("tessaly-status");
    root_ = test_home_->root();
    home_ = test_home_->home();
    test_home_->set_env("XDG_DATA_HOME", (root_ / "xdg").string());
    start_service();
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    paths_ = paths.value();
    files_ = setup::managed_configuration_files(paths_);
  }
  void TearDown() override {
    std::error_code ignored;
    // One test takes read permission from this folder, and a folder that cannot be listed cannot
    // be emptied. It is opened again before the temporary home goes; the error is ignored because
    // many tests never create the folder.
    fs::permissions(paths_.runtime / "snapshots", fs::perms::owner_all, ignored);
    test_home_.reset();
  }

  // A fresh service on a new port, with its default answers but for the list of three models.
  void start_service() {
    // The new service is constructed before the assignment destroys the old one, so while an old
    // one is still there the two cannot share a port.
    service_ = std::make_unique<FakeModelService>();
    service_->on("GET", FakeModelService::kModelsPath,
                 FakeReply::json(FakeModelService::models_body({"gpt-test", "gpt-other", "gpt-third"})));
  }

  void make_app(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{std::string(TESSALY_SOURCE_DIR) + "/scripts/make-official-app.sh",
                                  "--dir",
                                  (home_ / "Applications").string(),
                                  "--version",
                                  "1.0.0",
                                  "--replace"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    platform::RunOutcome run = platform::run_and_wait("/bin/sh", argv);
    // A failed ASSERT leaves just this helper, not the calling test, which carries on without the
    // bundle.
    ASSERT_EQ(run.exit_code, 0) << run.error;
  }

  // A successful setup run against the fake service with the key "sk-test"; returns its id.
  std::string set_up_codex() {
    setup::SetupOptions typed;
    typed.gateway = service_->origin();
    typed.model = "gpt-test";
    typed.key = "sk-test";
    auto options = setup::resolve_options(typed);
    // EXPECT is used because ASSERT needs a function returning void. The value_or further down
    // keeps a failed resolve from being dereferenced, so the run goes on to report its own
    // failure.
    EXPECT_TRUE(options.ok());
    core::NullEventSink sink;
    setup::InstallerFinished finished = setup::run_setup(sink, options.value_or(setup::SetupOptions{}));
    EXPECT_TRUE(finished.success) << finished.to_compact_json();
    return finished.operation_id;
  }

  // Reads the file anew on each call, so a case sees the state that the latest setup wrote.
  setup::InstallState saved_state() const {
    auto state = setup::read_state(paths_.runtime);
    EXPECT_TRUE(state.ok());
    return state.value_or(setup::InstallState{});
  }

  // Opens a transaction over the managed files and rewrites Codex's config under it.
  transaction::ConfigTransaction open_transaction(const std::string& id) {
    auto tx = transaction::ConfigTransaction::begin(paths_.runtime, id, "configure_codex", "2024-05-01T10:00:00Z",
                                                    core::build::kVersion, files_);
    EXPECT_TRUE(tx.ok()) << (tx.ok() ? "" : tx.error());
    // The config is touched after begin and mark_writing, so by then the transaction already
    // covers the previous content and is on record as writing. A rollback depends on that order.
    EXPECT_TRUE(tx->mark_writing().ok());
    EXPECT_TRUE(transaction::managed_write(paths_.codex_config, "model = \"half-written\"\n").ok());
    // Ownership goes to the caller. Dropping the object without a commit leaves the transaction
    // unfinished on disk, which is how the tests below imitate a program that stopped halfway.
    return std::move(tx).value();
  }

  // Public because the case tables reach these through a StatusCollection reference from inside
  // derived test classes, where protected access would not compile.
  fs::path root_, home_;
  core::InstallerPaths paths_;
  std::vector<transaction::ManagedFile> files_;
  std::unique_ptr<FakeModelService> service_;
  std::optional<fakes::TestHome> test_home_;
};

TEST_F(StatusCollection, BeforeAnySetup) {
  make_app();
  Json j = collect_json();
  EXPECT_EQ(j["overall"], "action_required");
  EXPECT_EQ(j["platform"], "Linux");
  EXPECT_EQ(j["architecture"], build_architecture());
  EXPECT_EQ(j["recommendedAction"], Json::parse(R"({"id":"configure_router","label":"开始设置"})"));
  EXPECT_EQ(j["app"]["state"], "installed");
  EXPECT_EQ(j["app"]["version"], "1.0.0");
  // The whole object is compared, so fields without a value must be present as null and an
  // additional key would fail.
  EXPECT_EQ(j["router"], Json::parse(R"({"state":"not_configured","reachable":false,"detail":"尚未设置模型服务",
      "gateway":null,"model":null,"keyConfigured":false,"lastVerifiedAt":null})"));
  EXPECT_EQ(j["config"]["state"], "missing");
  EXPECT_EQ(j["config"]["present"], false);
  EXPECT_EQ(j["config"]["path"], paths_.codex_config.string());
  EXPECT_EQ(j["config"]["effectiveSource"], "none");
  EXPECT_EQ(j["config"]["backupAvailable"], false);
  EXPECT_TRUE(j["config"]["lastTransactionId"].is_null());
  EXPECT_EQ(j["ready"], false);
  // The service is running, but with no saved gateway there is nothing to ask, so the collection
  // must not contact it.
  EXPECT_TRUE(service_->requests().empty());
  // The collection writes nothing of its own.
  EXPECT_FALSE(fs::exists(paths_.runtime / transaction::kActiveRecordName));
  EXPECT_FALSE(fs::exists(paths_.codex_config));
}

// A provider of the user's own that Codex loads, written as an inline table: the status says what a
// setup would refuse before one is started; the same provider as a standard table leaves nothing to say.
TEST_F(StatusCollection, TheUsersProvidersAsAnInlineTableAreNamedBeforeASetup) {
  make_app();
  fs::create_directories(paths_.codex_config.parent_path());
  const struct {
    const char* text;
    bool refused;
  } cases[] = {
      {"model_provider = \"mine\"\nmodel_providers = { mine = { name = \"Mine\", base_url = \"http://127.0.0.1:9/v1\" "
       "} }\n",
       true},
      {"model_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:9/v1\"\n",
       false},
  };
  // Both texts describe the same provider, so state and name are equal and only the notation
  // decides about the refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the collection reads it.
    std::ofstream(paths_.codex_config, std::ios::binary | std::ios::trunc) << c.text;
    Json j = collect_json();
    EXPECT_EQ(j["config"]["state"], "user_provider");
    EXPECT_EQ(j["config"]["provider"], "mine");
    // Without a refusal the key is absent, not null.
    ASSERT_EQ(j["config"].contains("setupRefusal"), c.refused) << j["config"].dump();
    if (c.refused) {
      EXPECT_TRUE(
          j["config"]["setupRefusal"].get<std::string>().starts_with("config.toml 顶层的 model_providers 是内联表"))
          << j["config"]["setupRefusal"];
    }
  }
}

TEST_F(StatusCollection, AfterASuccessfulSetupEverythingIsReady) {
  make_app();
  const std::string id = set_up_codex();
  // Counted after the setup, so the setup's own requests do not enter the sum below.
  const auto before = service_->requests().size();

  Json j = collect_json();
  EXPECT_EQ(j["overall"], "ready");
  EXPECT_EQ(j["recommendedAction"], Json::parse(R"({"id":"open_chatgpt","label":"打开 Codex"})"));
  EXPECT_EQ(j["router"]["state"], "responses_verified");
  EXPECT_EQ(j["router"]["detail"], "模型请求已验证，当前发现 3 个模型");
  EXPECT_EQ(j["router"]["gateway"], service_->base_url());
  EXPECT_EQ(j["router"]["model"], "gpt-test");
  EXPECT_EQ(j["router"]["keyConfigured"], true);
  // A missing timestamp turns into "?", which can match no real one, so the check fails instead of
  // reading an empty value.
  EXPECT_EQ(j["router"]["lastVerifiedAt"], saved_state().responses_verified_at.value_or("?"));
  EXPECT_EQ(j["config"]["state"], "verified");
  EXPECT_EQ(j["config"]["effectiveSource"], "user");
  EXPECT_EQ(j["config"]["backupAvailable"], true);
  EXPECT_EQ(j["config"]["lastTransactionId"], id);
  EXPECT_EQ(j["ready"], true);

  // Exactly one request, the model list, with the saved key.
  auto requests = service_->requests();
  // The collection does not repeat the model request itself: responses_verified rests on the time
  // saved by the setup, together with a model list that answers now.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().path, FakeModelService::kModelsPath);
  EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-test");
}

// Changes after a successful setup, and what the overview shows for each.
TEST_F(StatusCollection, SavedServiceProblemsBecomeValues) {
  struct Case {
    const char* name;
    std::function<void(StatusCollection&)> arrange;
    const char* overall;
    const char* action;
    const char* router_state;
    // A predicate rather than a text, since the wording of a connection error is checked in part
    // only.
    std::function<bool(const std::string&)> detail_ok;
    bool last_verified_kept;
    const char* config_state;
    std::size_t requests;  // to the service during the collection
  };
  // The text is captured by value because the returned predicate outlives the argument.
  auto is = [](std::string text) { return [text](const std::string& d) { return d == text; }; };
  // Each row damages a finished setup in one way. The router and config columns are judged apart:
  // a service that is down leaves the config verified, and an edited config leaves the router
  // verified. A request count of 0 marks the rows where the collection stops before sending,
  // because the key is missing or belongs to another setup, or because the state gives no gateway.
  // In the first row the service itself is gone and nothing can be counted.
  const Case cases[] = {
      {"service down", [](StatusCollection& t) { t.service_.reset(); }, "blocked", "retry_router", "unreachable",
       [](const std::string& d) {
         return d.starts_with("无法连接模型服务：") && d.find("refused") != std::string::npos;
       },
       true, "verified", 0},
      {"gateway relays a transport failure with a key",
       [](StatusCollection& t) {
         // The upstream message is shown to the user, so this row pins how it is rewritten first:
         // the key sk-live-1 becomes [redacted] and the nested Transport wording becomes 连接错误.
         t.service_->on(
             "GET", FakeModelService::kModelsPath,
             FakeReply::json(R"({"error":{"message":"upstream Transport(Transport { kind: Dns }) key=sk-live-1"}})",
                             502));
       },
       "blocked", "retry_router", "unreachable",
       is("GET /models 返回 HTTP 502：upstream 连接错误( { kind: Dns }) key=[redacted]"), true, "verified", 1},
      {"no Responses verification on record",
       [](StatusCollection& t) {
         setup::InstallState state = t.saved_state();
         // The gateway and key stay saved, so the model list still answers. Just the proof of a
         // real model request is gone, which lowers the state to models_verified and leaves
         // lastVerifiedAt null.
         state.responses_verified_at.reset();
         ASSERT_TRUE(setup::write_state(t.paths_.runtime, state).ok());
       },
       "action_required", "retry_router", "models_verified",
       is("基础连接可用，发现 3 个模型；重新保存设置后可完成完整验证"), false, "verified", 1},
      {"config.toml edited by hand",
       [](StatusCollection& t) {
         std::string text = read_file(t.paths_.codex_config);
         auto at = text.find("model = \"gpt-test\"\n");
         ASSERT_NE(at, std::string::npos) << text;
         // The assignment has 18 characters and the line break is the 19th, so the line disappears
         // completely and the rest of the file stays as written.
         text.erase(at, 19);
         write_file(t.paths_.codex_config, text);
       },
       "action_required", "configure_router", "responses_verified", is("模型请求已验证，当前发现 3 个模型"), true,
       "missing", 1},
      // The provider points at another service than the saved one (whose key the helper hands out).
      {"config.toml names another service",
       [](StatusCollection& t) {
         std::string text = read_file(t.paths_.codex_config);
         // The address comes from the saved state because the fake service has a new port for each
         // case.
         const std::string url = t.saved_state().gateway_base_url;
         auto at = text.find(url);
         ASSERT_NE(at, std::string::npos) << text;
         text.replace(at, url.size(), "http://127.0.0.1:9/v1");
         write_file(t.paths_.codex_config, text);
       },
       "action_required", "open_diagnostics", "responses_verified", is("模型请求已验证，当前发现 3 个模型"), true,
       "stale", 1},
      // `model_provider` names the managed provider, which is gone: Codex cannot load the file.
      {"config.toml lost the provider it names",
       [](StatusCollection& t) {
         std::string text = read_file(t.paths_.codex_config);
         auto at = text.find("[model_providers.tessaly_router]");
         ASSERT_NE(at, std::string::npos) << text;
         // Cuts from the table header to the end of the file, so whatever followed the provider
         // goes too; the line that names it stands above the cut and survives.
         write_file(t.paths_.codex_config, text.substr(0, at));
       },
       "action_required", "open_diagnostics", "responses_verified", is("模型请求已验证，当前发现 3 个模型"), true,
       "stale", 1},
      {"model catalog removed",
       [](StatusCollection& t) { ASSERT_TRUE(fs::remove(*t.saved_state().model_catalog_path)); }, "action_required",
       "configure_router", "responses_verified", is("模型请求已验证，当前发现 3 个模型"), true, "missing", 1},
      {"model catalog cut short",
       [](StatusCollection& t) {
         const fs::path catalog = *t.saved_state().model_catalog_path;
         const std::string text = read_file(catalog);
         // The catalog still exists at its path but is no longer whole, so looking for the file
         // alone would not be enough to call the config verified.
         write_file(catalog, text.substr(0, text.size() / 2));
       },
       "action_required", "configure_router", "responses_verified", is("模型请求已验证，当前发现 3 个模型"), true,
       "missing", 1},
      {"token helper program moved away",
       [](StatusCollection& t) {
         std::string text = read_file(t.paths_.codex_config);
         auto at = text.find("command = \"");
         ASSERT_NE(at, std::string::npos) << text;
         // The searched text is 11 characters long including the opening quote, so the insertion
         // lands just inside it: "/opt/helper" would become "/moved/opt/helper", a program that
         // does not exist.
         text.insert(at + 11, "/moved");
         write_file(t.paths_.codex_config, text);
       },
       "action_required", "configure_router", "responses_verified", is("模型请求已验证，当前发现 3 个模型"), true,
       "missing", 1},
      {"saved key file missing",
       [](StatusCollection& t) { fs::remove(t.paths_.runtime / transaction::kRouterSecretFile); }, "blocked",
       "retry_router", "unreachable", is("Read gateway secret: No such file or directory"), true, "verified", 0},
      // The key file of another setup (renamed before its state, which never came): it is not sent.
      {"key file the state does not name",
       [](StatusCollection& t) { write_file(t.paths_.runtime / transaction::kRouterSecretFile, "sk-other"); },
       "blocked", "retry_router", "unreachable", is("Gateway secret does not belong to Tessaly state"), true,
       "verified", 0},
      // config.toml still names the provider: not merely "not set up".
      {"install state unreadable",
       [](StatusCollection& t) { write_file(setup::state_path(t.paths_.runtime), "{not json"); }, "action_required",
       "open_diagnostics", "not_configured", is("尚未设置模型服务"), false, "stale", 0},
      {"install state and config.toml gone",
       [](StatusCollection& t) {
         // With config.toml gone as well, nothing names the managed provider any more. The result
         // is missing with an offer to set up, where the row above ends as stale and points to
         // diagnostics.
         fs::remove(setup::state_path(t.paths_.runtime));
         fs::remove(t.paths_.codex_config);
       },
       "action_required", "configure_router", "not_configured", is("尚未设置模型服务"), false, "missing", 0},
  };
  make_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes what the previous row left, then starts a service before the setup, which needs its
    // address; an earlier row may have destroyed the old one.
    fs::remove_all(paths_.runtime);
    fs::remove_all(paths_.codex_config.parent_path());
    start_service();
    set_up_codex();
    c.arrange(*this);
    // Taken after the damage is done and before the collection, so the difference covers the
    // collection alone. The pointer is null in the row that removes the service.
    const std::size_t before = service_ ? service_->requests().size() : 0;
    Json j = collect_json();
    if (service_) {
      EXPECT_EQ(service_->requests().size() - before, c.requests);
    }
    EXPECT_EQ(j["overall"], c.overall);
    EXPECT_EQ(j["recommendedAction"]["id"], c.action);
    EXPECT_EQ(j["router"]["state"], c.router_state);
    // Derived from the state's name: models_verified and responses_verified have the ending,
    // unreachable and not_configured do not.
    EXPECT_EQ(j["router"]["reachable"], std::string(c.router_state).ends_with("_verified"));
    const std::string detail = j["router"]["detail"].get<std::string>();
    EXPECT_TRUE(c.detail_ok(detail)) << detail;
    // The same text appears a second time at the top level of the record, and the two must agree.
    EXPECT_EQ(j["routerDetail"], detail);
    EXPECT_EQ(j["router"]["lastVerifiedAt"].is_string(), c.last_verified_kept);
    // This follows the saved state and not the key file: in the row where that file is missing the
    // router is unreachable, yet the key still counts as configured.
    EXPECT_EQ(j["router"]["keyConfigured"], std::string(c.router_state) != "not_configured");
    EXPECT_EQ(j["config"]["state"], c.config_state);
    EXPECT_EQ(j["ready"], false);
  }
}

// The user switched models in config.toml, keeping the managed provider: Codex uses the saved service
// with that model, so the settings are in use, named with it, and not a first start. A file that
// differs in more than its model, or whose catalog is gone, is not.
TEST_F(StatusCollection, AModelChangedByHandIsTheUsersChoiceOverWorkingSettings) {
  make_app();
  set_up_codex();
  const std::string written = read_file(paths_.codex_config);
  const auto at = written.find("model = \"gpt-test\"");
  ASSERT_NE(at, std::string::npos) << written;
  std::string changed = written;
  // The 18 characters stop before the line break, so one value changes and the line structure
  // stays.
  changed.replace(at, 18, "model = \"gpt-other\"");
  write_file(paths_.codex_config, changed);

  Json j = collect_json();
  EXPECT_EQ(j["config"]["state"], "user_model") << j.dump(2);
  EXPECT_EQ(j["config"]["model"], "gpt-other");
  EXPECT_EQ(j["config"]["present"], true);
  EXPECT_EQ(j["config"]["effectiveSource"], "user");
  EXPECT_EQ(j["overall"], "ready");
  EXPECT_EQ(j["recommendedAction"]["id"], "open_chatgpt");
  // The router part keeps the model saved by the setup, while the config part names the one the
  // user chose.
  EXPECT_EQ(j["router"]["model"], "gpt-test");
  EXPECT_EQ(j["configPresent"], true);

  // Another edit beside it: no longer the saved service as the setup wrote it.
  std::string also = changed;
  // Builds on the file with the changed model, so the file now differs in two places. The replaced
  // text is 22 characters long, both quotes included.
  const auto wire = also.find("wire_api = \"responses\"");
  ASSERT_NE(wire, std::string::npos) << also;
  also.replace(wire, 22, "wire_api = \"chat\"");
  write_file(paths_.codex_config, also);
  j = collect_json();
  EXPECT_NE(j["config"]["state"], "user_model") << j.dump(2);
  EXPECT_EQ(j["config"]["present"], false);
  EXPECT_FALSE(j["config"].contains("model"));

  // The chosen model over a catalog that is gone: Codex cannot start either way.
  write_file(paths_.codex_config, changed);
  // The file is back to the accepted edit, so the missing catalog is the one reason for the
  // different answer.
  ASSERT_TRUE(fs::remove(*saved_state().model_catalog_path));
  j = collect_json();
  EXPECT_EQ(j["config"]["state"], "missing") << j.dump(2);
  EXPECT_EQ(j["config"]["present"], false);
}

// No setup is run here, yet none of the rows recommends configure_router: a missing or damaged app
// is to be dealt with first. A damaged app blocks, while an absent one just asks for an action.
TEST_F(StatusCollection, OfficialAppStates) {
  struct Case {
    const char* name;
    std::vector<std::string> bundle;  // make-official-app.sh options; empty: no bundle
    const char* state;
    const char* overall;
    const char* action;
    const char* label;
  };
  const Case cases[] = {
      {"no app", {}, "not_installed", "action_required", "open_install_guide", "查看安装说明"},
      {"wrong team", {"--team", "AAAAAAAAAA"}, "needs_repair", "blocked", "open_diagnostics", "查看修复方案"},
      {"unsigned", {"--unsigned"}, "needs_repair", "blocked", "open_diagnostics", "查看修复方案"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's bundle, so the row without options really finds no app.
    fs::remove_all(home_ / "Applications");
    if (!c.bundle.empty()) make_app(c.bundle);
    Json j = collect_json();
    EXPECT_EQ(j["app"]["state"], c.state);
    EXPECT_EQ(j["app"]["installed"], false);
    // Compared with the detector's own answer, so this test checks that the text is passed through
    // and not how it is worded.
    EXPECT_EQ(j["app"]["detail"], official_app::detect_official_app().detail);
    EXPECT_EQ(j["overall"], c.overall);
    EXPECT_EQ(j["recommendedAction"]["id"], c.action);
    EXPECT_EQ(j["recommendedAction"]["label"], c.label);
  }
}

TEST_F(StatusCollection, OnlyAnOlderNumberedSnapshotIsABackup) {
  make_app();
  // The numbered file in the runtime folder is the older scheme. It counts as a backup although it
  // records that none of the files existed at the time, and no transaction snapshot stands beside
  // it.
  write_file(paths_.runtime / "snapshot.5.json",
             R"({"version":"0.9.1","timestamp":"5","codexConfigExisted":false,"stateExisted":false,)"
             R"("modelsExisted":false,"keyExisted":false})");
  Json j = collect_json();
  EXPECT_EQ(j["config"]["backupAvailable"], true);
  EXPECT_EQ(j["backupAvailable"], true);
}

// ---------------------------------------------------------------------------------------------
// Interrupted transactions

TEST_F(StatusCollection, InterruptedTransactionIsRolledBack) {
  make_app();
  set_up_codex();
  const std::string configured = read_file(paths_.codex_config);
  { transaction::ConfigTransaction left = open_transaction("tx-left"); }  // the holder is gone

  // Collecting performs the rollback before it judges the config, so this one call both puts the
  // file back and already reports it as verified.
  Json j = collect_json();
  EXPECT_EQ(read_file(paths_.codex_config), configured);
  EXPECT_FALSE(fs::exists(paths_.runtime / transaction::kActiveRecordName));
  EXPECT_EQ(j["config"]["state"], "verified");
  // The rolled back transaction is the latest one, so its id replaces that of the successful
  // setup.
  EXPECT_EQ(j["config"]["lastTransactionId"], "tx-left");
  EXPECT_EQ(j["overall"], "ready");
}

TEST_F(StatusCollection, TamperedSnapshotShowsAFailedRollback) {
  make_app();
  set_up_codex();
  { transaction::ConfigTransaction left = open_transaction("tx-tampered"); }
  // Alters the stored copy after the transaction was abandoned. A rollback that depends on this
  // copy has to be reported as failed.
  write_file(paths_.runtime / "snapshots/tx-tampered" / (std::string(transaction::kCodexConfigId) + ".bak"),
             "model = \"tampered\"\n");

  // The second round shows that the failure lasts: the active record stays on disk, so a later
  // collection meets the same transaction again and must not report a working state.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Json j = collect_json();
    EXPECT_EQ(j["config"]["state"], "rollback_failed");
    EXPECT_EQ(j["overall"], "blocked");
    EXPECT_EQ(j["recommendedAction"], Json::parse(R"({"id":"open_diagnostics","label":"查看恢复详情"})"));
    EXPECT_EQ(j["ready"], false);
    EXPECT_TRUE(fs::exists(paths_.runtime / transaction::kActiveRecordName));
  }
}

TEST_F(StatusCollection, TransactionHeldByAnotherThreadIsLeftAlone) {
  make_app();
  set_up_codex();
  transaction::ConfigTransaction held = open_transaction("tx-held");

  Json j;
  // Another thread collects while this one keeps the transaction, so the collection meets it as an
  // outsider. The join comes before `j` is read, which rules out a race on it.
  std::thread reader([&] { j = collect_json(); });
  reader.join();

  // The half-written text has to survive: rolling it back would pull the file away from a writer
  // that is still at work.
  EXPECT_EQ(read_file(paths_.codex_config), "model = \"half-written\"\n");
  EXPECT_TRUE(fs::exists(paths_.runtime / transaction::kActiveRecordName));
  EXPECT_EQ(j["config"]["state"], "missing");  // in progress, not a failed rollback
  EXPECT_EQ(j["overall"], "action_required");
  // The commit still succeeds, so the collection has not taken over or closed the transaction.
  EXPECT_TRUE(held.commit("2024-05-01T10:00:01Z").ok());
}

// ---------------------------------------------------------------------------------------------
// Failures of the status as a whole

TEST_F(StatusCollection, UnlistableBackupFolderFailsTheStatus) {
  struct Case {
    const char* name;
    bool committed_snapshot;  // with one, the older scheme is never searched
    // The folder whose listing fails. It also decides the message, since each backup scheme
    // reports its own.
    fs::path folder;
    const char* text;
  };
  const Case cases[] = {
      {"snapshots folder", true, paths_.runtime / "snapshots", "读取事务快照失败: Permission denied (os error 13)"},
      {"runtime folder", false, paths_.runtime, "读取配置快照目录失败: Permission denied (os error 13)"},
  };
  make_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row without old snapshots; in the second row the runtime folder stays empty, so
    // the search goes on to the older scheme.
    fs::remove_all(paths_.runtime);
    if (c.committed_snapshot) {
      set_up_codex();
    } else {
      fs::create_directories(paths_.runtime);
    }
    // Fails just the listing of the one folder with EACCES, which is 13 in the expected text.
    // Unlike real permissions this also works for root. The hook lives until the end of the round,
    // so the next round's cleanup and setup run without it.
    files::ScopedFaultHook hook(
        [&](FsOp op, const fs::path& path) { return op == FsOp::list && path == c.folder ? EACCES : 0; });
    auto status = collect_system_status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.text);
  }
}

TEST_F(StatusCollection, SnapshotsFolderWithoutReadPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: a folder without read permission stays readable";
  make_app();
  set_up_codex();
  // Write and search permission remain, so files can still be reached by name and it is the
  // listing that fails. TearDown gives the permission back.
  fs::permissions(paths_.runtime / "snapshots", fs::perms::owner_write | fs::perms::owner_exec);
  auto status = collect_system_status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "读取事务快照失败: Permission denied (os error 13)");
}

TEST_F(StatusCollection, WithoutAHomeDirectoryTheStatusFails) {
  // Without a home no paths can be worked out, so an error is returned and not a record with gaps.
  unsetenv("HOME");
  auto status = collect_system_status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), core::kNoHomeDirText);
}

// ---------------------------------------------------------------------------------------------
// The commands

class StatusCommands : public StatusCollection {
 public:
  // Binds just the status and install commands to a registry made for this one call, so no command
  // state carries over. The sink is declared before the surface that refers to it and is therefore
  // destroyed after it.
  app::Reply invoke(const std::string& name) {
    app::CommandRegistry registry;
    app::bind_status_commands(registry);
    app::bind_install_app_commands(registry);
    core::NullEventSink sink;
    app::CommandSurface surface(sink, std::move(registry));
    return surface.invoke_blocking(name, "{}");
  }
};

TEST_F(StatusCommands, BothAnswerTheRecord) {
  make_app();
  set_up_codex();
  // With an app already in place the install command has nothing to install and answers with the
  // same kind of record as the status command.
  for (const char* name : {"get_system_status", "install_chatgpt_app"}) {
    SCOPED_TRACE(name);
    app::Reply reply = invoke(name);
    ASSERT_EQ(reply.kind, app::Reply::Kind::Value) << reply.json;
    Json j = Json::parse(reply.json);
    EXPECT_EQ(j["schemaVersion"], 1);
    EXPECT_EQ(j["overall"], "ready");
    EXPECT_EQ(j["platform"], "Linux");
  }
}

TEST_F(StatusCommands, FailuresCarryTheCommandsStage) {
  struct Case {
    const char* name;
    const char* command;
    std::function<void(StatusCommands&)> arrange;
    // A function, because one expected text contains the detector's detail and can be known only
    // once the row's bundle exists.
    std::function<std::string()> text;  // found in the envelope's technical detail
    const char* stage;
  };
  auto fixed = [](std::string text) { return [text] { return text; }; };
  const Case cases[] = {
      {"status without a home", "get_system_status", [](StatusCommands&) { unsetenv("HOME"); },
       fixed(core::kNoHomeDirText), "system_status"},
      {"install without an app", "install_chatgpt_app", [](StatusCommands&) {}, fixed(kInstallGuidanceText),
       "install_chatgpt"},
      {"install with a damaged app", "install_chatgpt_app", [](StatusCommands& t) { t.make_app({"--unsigned"}); },
       [] {
         return "检测到 Codex 异常软件包，发布者、签名或安装状态不可信：" + official_app::detect_official_app().detail;
       },
       "install_chatgpt"},
      {"install with an app but no home", "install_chatgpt_app",
       [](StatusCommands& t) {
         t.make_app();
         // Without HOME the app in the home folder cannot be found through it, so that folder is
         // declared the system one. Otherwise the row would end at the guidance for a missing app
         // and never reach the missing home.
         official_app::set_system_applications_dir(t.home_ / "Applications");
         unsetenv("HOME");
       },
       fixed(core::kNoHomeDirText), "install_chatgpt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what earlier rows changed for the process: HOME, the system folder and the bundle.
    setenv("HOME", home_.c_str(), 1);
    official_app::set_system_applications_dir(root_ / "Applications");
    fs::remove_all(home_ / "Applications");
    c.arrange(*this);
    // Evaluated after the arrangement and before the command, so the expected text describes the
    // same app that the command will meet.
    const std::string expected = c.text();
    app::Reply reply = invoke(c.command);
    ASSERT_EQ(reply.kind, app::Reply::Kind::Rejection) << reply.json;
    Json envelope = Json::parse(reply.json);
    EXPECT_EQ(envelope["stage"], c.stage);
    // The detail may hold more than the expected text, so this looks for it inside, while the
    // stage must match exactly.
    EXPECT_NE(envelope["technical"]["detail"].get<std::string>().find(expected), std::string::npos) << expected << "\n"
                                                                                                    << reply.json;
  }
}

}  // namespace
}  // namespace tessaly::status
