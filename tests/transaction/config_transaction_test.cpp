/*
 * Drives configuration transactions against real files: begin snapshots the managed files and
 * writes an active record, mark_writing updates the manifest, and commit or rollback ends the
 * transaction. The tests compare bytes, modes and records with those taken earlier. They address
 * files by index: 0 is the Codex config, 1 the runtime state, 2 models.json, which seed leaves
 * absent, and 3 the key. Failures come from ScopedFaultHook, whose callback answers 0 to let a
 * file operation go on or an errno to fail it. A hook lasts for its enclosing block, so its
 * position decides which calls meet the fault.
 */
#include "transaction/config_transaction.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "transaction/managed_fixture.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;
using testing::FileState;
using testing::mode_of;
using testing::put_file;
using testing::read_bytes;
using testing::state_of;
using testing::write_bytes;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets callers compare the result with a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Hashes with the system's tool, so the expected digest does not come from the program's own
// hashing. The tool prints 64 hex digits and then the file name, which the final substr cuts off.
// When the tool cannot be started or prints nothing the result is empty and matches no recorded
// digest.
std::string sha256sum_of(const fs::path& file) {
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, pipe) ? buf : "";
  ::pclose(pipe);
  return out.substr(0, 64);
}

// Adds nothing to the fixture; it only gives the tests below their suite name.
class Transaction : public testing::ManagedFixture {};

TEST_F(Transaction, BeginRefusesBadIdsAndFileListsBeforeCreatingAnything) {
  // The first five cases fail on the transaction ID with a usable file list, the others on the
  // file list with an ID that passes. An underscore, a dot, a slash and a non-ASCII letter are
  // each refused, while the hyphen in "ok-1" is accepted.
  struct Case {
    std::string id;
    std::vector<ManagedFile> files;
    std::string error;
  } cases[] = {
      {"", files_, "配置事务 ID 无效"},
      {"a_b", files_, "配置事务 ID 无效"},
      {"a.b", files_, "配置事务 ID 无效"},
      {"caf\xC3\xA9", files_, "配置事务 ID 无效"},
      {"../x", files_, "配置事务 ID 无效"},
      {"ok-1", {}, "配置事务没有受管文件"},
      {"ok-1", {{"a", "/x/a"}, {"a", "/x/b"}}, "受管文件 ID 重复: a"},
      {"ok-1", {{"a b", "/x/a"}}, "受管文件 ID 无效: a b"},
      {"ok-1", {{"", "/x/a"}}, "受管文件 ID 无效: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.error);
    auto tx = ConfigTransaction::begin(root(), c.id, "configure", "t", "0.9.16", c.files);
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error(), c.error);
    // Nothing seeds the root in this test, so its absence shows that begin refused before making
    // even the top folder.
    EXPECT_FALSE(fs::exists(root()));
  }
}

// The records name paths as UTF-8 text: a home (or any managed path) that is not valid UTF-8 is
// refused before a folder or a record is made, instead of being recorded in a lossy copy that no
// later check or rollback can match.
TEST_F(Transaction, PathsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
  // The literal is split because a hex escape takes every hex digit after it: written in one
  // piece, the "e" of "er" would become part of the escape.
  const fs::path home = dir_.path() /
                        "us\xFF"
                        "er";
  // A real config in the refused home gives the checks at the end something that must survive
  // untouched.
  put_file(home / ".codex/config.toml", "model = \"mine\"\n", 0600);
  core::InstallerPaths in_home{home / "Library/Application Support/Tessaly/runtime", home / ".codex/config.toml"};
  std::vector<ManagedFile> only_config = files_;
  // Only this one path is bad and the root is valid, so the check has to look at each managed file
  // and not just at the root. The byte C3 announces a two-byte character, and the "d" after it
  // cannot complete one.
  only_config[0].path = dir_.path() /
                        "co\xC3"
                        "dex/config.toml";
  struct Case {
    const char* name;
    fs::path root;
    std::vector<ManagedFile> files;
    std::string shown;
  } cases[] = {
      {"home", in_home.runtime, managed_configuration_files(in_home, nullptr),
       (dir_.path() / "us\xEF\xBF\xBD"
                      "er/Library/Application Support/Tessaly/runtime")
           .string()},
      {"one managed file", root(), only_config,
       (dir_.path() / "co\xEF\xBF\xBD"
                      "dex/config.toml")
           .string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_recordable_paths(c.root, c.files).error(),
              "路径不是有效的 UTF-8 文本，配置记录无法写下它，未写入任何文件: " + c.shown);
    auto tx = ConfigTransaction::begin(c.root, "tx-1", "configure", "t", "0.9.16", c.files);
    ASSERT_FALSE(tx.ok());
    // begin must give the same message as the separate check, so a caller can ask beforehand and
    // show the user the same text.
    EXPECT_EQ(tx.error(), check_recordable_paths(c.root, c.files).error());
    EXPECT_FALSE(fs::exists(c.root));
  }
  // Only .codex is there, so no Library folder was made on the way to the runtime root.
  EXPECT_EQ(names_in(home), std::vector<std::string>{".codex"});
  EXPECT_EQ(names_in(home / ".codex"), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(read_bytes(home / ".codex/config.toml"), "model = \"mine\"\n");
  // The ordinary paths pass, which rules out a check that simply refuses everything.
  EXPECT_TRUE(check_recordable_paths(root(), files_).ok());
}

TEST_F(Transaction, BeginRefusedWhileATransactionIsOpen) {
  // What blocks a begin is that something exists at the active record's path. An empty JSON object
  // and a directory, neither of which can be read as a record, block it with the same message.
  for (bool as_directory : {false, true}) {
    SCOPED_TRACE(as_directory ? "directory" : "file");
    fs::create_directories(root());
    fs::path active = root() / "transaction.active.json";
    if (as_directory)
      fs::create_directories(active);
    else
      write_bytes(active, "{}");
    auto tx = begin("tx-2");
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error(), "检测到未完成配置事务，请先恢复: " + active.string());
    EXPECT_FALSE(fs::exists(root() / "snapshots/tx-2"));
    // Clears the file or the directory, so the next round can put the other kind at the same path.
    fs::remove_all(active);
  }
}

