#include "setup/disconnect_restore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <utility>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/codex_user_lines.hpp"
#include "setup/install_state.hpp"
#include "setup/model_catalog.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/recovery.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using files::FsOp;
using files::ScopedFaultHook;
using transaction::testing::FileState;
using transaction::testing::put_file;
using transaction::testing::read_bytes;
using transaction::testing::state_of;
using transaction::testing::TempDir;
using transaction::testing::write_bytes;

// A user's own config.toml: comments, profiles, an MCP server, a provider of their own, and a
// comment that mentions a managed key.
constexpr const char* kUserConfig =
    "# Codex settings for my laptop\n"
    "model_reasoning_effort = \"low\"\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "# model_catalog_json could point at a catalog of my own one day\n"
    "[profiles.work]\n"
    "model = \"o3\"\n"
    "approval_policy = \"never\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-server\"\n"
    "args = [\"--port\", \"3000\"]\n"
    "\n"
    "[model_providers.azure] # mine\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n";

class DisconnectRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    paths_ = *paths;
    files_ = setup::managed_configuration_files(paths_);
  }

  fs::path state_file() const { return paths_.runtime / "config.json"; }
  fs::path key_file() const { return paths_.runtime / "router-key.secret"; }
  fs::path catalog_file() const { return paths_.runtime / "models.json"; }
  fs::path last_record() const { return paths_.runtime / "transaction.last.json"; }
  fs::path snapshots() const { return paths_.runtime / "snapshots"; }

  std::vector<FileState> managed() const {
    std::vector<FileState> out;
    for (const auto& file : files_) out.push_back(state_of(file.path));
    return out;
  }

  // What a successful setup leaves: the four files written inside one committed transaction; with
  // `keep_user_lines`, the install state keeps the user's own top-level lines as the write stage does.
  std::string configure(const std::string& model = "gpt-test", const std::string& key = "sk-configured",
                        bool keep_user_lines = false) {
    const std::string id = "tx-" + model;
    auto tx = transaction::ConfigTransaction::begin(paths_.runtime, id, "configure", "2024-05-01T10:00:00Z", "0.9.16",
                                                    files_);
    EXPECT_TRUE(tx.ok()) << tx.error();
    if (!tx.ok()) return {};
    EXPECT_TRUE(tx->mark_writing().ok());
    configure_files_only(model, key, keep_user_lines, id);
    EXPECT_TRUE(tx->commit("2024-05-01T10:00:01Z").ok());
    return tx->manifest_path.string();
  }

  // The four files as a setup writes them, inside a transaction the caller runs.
  void configure_files_only(const std::string& model = "gpt-test", const std::string& key = "sk-configured",
                            bool keep_user_lines = false, const std::string& id = "tx-gpt-test") {
    InstallState state;
    state.version = "0.9.16";
    state.provider_id = "tessaly_router";
    state.provider_display_name = "Tessaly Router";
    state.model = model;
    state.gateway_base_url = "http://127.0.0.1:9/v1";
    state.token_mode = "static";
    state.wire_api = "responses";
    state.available_models = {model};
    state.key_path = key_file().string();
    state.secret_storage = "plain";
    state.transaction_id = id;
    state.installed_at = "1714557600";
    EXPECT_TRUE(transaction::managed_write(key_file(), key, {.owner_only = true}).ok());
    auto catalog = write_model_catalog(paths_.runtime, state);
    EXPECT_TRUE(catalog.ok());
    state.model_catalog_path = catalog.ok() ? catalog->string() : "";
    if (keep_user_lines) {
      auto lines = user_lines_before_setup(paths_.codex_config);
      EXPECT_TRUE(lines.ok() && lines->has_value());
      if (lines.ok()) state.codex_user_lines = *lines;
    }
    EXPECT_TRUE(write_state(paths_.runtime, state).ok());
    auto written =
        write_codex_config(paths_.codex_config, state,
                           TokenHelperCommand{"/opt/tessaly", {"--tessaly-token-helper", state_file().string()}});
    EXPECT_TRUE(written.ok()) << written.error();
  }

  std::optional<transaction::TransactionSummary> last() const {
    auto summary = transaction::last_transaction(paths_.runtime);
    EXPECT_TRUE(summary.ok());
    return summary.ok() ? *summary : std::nullopt;
  }

  TempDir home_;
  core::InstallerPaths paths_;
  std::vector<transaction::ManagedFile> files_;
};

