/*
 * Runs the lifecycle actions (restore the config, delete the data, the hand-offs) on real files
 * under a temporary home. An action is validated against a collected status, does its work, and
 * reports the status before and after it. The restore works inside a config transaction, so many
 * tests prepare snapshots, an install state or an unfinished transaction first and then compare
 * config.toml and the records left on disk. Fault hooks play a failing disk or another program
 * writing at a chosen moment. The last two tests go through the command surface instead of calling
 * the functions directly.
 */
#include "status/lifecycle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "app/command_surface.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/test_files.hpp"
#include "official_app/official_app.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/codex_user_lines.hpp"
#include "setup/disconnect_restore.hpp"
#include "setup/install_state.hpp"
#include "status/lifecycle_actions.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/recovery.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fakes::read_file;
using fakes::write_file;

// A user's config.toml after a setup: their own keys and comments around the managed entries;
// {catalog} is the catalog a setup writes.
constexpr const char* kManagedConfig =
    "# my settings\n"
    "approval_policy = \"on-request\"  # ask first\n"
    "model = \"gpt-test\"\n"
    "model_provider = \"tessaly_router\"\n"
    "model_catalog_json = \"{catalog}\"\n"
    "\n"
    "[profiles.review]\n"
    "model = \"o3\"\n"
    "\n"
    "[model_providers.tessaly_router]\n"
    "name = \"Tessaly\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "wire_api = \"responses\"\n"
    "\n"
    "[model_providers.tessaly_router.auth]\n"
    "command = \"/opt/tessaly/tessaly\"\n"
    "args = [\"--tessaly-token-helper\", \"/x/config.json\"]\n";

// The confirmation defaults to empty, which suits open_official_app_management, the action here
// that is accepted without a token, and also serves to test a missing token.
LifecycleActionRequest request(std::string id, std::string confirmation = "") {
  return LifecycleActionRequest{std::move(id), std::move(confirmation)};
}

// Gives a test its own home and its own applications folder, so that neither the developer's real
// config nor an installed app can change a result.
class Lifecycle : public ::testing::Test {
 protected:
  // The order matters: HOME has to point into the temporary directory before resolve_paths() runs,
  // or the tests would work on the real user's files.
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-lifecycle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HOME", (root_ / "home").c_str(), 1);
    unsetenv("USERPROFILE");
    fs::create_directories(root_ / "Applications");
    // This folder stays empty, which is why the expected results say that the official app is not
    // installed.
    official_app::set_system_applications_dir(root_ / "Applications");
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    paths_ = *paths;
    data_root_ = core::tessaly_data_root(paths_.runtime);
  }
  void TearDown() override {
    // The override is set through a free function and outlives the fixture object, so it is
    // cleared by hand.
    official_app::set_system_applications_dir(std::nullopt);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A failed collection is recorded and a default status returned, because ASSERT macros cannot be
  // used in a function that returns a value. The test goes on with that default.
  LifecycleStatusV1 status(std::optional<fs::path> bundle = std::nullopt) {
    auto collected = collect_lifecycle_status_at(paths_, bundle);
    EXPECT_TRUE(collected.ok()) << (collected.ok() ? "" : collected.error());
    return collected.value_or(LifecycleStatusV1{});
  }

  // The bundle is handed over as a callback that holds its own copy. Without an argument it
  // answers nullopt, which means there is no application bundle to uninstall.
  core::Result<LifecycleActionResultV1> run(const LifecycleActionRequest& r,
                                            std::optional<fs::path> bundle = std::nullopt) {
    return run_lifecycle_action_at(
        paths_, [bundle] { return bundle; }, r);
  }

  // The catalog path depends on the temporary root, so it is filled in at run time. The 9 is the
  // length of "{catalog}": seven letters and two braces.
  std::string managed_config() const {
    std::string text = kManagedConfig;
    text.replace(text.find("{catalog}"), 9, (paths_.runtime / "models.json").string());
    return text;
  }

  // With the error_code overload a missing snapshots folder yields the end iterator, so the result
  // is an empty list and not an exception.
  std::vector<fs::path> snapshot_dirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(paths_.runtime / "snapshots", ec)) out.push_back(entry.path());
    return out;
  }

  fs::path root_, data_root_;
  core::InstallerPaths paths_;
  fakes::SavedEnvironment environment_;
};

// Takes one home through several states: empty, managed, a config that mentions the provider in a
// comment, and a config that cannot be read.
TEST_F(Lifecycle, StatusReportsWhatIsThere) {
  LifecycleStatusV1 empty = status();
  // Compared as one string, so key names, their order and the defaults are pinned together. The
  // JSON keys say "assistant" where the C++ fields say "tessaly", and a change to one must leave
  // the other as it is.
  EXPECT_EQ(core::to_compact(empty.to_json()),
            R"({"schemaVersion":1,"assistantUninstallMode":"unavailable","assistantUninstallAvailable":false,)"
            R"("managedConfigPresent":false,"assistantDataPresent":false,"officialAppInstalled":false,)"
            R"("officialAppTrusted":false,"dataRemovalBlocked":false,"defaultPreservesConfig":true,)"
            R"("defaultPreservesData":true,"defaultPreservesOfficialApp":true})");
  EXPECT_EQ(data_root_.filename(), "Tessaly");
  EXPECT_FALSE(fs::exists(paths_.runtime)) << "collecting writes nothing";

  write_file(paths_.codex_config, managed_config());
  // An empty runtime directory is already enough for the data to count as present.
  fs::create_directories(paths_.runtime);
  // The bundle path is not created on disk. Being given a path is what turns the uninstall mode
  // from "unavailable" into "finder".
  LifecycleStatusV1 full = status(root_ / "Tessaly.app");
  EXPECT_EQ(full.tessaly_uninstall_mode, "finder");
  EXPECT_TRUE(full.tessaly_uninstall_available);
  EXPECT_TRUE(full.managed_config_present);
  EXPECT_TRUE(full.data_removal_blocked);
  EXPECT_TRUE(full.tessaly_data_present);

  // Only a comment names the provider: not managed.
  write_file(paths_.codex_config, "# tessaly_router was here\napproval_policy = \"never\"\n");
  EXPECT_FALSE(status().managed_config_present);

  // A config that cannot be read fails the collection.
  fs::remove(paths_.codex_config);
  // A directory in the file's place makes the read fail for any user, while permission bits would
  // not stop a test run as root.
  fs::create_directories(paths_.codex_config);
  auto failed = collect_lifecycle_status_at(paths_, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("读取 Codex 配置失败: ")) << failed.error();
}