TEST_F(Transaction, ManagedPathThatIsADirectoryFailsBeginAndLeavesNothingOpen) {
  seed();
  // Creates a directory at the models.json path itself. The files before it in the list are
  // ordinary, so begin must also leave no partial snapshot of them behind.
  fs::create_directories(path_of(2));
  auto tx = begin();
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error(), "受管配置路径不是普通文件: " + path_of(2).string());
  EXPECT_FALSE(fs::exists(root() / "snapshots/tx-1"));
  EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
}

TEST_F(Transaction, BeginTakesBackupsWhoseDigestsMatchSha256sum) {
  seed();
  fs::permissions(path_of(3), static_cast<fs::perms>(0644));  // the key, too loose before
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();

  fs::path snap = root() / "snapshots/tx-1";
  // Three backups for four managed files: models.json does not exist after seed, so there is
  // nothing to copy.
  EXPECT_EQ(names_in(snap),
            (std::vector<std::string>{"codex-config.bak", "manifest.json", "router-secret.bak", "runtime-state.bak"}));
  // The key was made 0644 above, yet its backup is owner-only: for the key the source file's mode
  // is not carried over.
  EXPECT_EQ(mode_of(snap / "router-secret.bak"), 0600u);

  auto manifest = read_json<TransactionManifest>(snap / "manifest.json");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The manifest is read back from disk and compared with the one in memory, so a field lost in
  // writing or parsing shows up here.
  EXPECT_EQ(*manifest, tx->manifest);
  EXPECT_EQ(manifest->status, TransactionStatus::snapshot_created);
  EXPECT_EQ(manifest->schema_version, 2);
  EXPECT_EQ(manifest->app_version, "0.9.16");
  EXPECT_FALSE(manifest->created_order.empty());
  EXPECT_NE(manifest->created_order.front(), '0');
  ASSERT_EQ(manifest->files.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& entry = manifest->files[i];
    SCOPED_TRACE(entry.id);
    EXPECT_EQ(entry.id, files_[i].id);
    EXPECT_EQ(entry.target_path, files_[i].path.string());
    // Index 2 is models.json, the file that was absent. Its entry records that fact and carries
    // neither a backup name nor a digest.
    EXPECT_EQ(entry.existed, i != 2);
    if (entry.existed) {
      EXPECT_EQ(entry.backup_file, entry.id + ".bak");
      EXPECT_EQ(read_bytes(snap / *entry.backup_file), read_bytes(files_[i].path));
      // The line above ties the backup to the live file and this one ties the digest to the
      // backup, so together the digest describes the user's original bytes.
      EXPECT_EQ(entry.sha256, sha256sum_of(snap / *entry.backup_file));
    } else {
      EXPECT_FALSE(entry.backup_file || entry.sha256);
    }
  }

  auto active = read_json<ActiveTransaction>(root() / "transaction.active.json");
  ASSERT_TRUE(active.ok());
  // The active record names the manifest by its full path, which is how a later recovery gets from
  // the record to the snapshot.
  EXPECT_EQ(*active, (ActiveTransaction{2, "tx-1", (snap / "manifest.json").string()}));
}