// Fails with EACCES every operation `op` on a path whose file name starts with `name`; with `once`,
// only the first such operation.
files::FaultHook fail_on(FsOp op, std::string name, bool once = false) {
  auto hits = std::make_shared<int>(0);
  return [op, name, once, hits](FsOp called, const fs::path& path) {
    if (called != op || !path.filename().string().starts_with(name)) return 0;
    return once && (*hits)++ > 0 ? 0 : EACCES;
  };
}

TEST_F(DisconnectRestoreTest, DisconnectWithNothingManagedChangesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no config.toml
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"the user's own file", std::string(kUserConfig)},
      {"only a comment names a managed key", std::string("# model_catalog_json = \"x\"\n# tessaly_router\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / ".codex");
    if (c.config) write_bytes(paths_.codex_config, *c.config);
    auto result = disconnect_router_inner();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(core::to_compact(result->to_json()), R"({"changed":false,"message":"当前已是官方设置，无需断开"})");
    EXPECT_EQ(read_bytes(paths_.codex_config), c.config);
    EXPECT_FALSE(fs::exists(snapshots()));
    EXPECT_FALSE(fs::exists(last_record()));
  }
}

TEST_F(DisconnectRestoreTest, DisconnectRemovesOnlyTheManagedEntries) {
  write_bytes(paths_.codex_config, kUserConfig);
  configure();
  const auto configured = managed();
  ASSERT_NE(configured[0].bytes, kUserConfig);

  auto result = disconnect_router_inner();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(core::to_compact(result->to_json()),
            R"({"changed":true,"message":"已从 Codex 设置中移除模型服务，恢复官方默认；重新打开 Codex 后生效"})");
  EXPECT_EQ(read_bytes(paths_.codex_config), kUserConfig);
  const auto after = managed();
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], configured[i]) << files_[i].id;
  auto summary = last();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->operation, "disconnect_router");
  EXPECT_EQ(summary->status, transaction::TransactionStatus::committed);
  EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));
}

// The user's own model and provider lines come back from the install state. A state that cannot be
// read keeps no disconnect from finishing: the lines come from the setup's snapshot instead.
TEST_F(DisconnectRestoreTest, DisconnectGivesBackTheLinesTheInstallStateKept) {
  const std::string user = std::string("model = \"gpt-5\" # mine\nmodel_provider = \"azure\"\n") + kUserConfig;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"kept in the state", std::nullopt},
      {"state unreadable", std::string("{\"version\":")},
  };
  for (const auto& [name, state_text] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(home_.path());
    write_bytes(paths_.codex_config, user);
    configure("gpt-test", "sk-configured", true);
    ASSERT_EQ(read_bytes(paths_.codex_config)->find("gpt-5"), std::string::npos);
    if (state_text) write_bytes(state_file(), *state_text);

    auto result = disconnect_router_inner();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->changed);
    EXPECT_EQ(read_bytes(paths_.codex_config), user);
    EXPECT_EQ(last()->status, transaction::TransactionStatus::committed);
  }
}