TEST_F(Lifecycle, ValidationChecksIdThenTokenThenGuard) {
  // Two statuses cover the guards. In `open` the uninstall is available and the data free. In
  // `blocked` the data is in use, and the uninstall flag keeps its default, so the same status
  // also serves as the one without an uninstall entry.
  LifecycleStatusV1 open;
  open.tessaly_uninstall_available = true;
  LifecycleStatusV1 blocked;
  blocked.data_removal_blocked = true;
  struct Case {
    LifecycleActionRequest request;
    const LifecycleStatusV1* status;
    const char* answer;  // the canonical id, or the refusal
    bool accepted;
  };
  // The id is trimmed, including the wide space U+3000, but is otherwise strict: capitals, dashes
  // and dots are refused. The two long ids fix the limit: 65 letters get the id error, while 64
  // pass the id check and fail on the missing token. So an unknown but well-formed id is answered
  // as an unconfirmed one. The token is not trimmed, as the trailing space after
  // UNINSTALL_ASSISTANT shows, and the restore's token is not simply its id in capitals.
  const Case cases[] = {
      {request(" \tdelete_assistant_data\u3000", "DELETE_ASSISTANT_DATA"), &open, "delete_assistant_data", true},
      {request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"), &blocked,
       "restore_pre_assistant_config", true},
      {request("uninstall_assistant", "UNINSTALL_ASSISTANT"), &open, "uninstall_assistant", true},
      {request("open_official_app_management"), &blocked, "open_official_app_management", true},
      {request("open_official_app_management", "anything at all"), &open, "open_official_app_management", true},
      {request("Delete_assistant_data", "DELETE_ASSISTANT_DATA"), &open, kLifecycleIdInvalidText, false},
      {request("delete-assistant-data"), &open, kLifecycleIdInvalidText, false},
      {request("delete.data"), &open, kLifecycleIdInvalidText, false},
      {request("   "), &open, kLifecycleIdInvalidText, false},
      {request(std::string(65, 'a')), &open, kLifecycleIdInvalidText, false},
      {request(std::string(64, 'a')), &open, kLifecycleConfirmText, false},
      {request("uninstall_assistant", "uninstall_assistant"), &open, kLifecycleConfirmText, false},
      {request("uninstall_assistant", "UNINSTALL_ASSISTANT "), &open, kLifecycleConfirmText, false},
      {request("restore_pre_assistant_config", "RESTORE_PRE_ASSISTANT_CONFIG"), &open, kLifecycleConfirmText, false},
      {request("delete_assistant_data"), &open, kLifecycleConfirmText, false},
      // The token is checked before the guard.
      {request("delete_assistant_data", "DELETE"), &blocked, kLifecycleConfirmText, false},
      {request("uninstall_assistant", "nope"), &blocked, kLifecycleConfirmText, false},
      {request("delete_assistant_data", "DELETE_ASSISTANT_DATA"), &blocked, kDataInUseText, false},
      {request("uninstall_assistant", "UNINSTALL_ASSISTANT"), &blocked, kNoUninstallEntryText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.action_id + " / " + c.request.confirmation);
    auto answer = validate_action(c.request, *c.status);
    ASSERT_EQ(answer.ok(), c.accepted);
    // An accepted request answers with the trimmed id, so later steps can compare it with the
    // constants directly.
    EXPECT_EQ(answer.ok() ? answer.value() : answer.error(), c.answer);
  }
}