TEST_F(Transaction, CommitEndsTheTransactionAndKeepsTheSnapshot) {
  seed();
  auto tx = begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->mark_writing().ok());
  // Read from disk and not from tx: a process that dies during the change leaves only the file to
  // tell how far it got.
  EXPECT_EQ(read_json<TransactionManifest>(tx->manifest_path)->status, TransactionStatus::writing);
  ASSERT_TRUE(change().ok());
  ASSERT_TRUE(tx->commit("2024-05-01T10:00:09Z").ok());

  auto manifest = read_json<TransactionManifest>(tx->manifest_path).value();
  EXPECT_EQ(manifest.status, TransactionStatus::committed);
  EXPECT_EQ(manifest.completed_at, "2024-05-01T10:00:09Z");
  EXPECT_FALSE(manifest.failure);
  EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
  auto last = last_transaction(root()).value();
  ASSERT_TRUE(last);
  // The last-transaction record is no separate source of facts; it must equal the summary derived
  // from the committed manifest.
  EXPECT_EQ(*last, summary_from_manifest(tx->manifest_path, manifest));
  // Commit removes the active record but leaves the backups in place.
  EXPECT_TRUE(fs::exists(root() / "snapshots/tx-1/codex-config.bak"));
  EXPECT_EQ(read_bytes(path_of(3)), "sk-after\n");
}

TEST_F(Transaction, RollbackRestoresChangedDeletedAndCreatedFiles) {
  seed();
  fs::permissions(path_of(3), static_cast<fs::perms>(0644));
  auto before = states();
  // The mode is the one expected difference: the key was loosened to 0644 before begin, and the
  // rollback returns its bytes with mode 0600.
  before[3].mode = 0600;  // the key comes back owner-only whatever it was
  auto tx = begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->mark_writing().ok());
  ASSERT_TRUE(change().ok());
  ASSERT_TRUE(tx->rollback("2024-05-01T10:00:09Z", "写入失败").ok());

  // The whole state of all four files is compared, so models.json must be absent again and not
  // merely empty.
  EXPECT_EQ(states(), before);
  auto manifest = read_json<TransactionManifest>(tx->manifest_path).value();
  EXPECT_EQ(manifest.status, TransactionStatus::rolled_back);
  EXPECT_EQ(manifest.failure, "写入失败");
  EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
  EXPECT_EQ(last_transaction(root()).value()->status, TransactionStatus::rolled_back);
}

TEST_F(Transaction, TamperedBackupFailsRollbackAndLeavesItOpen) {
  seed();
  auto tx = begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->mark_writing().ok());
  ASSERT_TRUE(change().ok());
  const auto changed = states();
  // Changed after begin recorded the digest, so the backup no longer matches its manifest entry.
  // The config's backup is still good, which makes a partial restore possible if the order of
  // steps were wrong.
  write_bytes(root() / "snapshots/tx-1/runtime-state.bak", "{\"state\":666}\n");

  auto rolled = tx->rollback("2024-05-01T10:00:09Z", "写入失败");
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error(),
            "自动恢复失败: runtime-state 的事务快照校验和不一致; 事务清单: " + tx->manifest_path.string());
  // Every backup is read before a file is touched: none is restored, so the files stay one state.
  EXPECT_EQ(states(), changed);

  auto manifest = read_json<TransactionManifest>(tx->manifest_path).value();
  EXPECT_EQ(manifest.status, TransactionStatus::rollback_failed);
  // The manifest keeps both reasons, first why the change was given up and then why the rollback
  // failed, so the original cause is not lost.
  EXPECT_EQ(manifest.failure, "写入失败; rollback: runtime-state 的事务快照校验和不一致");
  EXPECT_EQ(last_transaction(root()).value()->status, TransactionStatus::rollback_failed);
  // The active record must outlive a failed rollback, since it is what blocks the next begin and
  // points recovery at the manifest.
  auto active = read_json<ActiveTransaction>(root() / "transaction.active.json");
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->manifest_path, tx->manifest_path.string());
  EXPECT_TRUE(active_transaction_failed(root()));
}

TEST_F(Transaction, RestoreRefusesManifestsThatDoNotFitBeforeTouchingFiles) {
  seed();
  auto tx = begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(change().ok());
  const auto changed = states();
  const TransactionManifest good = tx->manifest;

  // Each case spoils one thing in a manifest that would otherwise restore. The last two show that
  // a missing digest counts as a mismatch and not as permission, and that digests are compared
  // exactly as text, in lower case.
  struct Case {
    const char* name;
    std::function<void(TransactionManifest&)> edit;
    std::string error;
  } cases[] = {
      {"version 1", [](auto& m) { m.schema_version = 1; }, "不支持的事务清单版本: 1"},
      {"three of four", [](auto& m) { m.files.pop_back(); }, "事务清单受管文件数量不一致"},
      {"renamed entry", [](auto& m) { m.files[3].id = "other"; }, "事务清单缺少受管文件: router-secret"},
      {"other path", [](auto& m) { m.files[0].target_path = "/etc/passwd"; }, "事务清单目标路径不一致: codex-config"},
      {"parent component", [&](auto& m) { m.files[1].target_path = (root() / "x/../config.json").string(); },
       "事务清单目标路径不一致: runtime-state"},
      {"no backup name", [](auto& m) { m.files[0].backup_file.reset(); }, "事务快照缺少 codex-config 的备份文件名"},
      {"backup with directory", [](auto& m) { m.files[0].backup_file = "../tx-0/codex-config.bak"; },
       "事务快照备份路径无效: ../tx-0/codex-config.bak"},
      {"absolute backup", [](auto& m) { m.files[0].backup_file = "/etc/passwd"; }, "事务快照备份路径无效: /etc/passwd"},
      {"empty backup", [](auto& m) { m.files[0].backup_file = ""; }, "事务快照备份路径无效: "},
      {"missing digest", [](auto& m) { m.files[0].sha256.reset(); }, "codex-config 的事务快照校验和不一致"},
      {"upper-case digest",
       [](auto& m) {
         for (auto& c : *m.files[0].sha256) c = static_cast<char>(std::toupper(c));
       },
       "codex-config 的事务快照校验和不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so the edits do not add up and each error has one cause.
    TransactionManifest m = good;
    c.edit(m);
    // The path still names the real snapshot folder with its intact backups, so only the edited
    // manifest can cause the refusal.
    auto restored = restore_manifest_files(tx->manifest_path, m, files_);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), c.error);
    // The files still hold the changed contents: had the restore begun before the refusal, at
    // least one would be back to its old bytes.
    EXPECT_EQ(states(), changed);
  }
}