// The kept lines go back once: the disconnect forgets them in its own transaction, so what the user
// writes afterwards (another provider, a catalog of their own) is theirs. When forgetting fails,
// the whole disconnect is undone.
TEST_F(DisconnectRestoreTest, TheKeptLinesGoBackOnceAndAreForgottenInTheSameTransaction) {
  const std::string user = std::string("model = \"gpt-5\" # mine\nmodel_provider = \"azure\"\n") + kUserConfig;
  write_bytes(paths_.codex_config, user);
  configure("gpt-test", "sk-configured", true);
  const auto configured = managed();
  {
    ScopedFaultHook hook(fail_on(FsOp::rename, "config.json"));
    auto failed = disconnect_router_inner();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("断开模型服务失败，已撤销本次操作: 写入助手状态失败: ", 0), 0u) << failed.error();
  }
  EXPECT_EQ(managed(), configured);

  auto result = disconnect_router_inner();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->changed);
  EXPECT_EQ(read_bytes(paths_.codex_config), user);
  auto state = read_state(paths_.runtime);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_FALSE(state->codex_user_lines.has_value());
  EXPECT_EQ(state->model_catalog_path, catalog_file().string());

  std::string switched = user;
  switched.replace(switched.find("model = \"gpt-5\""), 15, "model = \"gpt-6\"");
  switched.replace(switched.find("\"azure\"\n"), 8, "\"other\"\nmodel_catalog_json = \"/home/me/mine.json\"\n");
  write_bytes(paths_.codex_config, switched);
  auto again = disconnect_router_inner();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(read_bytes(paths_.codex_config), switched);
}

TEST_F(DisconnectRestoreTest, DisconnectFinishesAnInterruptedTransactionFirst) {
  write_bytes(paths_.codex_config, kUserConfig);
  configure();
  const auto configured = managed();
  {
    // Interrupted half-way: begun, written, never finished.
    auto tx = transaction::ConfigTransaction::begin(paths_.runtime, "tx-crashed", "configure", "2024-05-02T00:00:00Z",
                                                    "0.9.16", files_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->mark_writing().ok());
    ASSERT_TRUE(transaction::managed_write(key_file(), "sk-half-written", {.owner_only = true}).ok());
  }
  ASSERT_TRUE(fs::exists(paths_.runtime / "transaction.active.json"));

  auto result = disconnect_router_inner();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->changed);
  EXPECT_EQ(state_of(key_file()), configured[3]);
  EXPECT_EQ(read_bytes(paths_.codex_config), kUserConfig);
  auto crashed = transaction::read_json<transaction::TransactionManifest>(snapshots() / "tx-crashed" / "manifest.json");
  ASSERT_TRUE(crashed.ok());
  EXPECT_EQ(crashed->status, transaction::TransactionStatus::rolled_back);
}

TEST_F(DisconnectRestoreTest, DisconnectIsUndoneWhenItCannotFinish) {
  struct Case {
    const char* name;
    std::string user_config;
    std::optional<std::pair<FsOp, std::string>> fault;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"the rewrite fails", kUserConfig, std::pair(FsOp::create_temp, std::string(".config.toml.")),
       "断开模型服务失败，已撤销本次操作: 重写 Codex 配置失败: "},
      {"the commit fails", kUserConfig, std::pair(FsOp::rename, std::string("transaction.last.json")),
       "提交断开事务失败，已撤销本次操作: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    write_bytes(paths_.codex_config, c.user_config);
    configure();
    const auto configured = managed();

    std::optional<ScopedFaultHook> hook;
    if (c.fault) hook.emplace(fail_on(c.fault->first, c.fault->second, true));
    auto result = disconnect_router_inner();
    hook.reset();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind(c.expected_prefix, 0), 0u) << result.error();
    EXPECT_EQ(managed(), configured);
    EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));
  }
}

// config.toml that can never be replaced (a read-only folder): the clean fails, the rollback has
// nothing to write back, and the answer is the clean's failure with no transaction left open.
TEST_F(DisconnectRestoreTest, ACleanThatCannotWriteIsUndoneWithoutAFailedRollback) {
  write_bytes(paths_.codex_config, kUserConfig);
  configure();
  const auto configured = managed();
  std::string failure;
  {
    ScopedFaultHook hook(fail_on(FsOp::rename, "config.toml"));
    auto result = disconnect_router_inner();
    ASSERT_FALSE(result.ok());
    failure = result.error();
  }
  EXPECT_EQ(failure.rfind("断开模型服务失败，已撤销本次操作: ", 0), 0u) << failure;
  EXPECT_EQ(failure.find("自动恢复失败"), std::string::npos) << failure;
  EXPECT_EQ(managed(), configured);
  EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));
  EXPECT_FALSE(transaction::active_transaction_failed(paths_.runtime));
}