// Decoding checks shape and types and leaves the content alone: " x " keeps its spaces, since
// trimming belongs to validate_action. Unknown keys are ignored, and a null confirmation counts as
// an empty one.
TEST_F(Lifecycle, RequestDecoding) {
  auto full = lifecycle_action_request_from_json(Json::parse(R"({"actionId":" x ","confirmation":"Y","extra":1})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->action_id, " x ");
  EXPECT_EQ(full->confirmation, "Y");
  auto bare = lifecycle_action_request_from_json(Json::parse(R"({"actionId":"x","confirmation":null})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->confirmation, "");
  // A request may also come as a list, read by position: the id, then the confirmation.
  auto listed = lifecycle_action_request_from_json(Json::parse(R"(["x","Y"])"));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->confirmation, "Y");
  // The id is required and must be a string. In list form both an empty list and a third element
  // are refused, unlike an extra key in an object.
  for (const char* refused : {R"({"confirmation":"Y"})", R"({"actionId":null})", R"({"actionId":3})", R"([])",
                              R"(["a","b","c"])", R"({"actionId":"x","confirmation":false})"}) {
    EXPECT_FALSE(lifecycle_action_request_from_json(Json::parse(refused)).ok()) << refused;
  }
}

TEST_F(Lifecycle, RestoreRemovesOnlyTheManagedContentInACommittedTransaction) {
  write_file(paths_.codex_config, managed_config());
  auto result = run(request(" restore_pre_assistant_config ", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(result.ok()) << result.error();
  // assistantDataPresent goes from false to true although the action installs nothing: the
  // transaction writes its snapshot and records into the runtime directory, and these count as
  // data.
  EXPECT_EQ(core::to_compact(result->to_json()),
            R"({"schemaVersion":1,"actionId":"restore_pre_assistant_config","status":"completed","changed":true,)"
            R"("appExitRequested":false,"summary":"已移除助手管理的 Codex 设置，其他设置保持不变",)"
            R"("before":{"managedConfigPresent":true,"assistantDataPresent":false,"officialAppInstalled":false},)"
            R"("after":{"managedConfigPresent":false,"assistantDataPresent":true,"officialAppInstalled":false}})");
  // The top-level model, model_provider and model_catalog_json are gone, together with both
  // provider tables. The model inside [profiles.review] stays, as do the user's comments,
  // including the one at the end of a line.
  EXPECT_EQ(read_file(paths_.codex_config),
            "# my settings\napproval_policy = \"on-request\"  # ask first\n\n[profiles.review]\nmodel = \"o3\"\n");
  auto last = transaction::last_transaction(paths_.runtime);
  ASSERT_TRUE(last.ok() && *last);
  EXPECT_EQ((*last)->operation, kLifecycleRestoreOperation);
  EXPECT_EQ((*last)->status, transaction::TransactionStatus::committed);
  // The active record marks a transaction that still has to be finished or recovered, so it must
  // be gone after a commit.
  EXPECT_FALSE(fs::exists(paths_.runtime / transaction::kActiveRecordName));

  // Again: nothing managed, no new transaction.
  auto again = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->outcome.status, "not_needed");
  EXPECT_EQ(again->outcome.summary, "当前没有助手管理的 Codex 设置");
  EXPECT_FALSE(again->outcome.changed);
  // Still the single snapshot of the first run: the second found nothing to do before it came to
  // open a transaction.
  EXPECT_EQ(snapshot_dirs().size(), 1u);
}

// An older version's setup took the user's own provider under an id it used (`local_ollama`); the
// snapshot of that first setup still holds it. The restore gives it back, or, where it cannot, names
// it and where the original is kept.
TEST_F(Lifecycle, RestoreGivesBackWhatAnOlderVersionsFirstSetupTook) {
  const std::string section =
      "[model_providers.local_ollama]\nname = \"My Ollama\"\nbase_url = \"http://127.0.0.1:11434/v1\"\n";
  const std::string inline_table =
      "[model_providers]\nlocal_ollama = { name = \"My Ollama\", base_url = \"http://127.0.0.1:11434/v1\" }\n";
  // What managed_config() becomes once the managed entries are taken out. The expected texts below
  // are this plus whatever was given back.
  const std::string cleaned =
      "# my settings\napproval_policy = \"on-request\"  # ask first\n\n[profiles.review]\nmodel = \"o3\"\n";
  struct Case {
    const char* name;
    std::string provider;        // the user's own, before the first setup
    std::string later;           // what the file holds besides the managed entries at the restore
    std::string state_provider;  // the provider id the install state names
    std::string expected;        // config.toml afterwards
    bool named_only;             // named in the summary with the original's place, not given back
  };
  // In the third row the user has a newer table of the same id, so the old one must not overwrite
  // or double it. In the fourth the install state claims the id for the program, so the restore
  // cannot tell whose table it was and leaves the file without it.
  const Case cases[] = {
      {"a table", section, "", "tessaly_router", cleaned + "\n" + section, false},
      {"an inline table", inline_table, "", "tessaly_router", cleaned + "\n" + inline_table, false},
      {"the user has one of that id again", section, "\n[model_providers.local_ollama]\nname = \"New\"\n",
       "tessaly_router", cleaned + "\n[model_providers.local_ollama]\nname = \"New\"\n", false},
      {"the install state names the id as the program's", section, "", "local_ollama", cleaned, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows must not see one another's snapshots or install state, and the transaction ids are used
    // again in the next row, so the whole home goes.
    fs::remove_all(root_ / "home");
    const auto files = setup::managed_configuration_files(paths_);
    // The older version's first setup: its snapshot holds the user's file; it wrote its entries and
    // dropped the provider.
    write_file(paths_.codex_config, cleaned + "\n" + c.provider);
    // begin() takes the snapshot, so the user's file has to be on disk before this call and the
    // managed text may be written only after it.
    auto first = transaction::ConfigTransaction::begin(paths_.runtime, "tx-older", "configure", "2024-05-01T10:00:00Z",
                                                       "0.9.12", files);
    ASSERT_TRUE(first.ok()) << first.error();
    setup::InstallState state;
    state.version = "0.9.12";
    state.provider_id = c.state_provider;
    state.provider_display_name = "Tessaly Router";
    state.model = "gpt-test";
    state.gateway_base_url = "http://127.0.0.1:9/v1";
    state.token_mode = "none";
    state.wire_api = "responses";
    state.model_catalog_path = (paths_.runtime / "models.json").string();
    ASSERT_TRUE(setup::write_state(paths_.runtime, state).ok());
    // Written between begin and commit, as a setup does: the snapshot keeps the old file while the
    // live one now holds the managed entries and whatever the user added later.
    write_file(paths_.codex_config, managed_config() + c.later);
    ASSERT_TRUE(first->commit("2024-05-01T10:00:01Z").ok());
    // A later setup of this version: its snapshot no longer holds the provider.
    auto second = transaction::ConfigTransaction::begin(paths_.runtime, "tx-later", "configure", "2024-06-01T10:00:00Z",
                                                        "0.9.16", files);
    // From here the newest snapshot is one of an already managed file. The restore has to look
    // back to tx-older to find the user's provider.
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(second->commit("2024-06-01T10:00:01Z").ok());

    auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->outcome.status, "completed");
    EXPECT_EQ(read_file(paths_.codex_config), c.expected);
    const std::string& summary = result->outcome.summary;
    // There are three summaries: the table is named with the path of the copy in tx-older, it is
    // named as given back, or, when the user has defined that id again, it is not mentioned.
    if (c.named_only) {
      EXPECT_EQ(summary,
                "已移除助手管理的 Codex 设置，其他设置保持不变；助手早期版本设置时移除的 "
                "[model_providers.local_ollama] 未能自动放回，原设置保存在 " +
                    (paths_.runtime / "snapshots/tx-older/codex-config.bak").string());
    } else if (c.later.empty()) {
      EXPECT_EQ(summary,
                "已移除助手管理的 Codex 设置，并放回了助手早期版本设置时移除的 [model_providers.local_ollama]，"
                "其他设置保持不变");
    } else {
      EXPECT_EQ(summary, "已移除助手管理的 Codex 设置，其他设置保持不变");
    }
    EXPECT_FALSE(result->after.managed_config_present);
  }

  // The provider was all the user had, in a file only they could read: the clean removes the file,
  // and it comes back with the provider alone and the user's permission bits.
  fs::remove_all(root_ / "home");
  write_file(paths_.codex_config, section);
  // Set before begin(), because the restore removes the live file and these bits must still be
  // known when it is created again.
  fs::permissions(paths_.codex_config, fs::perms::owner_read | fs::perms::owner_write);
  auto first = transaction::ConfigTransaction::begin(paths_.runtime, "tx-older", "configure", "2024-05-01T10:00:00Z",
                                                     "0.9.12", setup::managed_configuration_files(paths_));
  ASSERT_TRUE(first.ok()) << first.error();
  setup::InstallState state;
  state.version = "0.9.12";
  state.provider_id = "tessaly_router";
  state.provider_display_name = "Tessaly Router";
  state.model = "gpt-test";
  state.gateway_base_url = "http://127.0.0.1:9/v1";
  state.token_mode = "none";
  state.wire_api = "responses";
  ASSERT_TRUE(setup::write_state(paths_.runtime, state).ok());
  write_file(paths_.codex_config,
             "model_provider = \"tessaly_router\"\n[model_providers.tessaly_router]\nname = \"Tessaly\"\n");
  ASSERT_TRUE(first->commit("2024-05-01T10:00:01Z").ok());
  auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(paths_.codex_config), section);
  // Masked to the read, write and execute bits. Owner read and write is 0600, so a file made anew
  // with default permissions, often 0644, would fail here.
  EXPECT_EQ(fs::status(paths_.codex_config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The same managed text as at the end of the test above, but with no snapshot that holds anything
// of the user's. Nothing is left to write, so the file goes and is not kept empty.
TEST_F(Lifecycle, RestoreOfAnOnlyManagedFileDeletesIt) {
  write_file(paths_.codex_config,
             "model_provider = \"tessaly_router\"\n[model_providers.tessaly_router]\nname = \"Tessaly\"\n");
  auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->outcome.status, "completed");
  EXPECT_FALSE(fs::exists(paths_.codex_config));
}

// The need for work is settled before a transaction begins. Otherwise a restore with nothing to do
// would create the runtime directory, and with it data that the delete action would then report.
TEST_F(Lifecycle, RestoreWithoutConfigOpensNoTransaction) {
  auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->outcome.status, "not_needed");
  EXPECT_FALSE(fs::exists(paths_.runtime / "snapshots"));
  EXPECT_FALSE(fs::exists(paths_.runtime / transaction::kLastRecordName));
}

// A profile of the user's that names the managed provider or a catalog of its own is the user's
// text: the restore keeps it, and afterwards nothing counts as managed, so the data may go.
TEST_F(Lifecycle, RestoreKeepsAProfileThatNamesTheProviderOrACatalog) {
  // After the restore the first profile still contains the provider's id, and the second still has
  // a catalog key. Looking for those words anywhere in the file would therefore call it managed
  // and block the data removal for good.
  const char* const profiles[] = {
      "[profiles.mine]\nmodel_provider = \"tessaly_router\"\n",
      "[profiles.fast]\nmodel_catalog_json = \"/home/me/fast-catalog.json\"  # my own list\n",
  };
  const std::string cleaned =
      "# my settings\napproval_policy = \"on-request\"  # ask first\n\n[profiles.review]\nmodel = \"o3\"\n";
  for (const char* profile : profiles) {
    SCOPED_TRACE(profile);
    write_file(paths_.codex_config, managed_config() + "\n" + profile);
    EXPECT_TRUE(status().data_removal_blocked);
    auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->outcome.status, "completed");
    EXPECT_TRUE(result->before.managed_config_present);
    EXPECT_FALSE(result->after.managed_config_present);
    // The profile comes back byte for byte, with the comment at its end.
    EXPECT_EQ(read_file(paths_.codex_config), cleaned + "\n" + profile);
    auto last = transaction::last_transaction(paths_.runtime);
    ASSERT_TRUE(last.ok() && *last);
    EXPECT_EQ((*last)->status, transaction::TransactionStatus::committed);

    // Collected afresh, not taken from the result, and then passed to validate_action. This shows
    // that the delete would be let through without deleting anything.
    const LifecycleStatusV1 after = status();
    EXPECT_FALSE(after.managed_config_present);
    EXPECT_FALSE(after.data_removal_blocked);
    EXPECT_TRUE(validate_action(request(kDeleteTessalyData, "DELETE_ASSISTANT_DATA"), after).ok());
  }
}

// The user's lines kept by a setup go back once: the restore forgets them in its transaction, so a
// later change of the user's (another provider, a catalog of their own) is theirs and stays.
TEST_F(Lifecycle, RestoreGivesTheKeptLinesBackOnceAndForgetsThem) {
  const std::string user =
      "model = \"gpt-5\"\nmodel_provider = \"azure\"\n\n[model_providers.azure]\nname = \"Azure\"\n";
  write_file(paths_.codex_config, user);
  setup::InstallState state;
  state.version = "0.9.16";
  state.provider_id = "tessaly_router";
  state.provider_display_name = "Tessaly Router";
  state.model = "gpt-test";
  state.gateway_base_url = "http://127.0.0.1:9/v1";
  state.token_mode = "none";
  state.wire_api = "responses";
  state.model_catalog_path = (paths_.runtime / "models.json").string();
  state.installed_at = "1714557600";
  // The lines must be read before write_codex_config replaces them. They go into the install
  // state, and that is saved before the config changes, so the user's values are on disk by the
  // time they leave config.toml.
  auto lines = setup::user_lines_before_setup(paths_.codex_config);
  ASSERT_TRUE(lines.ok() && lines->has_value());
  state.codex_user_lines = **lines;
  ASSERT_TRUE(setup::write_state(paths_.runtime, state).ok());
  ASSERT_TRUE(setup::write_codex_config(paths_.codex_config, state, std::nullopt).ok());

  auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->outcome.status, "completed");
  // The kept lines bring back gpt-5 and azure in their old places, so the file equals the original
  // exactly.
  EXPECT_EQ(read_file(paths_.codex_config), user);
  auto forgotten = setup::read_state(paths_.runtime);
  ASSERT_TRUE(forgotten.ok()) << forgotten.error();
  // The install state itself stays. Just the kept lines are cleared.
  EXPECT_FALSE(forgotten->codex_user_lines.has_value());

  // The user has moved on from gpt-5 and azure to gpt-6 and another provider. Had the state still
  // held the kept lines, this restore would have had old values to put over the new ones.
  const std::string switched =
      "model = \"gpt-6\"\nmodel_provider = \"other\"\n"
      "model_catalog_json = \"/home/me/mine.json\"\n\n[model_providers.other]\nname = \"Other\"\n";
  write_file(paths_.codex_config, switched);
  // A top-level catalog key counts as managed when it leads to the program's own models.json. This
  // one points elsewhere, so it is the user's.
  EXPECT_FALSE(status().managed_config_present);
  auto again = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->outcome.status, "not_needed");
  EXPECT_EQ(read_file(paths_.codex_config), switched);
}

// An older version's setup replaced the user's `model` and `model_provider` (naming their own
// `local_ollama`) with its own and took that provider's table, keeping no lines: the restore gives
// back the table and the selection from the first snapshot.
TEST_F(Lifecycle, RestoreGivesBackTheSelectionAnOlderVersionsSetupReplaced) {
  const std::string user =
      "model = \"llama3\"\nmodel_provider = \"local_ollama\"\napproval_policy = \"on-request\"\n\n"
      "[model_providers.local_ollama]\nname = \"My Ollama\"\nbase_url = \"http://127.0.0.1:11434/v1\"\n";
  write_file(paths_.codex_config, user);
  auto first = transaction::ConfigTransaction::begin(paths_.runtime, "tx-older", "configure", "2024-05-01T10:00:00Z",
                                                     "0.9.12", setup::managed_configuration_files(paths_));
  ASSERT_TRUE(first.ok()) << first.error();
  // No codex_user_lines are set here, so the snapshot taken by begin() is the one place where the
  // user's selection survives.
  setup::InstallState state;
  state.version = "0.9.12";
  state.provider_id = "tessaly_router";
  state.provider_display_name = "Tessaly Router";
  state.model = "gpt-test";
  state.gateway_base_url = "http://127.0.0.1:9/v1";
  state.token_mode = "none";
  state.wire_api = "responses";
  ASSERT_TRUE(setup::write_state(paths_.runtime, state).ok());
  write_file(paths_.codex_config,
             "model = \"gpt-test\"\nmodel_provider = \"tessaly_router\"\napproval_policy = \"on-request\"\n\n"
             "[model_providers.tessaly_router]\nname = \"Tessaly\"\nbase_url = \"http://127.0.0.1:9/v1\"\n");
  ASSERT_TRUE(first->commit("2024-05-01T10:00:01Z").ok());

  auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->outcome.status, "completed");
  const std::string after = read_file(paths_.codex_config);
  // Parsed and not compared as text, because where the returned lines land in the file is not
  // fixed here. The search for tessaly_router below still covers the whole text, comments
  // included.
  auto parsed = toml::parse(after);
  EXPECT_EQ(parsed["model"].value<std::string>(), "llama3") << after;
  // The selection and the table have to return together: a model_provider that names local_ollama
  // without its table would leave a config that points at nothing.
  EXPECT_EQ(parsed["model_provider"].value<std::string>(), "local_ollama") << after;
  EXPECT_EQ(parsed["approval_policy"].value<std::string>(), "on-request") << after;
  EXPECT_EQ(parsed["model_providers"]["local_ollama"]["name"].value<std::string>(), "My Ollama") << after;
  EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;
  EXPECT_FALSE(result->after.managed_config_present);
}