TEST_F(Transaction, LinkedCodexConfigIsBackedUpAndRestoredThroughTheLink) {
  seed();
  const fs::path real = dir_ / "dotfiles/config.toml";
  fs::create_directories(real.parent_path());
  // The rename moves the user's file with its mode, and the link then takes its place at the
  // config path, as in a home whose settings live in a dotfiles folder.
  fs::rename(path_of(0), real);
  fs::create_symlink(real, path_of(0));
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  // The backup holds the contents of the file behind the link, not the link.
  EXPECT_EQ(read_bytes(root() / "snapshots/tx-1/codex-config.bak"), "model = \"before\"\n");
  ASSERT_TRUE(change().ok());
  EXPECT_TRUE(fs::is_symlink(path_of(0)));
  EXPECT_EQ(read_bytes(real), "model = \"after\"\n");
  ASSERT_TRUE(tx->rollback("t", "failed").ok());
  // Both halves matter: the link is still a link, and the old bytes are in the file it names. A
  // rename over the link would satisfy only a check of the contents.
  EXPECT_TRUE(fs::is_symlink(path_of(0)));
  EXPECT_EQ(read_bytes(real), "model = \"before\"\n");
  EXPECT_EQ(mode_of(real), 0600u);
}

// A link whose target does not exist yet: the change creates the target through it, and the
// rollback takes that file away again and keeps the user's link.
TEST_F(Transaction, DanglingLinkAtCodexConfigIsKeptByTheRollback) {
  seed();
  const fs::path real = dir_ / "dotfiles/config.toml";
  fs::create_directories(real.parent_path());
  fs::remove(path_of(0));
  // A relative target is resolved from the folder that holds the link, not from the working
  // directory. The check after the change proves that it leads to the dotfiles path.
  fs::create_symlink("../../dotfiles/config.toml", path_of(0));
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(change().ok());
  ASSERT_EQ(read_bytes(real), "model = \"after\"\n");
  ASSERT_TRUE(tx->rollback("t", "failed").ok());
  EXPECT_TRUE(fs::is_symlink(path_of(0)));
  // The link's own text is compared, so a rollback that recreated it with an absolute target would
  // fail here.
  EXPECT_EQ(fs::read_symlink(path_of(0)), "../../dotfiles/config.toml");
  // The file did not exist at begin, so undoing the change means removing it at the far end of the
  // link.
  EXPECT_FALSE(fs::exists(real));
  EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
}

// Links at the program's files, to files outside: a dangling one at models.json when the
// transaction begins, and links put at all three afterwards. The change and the rollback replace or
// remove the links themselves; the files outside stay as they were and no file appears there.
TEST_F(Transaction, LinksAtTheProgramsFilesAreReplacedAndRemovedThemselves) {
  seed();
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside / "models.json", path_of(2));
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(change().ok());
  EXPECT_FALSE(fs::is_symlink(path_of(2)));
  EXPECT_FALSE(fs::exists(outside / "models.json"));
  // Starts at 1 because the Codex config is the one managed file whose link is followed; the other
  // three belong to the program.
  for (int i = 1; i < 4; ++i) {
    const fs::path end = outside / path_of(i).filename();
    write_bytes(end, "outside\n");
    fs::remove(path_of(i));
    // The links now lead to files with contents, so a restore that wrote or removed through them
    // would damage something outside, which the checks below would see.
    fs::create_symlink(end, path_of(i));
  }
  ASSERT_TRUE(tx->rollback("t", "failed").ok());
  EXPECT_EQ(read_bytes(path_of(1)), "{\"state\":1}\n");
  // symlink_status looks at the entry itself. A plain exists would follow a link and report on the
  // file outside instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_of(2))));
  EXPECT_EQ(read_bytes(path_of(3)), "sk-before\n");
  for (int i = 1; i < 4; ++i) {
    EXPECT_FALSE(fs::is_symlink(path_of(i))) << path_of(i);
    EXPECT_EQ(read_bytes(outside / path_of(i).filename()), "outside\n") << path_of(i);
  }
  // Exactly the three files written above, so no temporary file was left beside a link's target
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 3);
}