TEST_F(DisconnectRestoreTest, AFailedRollbackLeavesTheTransactionOpen) {
  write_bytes(paths_.codex_config, kUserConfig);
  configure();
  std::string failure;
  {
    // The clean replaces config.toml; then the commit's manifest and the rollback's config.toml
    // cannot be written.
    bool cleaned = false, commit_failed = false;
    ScopedFaultHook hook([&](FsOp op, const fs::path& path) {
      if (op != FsOp::rename) return 0;
      const std::string name = path.filename().string();
      if (name == "config.toml") return std::exchange(cleaned, true) ? EACCES : 0;
      return cleaned && name == "manifest.json" && !std::exchange(commit_failed, true) ? EACCES : 0;
    });
    auto result = disconnect_router_inner();
    ASSERT_FALSE(result.ok());
    failure = result.error();
  }
  EXPECT_EQ(failure.rfind("自动恢复失败: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("事务清单: "), std::string::npos) << failure;
  EXPECT_TRUE(fs::exists(paths_.runtime / "transaction.active.json"));
  EXPECT_TRUE(transaction::active_transaction_failed(paths_.runtime));
}

// A 0600 config.toml (it can hold MCP tokens) through setup, a disconnect that deletes it and is
// undone, one that succeeds, and a restore that brings it back.
TEST_F(DisconnectRestoreTest, BackupsAndRecreatedFilesKeepTheUsersPermissionBits) {
  const mode_t old_mask = ::umask(022);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  auto expect_private_snapshots = [&] {
    EXPECT_EQ(mode_of(snapshots()), 0700u);
    for (const auto& dir : fs::directory_iterator(snapshots())) {
      EXPECT_EQ(mode_of(dir.path()), 0700u) << dir.path();
      EXPECT_EQ(mode_of(dir.path() / "codex-config.bak"), 0600u) << dir.path();
    }
  };
  put_file(paths_.codex_config, "model = \"o3\"\n", 0600);
  configure();
  EXPECT_EQ(mode_of(paths_.codex_config), 0600u);
  expect_private_snapshots();
  // Only managed entries left, so that the disconnect's clean deletes the file.
  std::string written = read_bytes(paths_.codex_config).value_or("");
  const std::string effort = "model_reasoning_effort = \"medium\"\n";
  ASSERT_NE(written.find(effort), std::string::npos) << written;
  written.erase(written.find(effort), effort.size());
  ASSERT_TRUE(transaction::managed_write(paths_.codex_config, written).ok());

  {
    // The file is deleted, then the commit fails: the rollback brings it back as it was.
    ScopedFaultHook hook(fail_on(FsOp::rename, "transaction.last.json", true));
    auto failed = disconnect_router_inner();
    ASSERT_FALSE(failed.ok()) << core::to_compact(failed->to_json());
  }
  EXPECT_EQ(mode_of(paths_.codex_config), 0600u);
  expect_private_snapshots();

  auto disconnected = disconnect_router_inner();
  ASSERT_TRUE(disconnected.ok()) << disconnected.error();
  ASSERT_FALSE(fs::exists(paths_.codex_config)) << read_bytes(paths_.codex_config).value_or("");
  auto restored = restore_codex_config_inner();
  ASSERT_TRUE(restored.ok()) << restored.error();
  ASSERT_TRUE(fs::exists(paths_.codex_config));
  EXPECT_EQ(mode_of(paths_.codex_config), 0600u);
  ::umask(old_mask);
}

TEST_F(DisconnectRestoreTest, RestoreWithoutAnySnapshotFails) {
  write_bytes(paths_.codex_config, kUserConfig);
  auto result = restore_codex_config_inner();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "没有可恢复的完整配置快照");
  EXPECT_FALSE(fs::exists(snapshots()));
  EXPECT_EQ(read_bytes(paths_.codex_config), kUserConfig);
}

TEST_F(DisconnectRestoreTest, RestoreGoesBackAndASecondRestoreReturns) {
  write_bytes(paths_.codex_config, kUserConfig);
  put_file(state_file(), "{\"older\":true}\n", 0644);
  const auto before = managed();
  const std::string setup_manifest = configure();
  const auto configured = managed();

  auto first = restore_codex_config_inner();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->restored_from, setup_manifest);
  EXPECT_EQ(
      core::to_compact(first->to_json()),
      "{\"restoredFrom\":\"" + setup_manifest + "\",\"message\":\"已恢复最近一次的完整设置；重新打开 Codex 后生效\"}");
  EXPECT_EQ(managed(), before);
  auto summary = last();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->operation, "restore");
  EXPECT_EQ(summary->status, transaction::TransactionStatus::committed);
  const std::string first_manifest = summary->manifest_path;

  auto second = restore_codex_config_inner();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->restored_from, first_manifest);
  EXPECT_EQ(managed(), configured);

  auto third = restore_codex_config_inner();
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(managed(), before);
}