// The user's own `model` and `model_provider`, kept by the setup. Another program renames the text it
// read before the restore's clean once the commit writes its records, and again after each clean that
// follows: the restore is undone whole, the kept lines stay, and the retry gives them back.
TEST_F(Lifecycle, ARestoreTakenBackKeepsTheUsersLinesForTheRetry) {
  const std::string user =
      "model = \"gpt-5\"\nmodel_provider = \"azure\"\n\n[model_providers.azure]\nname = \"Azure\"\n";
  write_file(paths_.codex_config, user);
  setup::InstallState state;
  state.version = "0.9.16";
  state.provider_id = "tessaly_router";
  state.provider_display_name = "Tessaly Router";
  state.model = "gpt-test";
  state.gateway_base_url = "http://127.0.0.1:9/v1";
  state.token_mode = "none";
  state.wire_api = "responses";
  state.model_catalog_path = (paths_.runtime / "models.json").string();
  state.installed_at = "1714557600";
  auto lines = setup::user_lines_before_setup(paths_.codex_config);
  ASSERT_TRUE(lines.ok() && lines->has_value());
  state.codex_user_lines = **lines;
  ASSERT_TRUE(setup::write_state(paths_.runtime, state).ok());
  ASSERT_TRUE(setup::write_codex_config(paths_.codex_config, state, std::nullopt).ok());
  // The text that the other program read before the restore. Writing it back brings the managed
  // entries in again, so the restore's work is lost while its records say it is done.
  const std::string managed = read_file(paths_.codex_config);
  const fs::path codex_dir = paths_.codex_config.parent_path();
  // Writes a copy and renames it over the config, so the file is replaced in one step, as careful
  // programs do. The rename is the standard library's, so it does not call the fault hook again.
  auto other_writes = [&] {
    const fs::path temp = codex_dir / ".cli-copy";
    write_file(temp, managed);
    fs::rename(temp, paths_.codex_config);
  };
  {
    // The hook makes three foreign writes at most. The first comes when the active record is about
    // to be removed, which is the sign that the commit is under way. The next two follow syncs of
    // the config's directory, so a repeated clean meets the managed text again.
    bool committing = false;
    int writes = 0;
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& path) {
      if (op == files::FsOp::remove && path.filename() == "transaction.active.json" && !committing) {
        committing = true;
        ++writes;
        other_writes();
      } else if (committing && op == files::FsOp::sync_dir && path == codex_dir && writes < 3) {
        ++writes;
        other_writes();
      }
      // Zero lets the operation go ahead. This hook changes files but fails no operation itself.
      return 0;
    });
    auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("恢复助手修改前配置失败，已撤销本次操作: ") + setup::kPutBackText);
  }
  // Clearing the kept lines is part of the same transaction, so undoing the restore must bring
  // them back too. If they were lost here, the retry could remove the managed entries but not
  // return gpt-5 and azure.
  auto kept = setup::read_state(paths_.runtime);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->codex_user_lines, state.codex_user_lines);
  // The restore undid itself completely, so nothing is left for a later recovery. The failed
  // manifest write further down is the opposite case.
  EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));

  // The hook ended with its block, so the retry runs undisturbed.
  auto retried = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(read_file(paths_.codex_config), user);
}