TEST_F(Transaction, NonFileInPlaceOfACreatedFileFailsTheRestore) {
  seed();
  auto tx = begin();
  ASSERT_TRUE(tx.ok());
  // models.json was absent at begin, so the restore wants to remove whatever is there now. It may
  // remove a file, but a directory is reported as an error and not deleted with its contents.
  fs::create_directories(path_of(2));
  auto restored = restore_manifest_files(tx->manifest_path, tx->manifest, files_);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "无法清理非文件路径: " + path_of(2).string());
}

TEST_F(Transaction, FailedCommitManifestWriteLeavesRecordsAsTheyWere) {
  seed();
  // An earlier committed transaction gives the last-transaction record contents that the failed
  // commit could spoil.
  ASSERT_TRUE(begin("tx-0").value().commit("t0").ok());
  auto last_before = read_bytes(root() / "transaction.last.json");
  auto tx = begin();
  ASSERT_TRUE(tx.ok());
  auto active_before = read_bytes(root() / "transaction.active.json");
  {
    // Refusing every temporary file, as a full disk would, stops the commit at its first write.
    files::ScopedFaultHook hook(
        [&](files::FsOp op, const fs::path&) { return op == files::FsOp::create_temp ? ENOSPC : 0; });
    auto committed = tx->commit("t1");
    ASSERT_FALSE(committed.ok());
    EXPECT_TRUE(committed.error().starts_with("创建临时文件 ")) << committed.error();
  }
  // The active record is unchanged byte for byte, so the transaction is still open and can be
  // rolled back.
  EXPECT_EQ(read_bytes(root() / "transaction.active.json"), active_before);
  EXPECT_EQ(read_bytes(root() / "transaction.last.json"), last_before);
}

// One failure injected at every file-system call from begin to commit: whatever fails, the
// caller's rollback (also after a failed commit) brings back the exact files of before.
TEST_F(Transaction, AFailureAtAnyStepLeavesTheManagedFilesAsBefore) {
  seed();
  const auto before = states();
  int points = 0;
  // Round n lets n-1 counted calls through and fails the next one. The loop has no upper bound of
  // its own: it ends with the first round whose commit succeeds, which is expected once n lies
  // past the last call.
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("failing call " + std::to_string(fail_at));
    int calls = 0;
    std::string failed_op;
    bool reached_end = false;
    {
      files::ScopedFaultHook hook([&](files::FsOp op, const fs::path&) {
        if (op == files::FsOp::read || op == files::FsOp::list) return 0;  // a clean-up that cannot list goes on
        // The counter goes on after the failure and never equals fail_at again in that round, so
        // the rollback's own calls succeed. Each round therefore has a single fault and not a
        // broken disk.
        if (++calls != fail_at) return 0;
        failed_op = files::fs_op_name(op);
        return EIO;
      });
      // A new ID each round, because the snapshots of earlier rounds may still be there.
      std::string id = "tx-" + std::to_string(fail_at);
      auto tx = begin(id);
      if (!tx) {
        // A begin that fails hands the caller no transaction to roll back, so it has to clear its
        // own record and snapshot.
        EXPECT_FALSE(fs::exists(root() / "transaction.active.json")) << failed_op;
        EXPECT_FALSE(fs::exists(root() / "snapshots" / id)) << failed_op;
      } else {
        core::Status done = tx->mark_writing();
        if (done) done = change();
        if (done) done = tx->commit("t");
        if (done) {
          reached_end = true;
        } else {
          auto rolled = tx->rollback("t", "failed");
          EXPECT_TRUE(rolled.ok()) << failed_op << ": " << rolled.error();
          EXPECT_FALSE(fs::exists(root() / "transaction.active.json")) << failed_op;
        }
      }
    }
    // Leaves before the comparison below, because in this round the change was committed and the
    // files are meant to differ.
    if (reached_end) break;
    ++points;
    EXPECT_EQ(states(), before) << "after a failed " << failed_op;
  }
  // Guards the test itself: if the hook stopped seeing the calls, the first round would commit and
  // the loop would end having proved nothing.
  EXPECT_GT(points, 20);
}

// The records and the backups of a transaction under umask 022: the records hold failure texts
// and are the owner's alone; each backup keeps the mode of the file it copies.
TEST_F(Transaction, RecordsAreOwnerOnlyAndBackupsKeepTheirFilesMode) {
  seed();
  // Committing one transaction first makes the last-transaction record exist, so its mode can be
  // checked while the second is open.
  ASSERT_TRUE(begin("tx-0").value().commit("t0").ok());
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  EXPECT_EQ(mode_of(root() / "transaction.active.json"), 0600u);
  EXPECT_EQ(mode_of(tx->manifest_path), 0600u);
  EXPECT_EQ(mode_of(root() / "transaction.last.json"), 0600u);
  EXPECT_EQ(mode_of(root() / "snapshots/tx-1/runtime-state.bak"), 0644u);
  EXPECT_EQ(mode_of(root() / "snapshots/tx-1/codex-config.bak"), 0600u);
  ASSERT_TRUE(tx->rollback("t1", "写入失败").ok());
  // The rollback writes the manifest and the last record again, now with a failure text in them,
  // and the new files must be as private as the old.
  EXPECT_EQ(mode_of(tx->manifest_path), 0600u);
  EXPECT_EQ(mode_of(root() / "transaction.last.json"), 0600u);
}