// What the Codex CLI adds to config.toml after a setup (`codex mcp add`).
constexpr const char* kLateServer = "\n[mcp_servers.late]\ncommand = \"late-server\"\n";

// The restore puts the program's entries of the snapshot in place of the current ones: a server
// the CLI added since stays, through a restore and the restore back.
TEST_F(DisconnectRestoreTest, RestoreKeepsWhatAnotherProgramWroteSince) {
  write_bytes(paths_.codex_config, kUserConfig);
  configure();
  const std::string configured = *read_bytes(paths_.codex_config);
  write_bytes(paths_.codex_config, configured + kLateServer);

  auto restored = restore_codex_config_inner();
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(read_bytes(paths_.codex_config), std::string(kUserConfig) + kLateServer);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_FALSE(fs::exists(catalog_file()));
  EXPECT_FALSE(fs::exists(key_file()));

  auto back = restore_codex_config_inner();
  ASSERT_TRUE(back.ok()) << back.error();
  const std::string again = *read_bytes(paths_.codex_config);
  EXPECT_NE(again.find("[model_providers.tessaly_router]"), std::string::npos) << again;
  EXPECT_NE(again.find("[mcp_servers.late]"), std::string::npos) << again;
  EXPECT_TRUE(fs::exists(state_file()));
}

// A program that read config.toml while a transaction's entries were in it and renames its text
// just after the rollback's rename brings them back: the rollback checks after itself and undoes
// again, or, when they keep coming back, fails and leaves the transaction open.
TEST_F(DisconnectRestoreTest, ARollbackChecksAfterItselfThatTheEntriesAreGone) {
  for (bool every_time : {false, true}) {
    SCOPED_TRACE(every_time ? "the peer writes after every undo" : "the peer writes once");
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    write_bytes(paths_.codex_config, kUserConfig);
    auto tx = transaction::ConfigTransaction::begin(paths_.runtime, "tx-failing", "configure", "2024-05-01T10:00:00Z",
                                                    "0.9.16", files_);
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(tx->mark_writing().ok());
    configure_files_only();
    // What the peer read while the setup's entries were there, with its own server added.
    const std::string peer = *read_bytes(paths_.codex_config) + kLateServer;
    const fs::path codex_dir = paths_.codex_config.parent_path();
    bool armed = false;
    int writes = 0;
    ScopedFaultHook hook([&](FsOp op, const fs::path& path) {
      if (op == FsOp::rename && path == paths_.codex_config) armed = true;
      if (op == FsOp::sync_dir && path == codex_dir && armed && (every_time || writes == 0)) {
        armed = false;
        ++writes;
        const fs::path temp = codex_dir / ".peer.tmp";
        write_bytes(temp, peer);
        fs::rename(temp, paths_.codex_config);
      }
      return 0;
    });
    auto rolled = tx->rollback("2024-05-01T10:00:02Z", "final check failed");
    const std::string now = *read_bytes(paths_.codex_config);
    if (!every_time) {
      ASSERT_TRUE(rolled.ok()) << rolled.error();
      EXPECT_EQ(writes, 1);
      EXPECT_EQ(now, std::string(kUserConfig) + kLateServer);
      EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));
    } else {
      ASSERT_FALSE(rolled.ok());
      EXPECT_TRUE(
          rolled.error().starts_with("自动恢复失败: " + paths_.codex_config.string() + " 撤销后又被其他程序写回"))
          << rolled.error();
      EXPECT_TRUE(fs::exists(paths_.runtime / "transaction.active.json"));
      EXPECT_TRUE(transaction::active_transaction_failed(paths_.runtime));
    }
    if (HasFailure()) break;
  }
}