// Another program (the Codex CLI) rewrites config.toml just before the restore's rename: the clean
// runs again on its text, so what it wrote stays and the provider still goes.
TEST_F(Lifecycle, RestoreRedoesItsCleanOnWhatAnotherProgramWroteJustBeforeTheRename) {
  write_file(paths_.codex_config, managed_config());
  const std::string late = "\n[mcp_servers.late]\ncommand = \"late-mcp\"\n";
  bool wrote = false;
  // A lambda called on the spot limits the hook to this one run, so the checks below read the
  // files without it.
  auto result = [&] {
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& path) {
      // The temporary file is synced after the new text is in it and before it is renamed over
      // config.toml. A change made at this point is missing from the text about to be put in
      // place. The flag limits it to one write, so the repeated clean can succeed.
      if (op == files::FsOp::sync_file && !wrote && path.filename().string().starts_with(".config.toml.")) {
        wrote = true;
        const fs::path temp = paths_.codex_config.parent_path() / ".cli-copy";
        // Takes the current text and adds a table, so the managed entries are still there for the
        // second clean to remove.
        write_file(temp, read_file(paths_.codex_config) + late);
        fs::rename(temp, paths_.codex_config);
      }
      return 0;
    });
    return run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  }();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(result->outcome.status, "completed");
  const std::string config = read_file(paths_.codex_config);
  EXPECT_NE(config.find("[mcp_servers.late]"), std::string::npos) << config;
  EXPECT_EQ(config.find("tessaly_router"), std::string::npos) << config;
  EXPECT_FALSE(result->after.managed_config_present);
}