// A folder that refuses every write (a read-only mount) behind config.toml.
int read_only_codex_folder(files::FsOp op, const fs::path& p, const fs::path& folder) {
  // Reading stays possible, as on a real read-only mount, so begin can still copy the config and
  // the rollback can still compare it.
  if (op != files::FsOp::create_temp && op != files::FsOp::rename && op != files::FsOp::remove) return 0;
  // The parent folder decides, so the temporary file made beside config.toml is refused along with
  // the target itself.
  return p.parent_path() == folder ? EROFS : 0;
}

TEST_F(Transaction, UnchangedFileInAReadOnlyFolderIsLeftAloneByTheRollback) {
  seed();
  const auto before = states();
  struct stat st_before {};
  // The inode is noted because a write by temporary file and rename gives the path a new one, even
  // when the bytes come out the same.
  ASSERT_EQ(::stat(path_of(0).c_str(), &st_before), 0);
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(tx->mark_writing().ok());
  {
    files::ScopedFaultHook hook(
        [&](files::FsOp op, const fs::path& p) { return read_only_codex_folder(op, p, path_of(0).parent_path()); });
    // The change gets as far as the runtime files; config.toml's write is refused.
    ASSERT_TRUE(managed_write(path_of(2), "{\"models\":[]}\n").ok());
    ASSERT_TRUE(managed_write(path_of(3), "sk-after\n", {.owner_only = true}).ok());
    ASSERT_FALSE(managed_write(path_of(0), "model = \"after\"\n").ok());
    // The folder is still read-only here. The rollback succeeds because config.toml already holds
    // its old contents and so needs no write; restoring it regardless would fail and leave the
    // transaction open.
    auto rolled = tx->rollback("t", "写入 Codex 配置失败");
    ASSERT_TRUE(rolled.ok()) << rolled.error();
  }
  EXPECT_EQ(states(), before);
  struct stat st_after {};
  ASSERT_EQ(::stat(path_of(0).c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "config.toml was not rewritten";
  EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
  EXPECT_FALSE(active_transaction_failed(root()));
  EXPECT_EQ(last_transaction(root()).value()->status, TransactionStatus::rolled_back);
  EXPECT_TRUE(begin("tx-2").ok()) << "a later begin is not blocked";
}

TEST_F(Transaction, FileThatCannotBeRestoredDoesNotKeepTheOthersFromIt) {
  seed();
  const auto before = states();
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(tx->mark_writing().ok());
  // Here the change reaches all the files before the folder stops taking writes, so config.toml
  // really needs a restore, and that restore cannot succeed.
  ASSERT_TRUE(change().ok());
  core::Status rolled;
  {
    // config.toml was written, then its folder turned read-only.
    files::ScopedFaultHook hook(
        [&](files::FsOp op, const fs::path& p) { return read_only_codex_folder(op, p, path_of(0).parent_path()); });
    rolled = tx->rollback("t", "最终检查失败");
  }
  ASSERT_FALSE(rolled.ok());
  EXPECT_TRUE(rolled.error().starts_with("自动恢复失败: 创建临时文件 ")) << rolled.error();
  EXPECT_NE(rolled.error().find("Read-only file system"), std::string::npos) << rolled.error();
  // Unlike a damaged backup, which is found before anything is touched, a refused write shows up
  // midway. The config keeps its changed contents while the other three files are restored all the
  // same.
  EXPECT_EQ(read_bytes(path_of(0)), "model = \"after\"\n");
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(state_of(path_of(i)), before[static_cast<std::size_t>(i)]) << files_[static_cast<std::size_t>(i)].id;
  EXPECT_TRUE(active_transaction_failed(root()));

  // Once the folder takes writes again, the next recovery finishes it.
  auto recovered = recover_interrupted(root(), files_, "t2");
  // The hook is gone by now. Recovery finds the transaction through the active record that the
  // failed rollback left and restores the one file still outstanding.
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(states(), before);
  EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
}

// A disk that fails every write from some point on: the files the change created are removed,
// the records cannot be written, and the transaction still ends with every file back.
TEST_F(Transaction, RollbackOnADiskThatNoLongerWritesEndsWhenEveryFileIsBack) {
  seed();
  const auto before = states();
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(tx->mark_writing().ok());
  // models.json is created before the disk fails, so the rollback has one file to take away; the
  // config's write is refused and leaves it as it was.
  ASSERT_TRUE(managed_write(path_of(2), "{\"models\":[]}\n").ok());
  core::Status rolled;
  {
    // Removal is not among the failing operations. That is enough to undo a created file and to
    // drop the active record, though no new record can be written.
    files::ScopedFaultHook hook([](files::FsOp op, const fs::path&) {
      return op == files::FsOp::create_temp || op == files::FsOp::write || op == files::FsOp::sync_file ||
                     op == files::FsOp::rename
                 ? EIO
                 : 0;
    });
    ASSERT_FALSE(managed_write(path_of(0), "model = \"after\"\n").ok());
    rolled = tx->rollback("t", "写入 Codex 配置失败");
  }
  // The files decide the outcome: once all are back the rollback counts as done, even though its
  // records could not be updated.
  EXPECT_TRUE(rolled.ok()) << rolled.error();
  EXPECT_EQ(states(), before);
  EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
  EXPECT_FALSE(active_transaction_failed(root()));
}

// Two begins on one root, the second reaching its check while the first takes its snapshot (as
// two processes started together do): the second stops before it snapshots or changes anything,
// and the first commits.
TEST_F(Transaction, SecondBeginWhileTheFirstTakesItsSnapshotStops) {
  seed();
  // Optional, so the test can tell a second begin that never ran from one that ran and was
  // refused.
  std::optional<core::Result<ConfigTransaction>> second;
  {
    bool inside = false;
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
      // Fires when the first begin reads config.toml for its backup. The second begin may read the
      // same file and re-enter this hook, so `inside` stops the recursion, and `second` keeps
      // later reads from starting another.
      if (op == files::FsOp::read && p == path_of(0) && !inside && !second) {
        inside = true;
        // Both begins share one thread, with the second nested in the first. The lock must
        // therefore refuse at once: waiting for the first to finish would hang forever.
        second.emplace(begin("tx-2"));
        inside = false;
      }
      return 0;
    });
    auto first = begin("tx-1");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->ok()) << "both began";
    EXPECT_EQ(second->error(), "OPERATION_BUSY: 另一个配置事务正在进行: " + (root() / "transaction.lock").string());
    // The refused begin left no snapshot folder, so it stopped at the lock before copying
    // anything.
    EXPECT_FALSE(fs::exists(root() / "snapshots/tx-2"));
    ASSERT_TRUE(first->mark_writing().ok());
    ASSERT_TRUE(change().ok());
    ASSERT_TRUE(first->commit("t").ok());
  }
  EXPECT_EQ(read_bytes(path_of(0)), "model = \"after\"\n");
  EXPECT_TRUE(begin("tx-3").ok()) << "the claim ends with the transaction";
}