// A program that read config.toml while the setup's entries were in it renames its text (with a
// server of its own added) at one step of a restore, each step in turn, the records' steps after
// the edit's own check too: the files end as one state, the one the answer names.
TEST_F(DisconnectRestoreTest, AWriteOfAnOlderTextAtAnyStepOfARestoreLeavesOneState) {
  for (bool numbered : {false, true}) {
    SCOPED_TRACE(numbered ? "from a numbered snapshot" : "from the setup's snapshot");
    std::string stale;
    auto restore_writing_at = [&](std::optional<int> at) {
      fs::remove_all(home_.path());
      fs::create_directories(home_.path());
      write_bytes(paths_.codex_config, kUserConfig);
      configure();
      if (numbered) {
        fs::remove_all(snapshots());
        write_bytes(
            paths_.runtime / "snapshot.10.json",
            R"({"version":"0.8","timestamp":"10","codexConfigExisted":true,"stateExisted":false,"modelsExisted":false,"keyExisted":false})");
        write_bytes(paths_.codex_config.string() + ".bak.10", kUserConfig);
      }
      stale = *read_bytes(paths_.codex_config);
      int step = 0;
      ScopedFaultHook hook([&](FsOp, const fs::path&) {
        if (at && step == *at) {
          const fs::path temp = paths_.codex_config.parent_path() / ".peer.tmp";
          write_bytes(temp, stale + kLateServer);
          fs::rename(temp, paths_.codex_config);
        }
        ++step;
        return 0;
      });
      auto restored = restore_codex_config_inner();
      const std::string config = read_bytes(paths_.codex_config).value_or("");
      const bool names_service = config.find("tessaly_router") != std::string::npos;
      EXPECT_EQ(names_service, fs::exists(state_file())) << config;
      if (restored.ok()) {
        EXPECT_FALSE(names_service) << config;
      }
      if (at) {
        EXPECT_NE(config.find("[mcp_servers.late]"), std::string::npos) << config;
      }
      EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));
      return step;
    };
    const int steps = restore_writing_at(std::nullopt);
    ASSERT_GT(steps, 10);
    for (int at = 0; at < steps && !HasFailure(); ++at) {
      SCOPED_TRACE("the other program writes at step " + std::to_string(at) + " of " + std::to_string(steps));
      restore_writing_at(at);
    }
  }
}

TEST_F(DisconnectRestoreTest, RestoreIsUndoneWhenItCannotFinish) {
  struct Case {
    const char* name;
    bool tamper;
    std::optional<std::pair<FsOp, std::string>> fault;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"the backup was read and then altered", false, std::pair(FsOp::make_dir, std::string("snapshots")),
       "恢复配置失败，已撤销本次操作: codex-config 的事务快照校验和不一致"},
      {"the commit fails", false, std::pair(FsOp::rename, std::string("transaction.last.json")),
       "提交恢复事务失败，已撤销本次操作: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    write_bytes(paths_.codex_config, kUserConfig);
    const std::string setup_manifest = configure();
    const auto configured = managed();
    if (c.tamper) write_bytes(fs::path(setup_manifest).parent_path() / "codex-config.bak", "model = \"evil\"\n");

    std::optional<ScopedFaultHook> hook;
    if (c.fault && c.fault->first == FsOp::make_dir) {
      // The backup changes after the restore chose it, at its begin's snapshot folder.
      const fs::path backup = fs::path(setup_manifest).parent_path() / "codex-config.bak";
      hook.emplace([backup, done = false](FsOp op, const fs::path& path) mutable {
        if (op == FsOp::make_dir && !done && path.parent_path().filename() == "snapshots") {
          done = true;
          write_bytes(backup, "model = \"evil\"\n");
        }
        return 0;
      });
    } else if (c.fault) {
      hook.emplace(fail_on(c.fault->first, c.fault->second, true));
    }
    auto result = restore_codex_config_inner();
    hook.reset();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind(c.expected_prefix, 0), 0u) << result.error();
    EXPECT_EQ(managed(), configured);
    EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));
  }
}