TEST_F(Lifecycle, RestoreFirstRecoversAnInterruptedTransaction) {
  const std::string before = "approval_policy = \"never\"\n";
  write_file(paths_.codex_config, before);
  {
    auto files = setup::managed_configuration_files(paths_);
    auto tx = transaction::ConfigTransaction::begin(paths_.runtime, "left-behind", "configure_codex",
                                                    "2024-05-01T10:00:00Z", "0.9.16", files);
    ASSERT_TRUE(tx.ok()) << tx.error();
    // Marked as writing before the config is touched. The order tells a later recovery that the
    // file may have changed and has to be put back from the snapshot.
    ASSERT_TRUE(tx->mark_writing().ok());
    ASSERT_TRUE(transaction::managed_write(paths_.codex_config, managed_config()).ok());
  }  // dropped unfinished: on disk for the next recovery
  auto result = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(result.ok()) << result.error();
  // The recovery put the user's file back; then nothing was managed.
  EXPECT_EQ(result->outcome.status, "not_needed");
  // The status before the action is collected ahead of the recovery, so it still sees the managed
  // text. That is how a result can say "not_needed" and yet report managed config beforehand.
  EXPECT_TRUE(result->before.managed_config_present);
  EXPECT_EQ(read_file(paths_.codex_config), before);
  EXPECT_FALSE(fs::exists(paths_.runtime / transaction::kActiveRecordName));
}