TEST_F(Transaction, ActiveRecordWrittenButNotFlushedIsTakenBack) {
  seed();
  {
    files::ScopedFaultHook hook(
        [&](files::FsOp op, const fs::path& p) { return op == files::FsOp::sync_dir && p == root() ? EIO : 0; });
    auto tx = begin();
    ASSERT_FALSE(tx.ok());
    EXPECT_TRUE(tx.error().starts_with("同步目录 ")) << tx.error();
  }
  // A record left behind would block every later begin on behalf of a transaction that its caller
  // never received.
  EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
  EXPECT_FALSE(fs::exists(root() / "snapshots/tx-1"));
  EXPECT_TRUE(begin("tx-2").ok()) << "a later begin is not blocked";
}

// What writes killed before their rename left, in every place a transaction writes, goes at the
// next begin; temporary files of other targets and the user's own files stay.
TEST_F(Transaction, BeginRemovesTheLeftoversOfKilledWrites) {
  seed();
  const fs::path home = dir_.path() / "home";
  // config.toml kept elsewhere and linked: its writes land beside the file the link names.
  const fs::path dotfiles = home / "dotfiles";
  fs::create_directories(dotfiles);
  fs::rename(path_of(0), dotfiles / "codex.toml");
  fs::create_symlink(dotfiles / "codex.toml", path_of(0));
  {
    auto old = begin("tx-old");
    // A finished transaction supplies the last record and an older snapshot folder, two of the
    // places where leftovers are planted below.
    ASSERT_TRUE(old.ok()) << old.error();
    ASSERT_TRUE(old->commit("t").ok());
  }
  const auto before = states();

  std::vector<fs::path> left;
  for (const auto& [target, content] : std::vector<std::pair<fs::path, std::string>>{
           {path_of(0), "model = \"killed\"\n"},
           {path_of(1), "{\"killed\":1}\n"},
           {path_of(2), "{\"models\":[]}\n"},
           {path_of(3), "sk-killed\n"},
           {root() / "transaction.last.json", "{}\n"},
           {root() / "snapshots/tx-old/manifest.json", "{}\n"},
           {root() / "snapshots/tx-cut/codex-config.bak", "model = \"before\"\n"},  // a begin killed in its snapshot
       }) {
    left.push_back(testing::kill_inside_write(target, content, target == path_of(3), target == path_of(0)));
    ASSERT_FALSE(left.back().empty()) << target;
  }
  // Checks the setup: the config's leftover lies beside the file the link names, so begin finds it
  // only by following the link.
  EXPECT_EQ(left[0].parent_path(), dotfiles);
  // The same kind of leftover in the same root, but of a file that no transaction writes. Its own
  // writer may still be using it, so begin must not sweep the whole folder.
  const fs::path other_target = testing::kill_inside_write(root() / "appearance.json", "{}\n");
  ASSERT_FALSE(other_target.empty());
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // Near misses of a temporary file's name or place: a middle part that is not hex, a name without
  // the leading dot, and a fitting name in a folder where the transaction writes nothing.
  const std::vector<fs::path> users = {path_of(0).parent_path() / ".config.toml.keep.tmp",
                                       path_of(0).parent_path() / ("config.toml." + hex + ".tmp"),
                                       home / (".config.toml." + hex + ".tmp")};
  for (const auto& p : users) write_bytes(p, "user's\n");

  auto tx = begin("tx-new");
  ASSERT_TRUE(tx.ok()) << tx.error();
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(other_target));
  for (const auto& p : users) EXPECT_EQ(read_bytes(p), "user's\n") << p;
  EXPECT_EQ(states(), before);
  EXPECT_TRUE(fs::is_symlink(path_of(0)));
  // The new snapshot was taken from the real config and not from the killed write, whose text was
  // "killed".
  EXPECT_EQ(tx->manifest.files[0].sha256, core::sha256_hex("model = \"before\"\n"));
  ASSERT_TRUE(tx->commit("t2").ok());
}