TEST_F(DisconnectRestoreTest, RestoreFallsBackToTheNewestNumberedSnapshot) {
  write_bytes(paths_.codex_config, kUserConfig);
  configure();
  const auto configured = managed();
  const std::string configured_config = *read_bytes(paths_.codex_config);
  // No committed transaction that fits any more, but an older numbered snapshot.
  fs::remove_all(snapshots());
  write_bytes(
      paths_.runtime / "snapshot.9.json",
      R"({"version":"0.8","timestamp":"9","codexConfigExisted":false,"stateExisted":false,"modelsExisted":false,"keyExisted":false})");
  write_bytes(
      paths_.runtime / "snapshot.10.json",
      R"({"version":"0.8","timestamp":"10","codexConfigExisted":true,"stateExisted":false,"modelsExisted":false,"keyExisted":true})");
  write_bytes(paths_.codex_config.string() + ".bak.10", kUserConfig);
  put_file(key_file().string() + ".bak.10", "sk-older", 0644);

  auto restored = restore_codex_config_inner();
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->restored_from, (paths_.runtime / "snapshot.10.json").string());
  EXPECT_EQ(read_bytes(paths_.codex_config), kUserConfig);
  EXPECT_EQ(state_of(key_file()), (FileState{true, "sk-older", 0600}));
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_FALSE(fs::exists(catalog_file()));

  // The restore's own transaction is now the newest committed one.
  auto back = restore_codex_config_inner();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(managed(), configured);

  // A numbered snapshot whose copy is missing is passed over for the older intact one, which the
  // answer names; with none intact, the answer says the backups are damaged and nothing changes.
  fs::remove_all(snapshots());
  fs::remove(paths_.codex_config.string() + ".bak.10");
  auto older = restore_codex_config_inner();
  ASSERT_TRUE(older.ok()) << older.error();
  EXPECT_EQ(older->restored_from, (paths_.runtime / "snapshot.9.json").string());
  EXPECT_EQ(older->message, "最近的设置备份已损坏，已恢复 旧版备份 9 中的完整设置；重新打开 Codex 后生效");
  EXPECT_FALSE(fs::exists(key_file()));
  ASSERT_TRUE(restore_codex_config_inner().ok());
  // The file the older snapshot did not have was edited, not removed: its content is back.
  const auto contents = [&] {
    std::vector<std::optional<std::string>> out;
    for (const auto& file : files_) out.push_back(read_bytes(file.path));
    return out;
  };
  const auto restored_back = contents();
  EXPECT_EQ(restored_back[0], configured_config);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(managed()[i], configured[i]) << i;
  fs::remove_all(snapshots());
  fs::remove(paths_.runtime / "snapshot.9.json");
  auto incomplete = restore_codex_config_inner();
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error(),
            "设置备份已损坏，没有可用的完好备份，当前设置没有改动: " + (paths_.runtime / "snapshot.10.json").string() +
                "（配置快照不完整，缺少 " + paths_.codex_config.string() + ".bak.10）");
  EXPECT_EQ(contents(), restored_back);
  EXPECT_FALSE(fs::exists(snapshots())) << "nothing was begun";

  // A numbered snapshot too puts only the program's entries back: a server added since stays.
  write_bytes(paths_.codex_config.string() + ".bak.10", kUserConfig);
  write_bytes(paths_.codex_config, configured_config + kLateServer);
  auto edited = restore_codex_config_inner();
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ(read_bytes(paths_.codex_config), std::string(kUserConfig) + kLateServer);
}