TEST_F(Lifecycle, FailedManifestWriteLeavesTheTransactionForTheNextRecovery) {
  write_file(paths_.codex_config, managed_config());
  const fs::path active = paths_.runtime / transaction::kActiveRecordName;
  auto result = [&] {
    // The manifest written again once the transaction is open: the "writing" step.
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& path) {
      // The manifest has the same name at every write, so the presence of the active record tells
      // the later write from the first one. Failing the first would stop the transaction before it
      // was open, which is a different case.
      return op == files::FsOp::rename && path.filename() == transaction::kManifestName && fs::exists(active) ? EIO : 0;
    });
    return run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  }();
  ASSERT_FALSE(result.ok());
  // The step to "writing" comes before any edit, so its failure leaves the config untouched. The
  // active record stays, and the next action has to deal with it first.
  EXPECT_EQ(read_file(paths_.codex_config), managed_config());
  EXPECT_TRUE(fs::exists(active));
  // The next one recovers it, then does the work.
  auto next = run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION"));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->outcome.status, "completed");
}

// The catalog Codex still reads is the program's however its path is spelt: its data stays.
TEST_F(Lifecycle, DeleteRefusedWhileCodexNamesTheCatalogInAnotherSpelling) {
  write_file(paths_.runtime / "models.json", "{\"models\":[]}\n");
  // A second way to the same directory, so the two catalog paths differ as text but lead to one
  // file.
  fs::create_directory_symlink(paths_.runtime, root_ / "linked-runtime");
  for (const fs::path& spelling : {paths_.runtime / "." / "models.json", root_ / "linked-runtime" / "models.json"}) {
    SCOPED_TRACE(spelling.string());
    // The config holds this line alone, with no provider, so the refusal rests on the catalog
    // path. A plain text comparison would miss both spellings and delete a file that Codex still
    // reads.
    write_file(paths_.codex_config, "model_catalog_json = \"" + spelling.string() + "\"\n");
    auto refused = run(request("delete_assistant_data", "DELETE_ASSISTANT_DATA"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDataInUseText);
    EXPECT_TRUE(fs::exists(paths_.runtime / "models.json"));
  }
}

TEST_F(Lifecycle, DeleteRefusedWhileManagedThenRemovesTheDataRootWithoutFollowingLinks) {
  // Everything is laid out before the first attempt, so the refusal can be shown to leave the data
  // alone and the second attempt has links to deal with.
  write_file(paths_.codex_config, managed_config());
  write_file(paths_.runtime / "config.json", "{}");
  write_file(paths_.runtime / "themes" / "gallery" / "a" / "meta.json", "{}");
  // Links inside the data root: to a folder and a file outside it, and a dangling one.
  write_file(root_ / "elsewhere" / "keep.txt", "mine");
  // If the removal followed this link, it would empty the folder behind it and keep.txt would be
  // lost. The link itself has to go, or the data root could not be removed.
  fs::create_directory_symlink(root_ / "elsewhere", paths_.runtime / "themes" / "linked-folder");
  fs::create_symlink(root_ / "elsewhere" / "keep.txt", data_root_ / "linked-file");
  fs::create_symlink(root_ / "nowhere", paths_.runtime / "dangling");

  auto refused = run(request("delete_assistant_data", "DELETE_ASSISTANT_DATA"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kDataInUseText);
  EXPECT_TRUE(fs::exists(paths_.runtime / "config.json"));

  // The restore is the way to lift the guard: once the config no longer names the provider or the
  // catalog, the same delete request is accepted.
  ASSERT_TRUE(run(request("restore_pre_assistant_config", "RESTORE_MANAGED_CONFIGURATION")).ok());
  auto deleted = run(request("delete_assistant_data", "DELETE_ASSISTANT_DATA"));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  // The restore ran first, so the status before the delete already shows no managed config. The
  // data still shows as present, and it includes the snapshot that the restore has just made.
  EXPECT_EQ(core::to_compact(deleted->to_json()),
            R"({"schemaVersion":1,"actionId":"delete_assistant_data","status":"completed","changed":true,)"
            R"("appExitRequested":false,"summary":"已删除助手运行数据、备份、主题和保存的密钥",)"
            R"("before":{"managedConfigPresent":false,"assistantDataPresent":true,"officialAppInstalled":false},)"
            R"("after":{"managedConfigPresent":false,"assistantDataPresent":false,"officialAppInstalled":false}})");
  // symlink_status does not follow links, so a link left at this path would be noticed even if its
  // target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_root_)));
  EXPECT_EQ(read_file(root_ / "elsewhere" / "keep.txt"), "mine");
  EXPECT_TRUE(fs::exists(paths_.codex_config)) << "Codex's own files stay";

  auto again = run(request("delete_assistant_data", "DELETE_ASSISTANT_DATA"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->outcome.status, "not_needed");
  EXPECT_EQ(again->outcome.summary, "当前没有助手运行数据");
}

TEST_F(Lifecycle, DeleteThatFailsMidwayStopsWithTheSystemsText) {
  write_file(paths_.runtime / "a-first" / "file", "x");
  write_file(paths_.runtime / "locked" / "file", "x");
  auto result = [&] {
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& path) {
      // Fails the removal of one chosen file and lets the others through. Nothing here depends on
      // the order in which the two folders are visited, so a-first may or may not be gone
      // afterwards.
      return op == files::FsOp::remove && path == paths_.runtime / "locked" / "file" ? EACCES : 0;
    });
    return run(request("delete_assistant_data", "DELETE_ASSISTANT_DATA"));
  }();
  ASSERT_FALSE(result.ok());
  // The hook's error number ends up in the message: EACCES is 13 on Linux, shown with the system's
  // own wording.
  EXPECT_EQ(result.error(), "删除助手数据目录失败: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(paths_.runtime / "locked" / "file"));
  // A half-removed data root still counts as present, so the user can see that something is left
  // and ask for the delete again.
  EXPECT_TRUE(status().tessaly_data_present);
}

TEST_F(Lifecycle, HandOffsNeedWhatTheyShow) {
  auto no_bundle = run(request("uninstall_assistant", "UNINSTALL_ASSISTANT"));
  ASSERT_FALSE(no_bundle.ok());
  EXPECT_EQ(no_bundle.error(), kNoUninstallEntryText);
  // Called directly, because the action above is refused in validation and does not get as far as
  // this function, which has its own text for a missing bundle.
  EXPECT_EQ(reveal_tessaly_bundle(std::nullopt).error(), "当前安装环境没有可定位的助手应用包");

  // This action needs no token, so the empty request passes validation and the refusal comes from
  // the lookup in the empty applications folder.
  auto no_app = run(request("open_official_app_management"));
  ASSERT_FALSE(no_app.ok());
  EXPECT_EQ(no_app.error(), "当前未检测到 Codex");
}

// A second gated lifecycle command while one runs is refused at once, in the same process.
TEST_F(Lifecycle, SecondActionWhileOneRunsIsBusy) {
  write_file(paths_.codex_config, managed_config());
  // The mutex guards both flags. `inside` tells the test that the first command is at work, and
  // `release` lets that command go on.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  files::ScopedFaultHook hook([&](files::FsOp op, const fs::path&) {
    // Holds the first command at the first temporary file it creates, when its work has begun but
    // is not finished. Later ones find `inside` set and pass straight through, so the command can
    // finish after its release.
    if (op != files::FsOp::create_temp) return 0;
    std::unique_lock lock(m);
    if (!inside) {
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return 0;
  });
  core::NullEventSink sink;
  app::CommandSurface surface(sink);
  // Needs a thread of its own, since the call blocks in the hook until the test releases it.
  auto first = std::async(std::launch::async, [&] {
    return surface.invoke_blocking("run_lifecycle_action", R"({"request":{"actionId":"restore_pre_assistant_config",)"
                                                           R"("confirmation":"RESTORE_MANAGED_CONFIGURATION"}})");
  });
  {
    std::unique_lock lock(m);
    // The condition is checked before waiting, so a notification sent before this line is not
    // missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }
  // Both commands share one gate. Run alone, these requests would get other refusals, as no
  // official app is installed and the hand-off is not supported on this platform, so
  // OPERATION_BUSY shows that the gate is asked first.
  for (const char* command : {"run_lifecycle_action", "complete_assistant_uninstall_handoff"}) {
    app::Reply busy = surface.invoke_blocking(command, R"({"request":{"actionId":"open_official_app_management"}})");
    ASSERT_EQ(busy.kind, app::Reply::Kind::Rejection) << busy.json;
    Json envelope = Json::parse(busy.json);
    EXPECT_EQ(envelope["code"], "OPERATION_BUSY") << command;
    EXPECT_EQ(envelope["stage"], "lifecycle_action") << command;
  }
  {
    // Changed under the lock, so the waiting thread cannot check the flag and fall asleep between
    // the change and the notification.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Waits for the first command and takes its reply. It must complete normally: the refused
  // commands may not disturb the one that holds the gate.
  app::Reply done = first.get();
  ASSERT_EQ(done.kind, app::Reply::Kind::Value) << done.json;
  EXPECT_EQ(Json::parse(done.json)["status"], "completed");
}

TEST_F(Lifecycle, CommandsAnswerThroughTheSurface) {
  core::NullEventSink sink;
  app::CommandSurface surface(sink);
  struct Case {
    const char* command;
    const char* args;
    app::Reply::Kind kind;
    const char* code;  // of the envelope; empty for a value or a shell refusal
  };
  // A request that cannot be decoded, through a missing id or a repeated key, is a ShellError. One
  // that decodes but is then refused is a Rejection with a code. "Bad" fails the id check for its
  // capital letter, while the unknown id passes it and stops at the confirmation. The list form
  // reaches the uninstall guard, which finds no bundle.
  const Case cases[] = {
      {"get_lifecycle_status", "{}", app::Reply::Kind::Value, ""},
      {"run_lifecycle_action", R"({"request":{}})", app::Reply::Kind::ShellError, ""},
      {"run_lifecycle_action", R"({"request":{"actionId":"a","actionId":"b"}})", app::Reply::Kind::ShellError, ""},
      {"run_lifecycle_action", R"({"request":{"actionId":"Bad"}})", app::Reply::Kind::Rejection,
       "LIFECYCLE_ACTION_INVALID"},
      {"run_lifecycle_action", R"({"request":{"actionId":"well_formed_but_unknown"}})", app::Reply::Kind::Rejection,
       "LIFECYCLE_CONFIRMATION_REQUIRED"},
      {"run_lifecycle_action", R"({"request":["uninstall_assistant","UNINSTALL_ASSISTANT"]})",
       app::Reply::Kind::Rejection, "ASSISTANT_UNINSTALLER_MISSING"},
      {"complete_assistant_uninstall_handoff", "{}", app::Reply::Kind::Rejection, "UNSUPPORTED_PLATFORM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    app::Reply reply = surface.invoke_blocking(c.command, c.args);
    ASSERT_EQ(reply.kind, c.kind) << reply.json;
    // Values and shell refusals carry no error envelope, so there is no code or stage to compare.
    if (c.kind != app::Reply::Kind::Rejection) continue;
    Json envelope = Json::parse(reply.json);
    EXPECT_EQ(envelope["code"], c.code);
    EXPECT_EQ(envelope["stage"], "lifecycle_action");
  }
  Json status = Json::parse(surface.invoke_blocking("get_lifecycle_status", "{}").json);
  EXPECT_EQ(status["schemaVersion"], 1);
  app::Reply handoff = surface.invoke_blocking("complete_assistant_uninstall_handoff", "{}");
  // The code checked in the table is meant for programs. The readable reason sits deeper, under
  // technical.detail.
  EXPECT_EQ(Json::parse(handoff.json)["technical"]["detail"], kNoHandoffPlatformText);
}

}  // namespace
}  // namespace tessaly::status