// A state of an older version names its key file by no digest, so at no moment of a rollback may
// it stand beside a key file that is not its own; a state with a digest refuses any other key
// itself. Checked before every file operation of the rollback, from each kind of state to each.
TEST_F(Transaction, ARollbackNeverLeavesAnOlderStateBesideAnotherKey) {
  auto state_text = [&](const std::string& own_key, bool digest) {
    // The "own" field exists for this test alone: it says which key the state was written for, so
    // a wrong pair can be recognised even when the state carries no digest.
    std::string text = "{\"keyPath\":\"" + path_of(3).string() + "\",\"own\":\"" + own_key + "\"";
    if (digest) text += ",\"keySha256\":\"" + core::sha256_hex(own_key) + "\"";
    return text + "}\n";
  };
  // The pair on disk now: an older state with a key file other than its own is the fault.
  auto paired_wrongly = [&]() -> std::optional<std::string> {
    auto state = read_bytes(path_of(1));
    auto key = read_bytes(path_of(3));
    // With either file missing there is no pair, so a rollback may pass through such a moment.
    if (!state || !key) return std::nullopt;
    auto parsed = core::parse_json(*state);
    // A state with a digest is excused whatever key lies beside it, because it can reject a
    // foreign key itself.
    if (!parsed.ok() || parsed->contains("keySha256")) return std::nullopt;
    if ((*parsed)["own"] == *key) return std::nullopt;
    return *state + " beside " + *key;
  };
  // The kinds of state decide the order. Going back to an older state, the key must return first,
  // or "sk-a" without a digest would stand beside "sk-b". Coming from an older state, the state
  // must go first. Between two older ones neither order alone passes, so something must break up
  // the pair in between, such as one file being absent.
  const struct {
    const char* name;
    bool older_at_begin, older_now;
  } cases[] = {
      {"back to an older state", true, false},
      {"away from an older state", false, true},
      {"from one older state to another", true, true},
      {"between states with digests", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the files and records of the previous case, so the same transaction ID can begin
    // again.
    fs::remove_all(root());
    put_file(path_of(1), state_text("sk-a", !c.older_at_begin), 0644);
    put_file(path_of(3), "sk-a", 0600);
    auto tx = begin();
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(tx->mark_writing().ok());
    ASSERT_TRUE(managed_write(path_of(1), state_text("sk-b", !c.older_now)).ok());
    ASSERT_TRUE(managed_write(path_of(3), "sk-b", {.owner_only = true}).ok());
    std::vector<std::string> faults;
    {
      files::ScopedFaultHook hook([&](files::FsOp op, const fs::path&) {
        // Reads and listings change nothing on disk, so only the other operations are worth a
        // check before they run.
        if (op == files::FsOp::read || op == files::FsOp::list) return 0;
        // Faults are gathered and not asserted on the spot, so a failure prints every wrong pair
        // in the order it arose.
        if (auto wrong = paired_wrongly()) faults.push_back(*wrong);
        return 0;
      });
      auto rolled = tx->rollback("2024-05-01T10:00:09Z", "写入失败");
      ASSERT_TRUE(rolled.ok()) << rolled.error();
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
    // The hook looks before each operation and so never sees the result of the last one; this call
    // covers it.
    EXPECT_FALSE(paired_wrongly());
    EXPECT_EQ(read_bytes(path_of(3)), "sk-a");
    EXPECT_EQ(read_bytes(path_of(1)), state_text("sk-a", !c.older_at_begin));
  }
}

}  // namespace
}  // namespace tessaly::transaction