// The newest committed backup fails its digest or is missing: the restore takes the newest intact
// older one and says so; with none intact it changes nothing and says the backups are damaged.
TEST_F(DisconnectRestoreTest, ADamagedNewestBackupIsPassedOverForTheNewestIntactOne) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the backup is missing" : "the backup fails its digest");
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    write_bytes(paths_.codex_config, kUserConfig);
    const auto before = managed();
    const std::string first = configure("gpt-a");
    const std::string second = configure("gpt-b");
    const auto configured = managed();
    const fs::path damaged = fs::path(second).parent_path() / "codex-config.bak";
    if (removed) {
      fs::remove(damaged);
    } else {
      write_bytes(damaged, "model = \"evil\"\n");
    }

    auto restored = restore_codex_config_inner();
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(restored->restored_from, first);
    EXPECT_EQ(restored->message,
              "最近的设置备份已损坏，已恢复 2024-05-01T10:00:00Z 保存的完整设置；重新打开 Codex 后生效");
    EXPECT_EQ(restored->cli_message,
              "最近的设置备份已损坏，已恢复 2024-05-01T10:00:00Z 保存的完整设置；Codex CLI 在下次运行时生效");
    EXPECT_EQ(managed(), before);

    // Every committed backup damaged: nothing is begun, nothing changes.
    ASSERT_TRUE(restore_codex_config_inner().ok());
    EXPECT_EQ(managed(), configured);
    for (const auto& entry : fs::directory_iterator(snapshots())) fs::remove(entry.path() / "codex-config.bak");
    const auto dirs = std::distance(fs::directory_iterator(snapshots()), fs::directory_iterator());
    auto refused = restore_codex_config_inner();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("设置备份已损坏，没有可用的完好备份，当前设置没有改动: "))
        << refused.error();
    EXPECT_NE(refused.error().find(second), std::string::npos) << refused.error();
    EXPECT_EQ(managed(), configured);
    EXPECT_EQ(std::distance(fs::directory_iterator(snapshots()), fs::directory_iterator()), dirs);
  }
}

// A program that read config.toml before a restore renames that text over it after the restore's
// commit, again after each edit that takes it out: the restore is undone whole, so the four files
// are one state again (the one from before it), and the restore tried again once the program is done
// restores.
TEST_F(DisconnectRestoreTest, ARestoreTakenBackAfterItsCommitIsUndoneWhole) {
  write_bytes(paths_.codex_config, kUserConfig);
  configure();
  const auto configured = managed();
  const std::string stale = *read_bytes(paths_.codex_config) + kLateServer;
  const fs::path codex_dir = paths_.codex_config.parent_path();
  {
    bool committed = false;
    int writes = 0;
    ScopedFaultHook hook([&](FsOp op, const fs::path& path) {
      if (op == FsOp::rename && path.filename() == "transaction.last.json") committed = true;
      // After the commit's record, and after each rename of config.toml then: four in a row.
      const bool after_record = op == FsOp::sync_dir && path == paths_.runtime;
      const bool after_edit = op == FsOp::sync_dir && path == codex_dir;
      if (committed && writes < 4 && (after_edit || (after_record && writes == 0))) {
        ++writes;
        const fs::path temp = codex_dir / ".peer.tmp";
        write_bytes(temp, stale);
        fs::rename(temp, paths_.codex_config);
      }
      return 0;
    });
    auto restored = restore_codex_config_inner();
    ASSERT_FALSE(restored.ok());
    EXPECT_TRUE(restored.error().starts_with(std::string("恢复配置失败，已撤销本次操作: ") + kRestoreIncompleteText))
        << restored.error();
  }
  const std::string now = *read_bytes(paths_.codex_config);
  EXPECT_NE(now.find("[model_providers.tessaly_router]"), std::string::npos) << now;
  EXPECT_NE(now.find("[mcp_servers.late]"), std::string::npos) << now;
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(managed()[i], configured[i]) << i;
  EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));
  auto summary = last();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, transaction::TransactionStatus::rolled_back);

  auto again = restore_codex_config_inner();
  ASSERT_TRUE(again.ok()) << again.error();
  const std::string restored = *read_bytes(paths_.codex_config);
  EXPECT_EQ(restored.find("tessaly_router"), std::string::npos) << restored;
  EXPECT_NE(restored.find("[mcp_servers.late]"), std::string::npos) << restored;
  EXPECT_FALSE(fs::exists(state_file()));
}

}  // namespace
}  // namespace tessaly::setup
