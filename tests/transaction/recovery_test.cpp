/*
 * Checks how interrupted configuration transactions are recovered, and which committed snapshot
 * counts as the latest, on real files under the fixture's directory. The recovery cases mostly run
 * begin, mark_writing and change for real, then drop the transaction, keep it held, or leave it to
 * a forked process before calling recover(). What passes between these steps is on disk: the
 * active record, the manifest in the snapshot folder, and the last record once a transaction has
 * ended. Each outcome is judged by comparing the managed files with states taken earlier and by
 * looking at those records. The snapshot choice is tested on manifests written directly, with no
 * transaction run.
 */
#include "transaction/recovery.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "transaction/managed_fixture.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// before_ and after_ are filled by leave_open(), so a test that compares against them has to call
// it first.
class Recovery : public testing::ManagedFixture {
 protected:
  // A transaction of this fixture's files left open after `change()`, with its manifest status
  // set to `status`, as a process that died would leave it.
  void leave_open(TransactionStatus status, const std::string& id = "tx-1") {
    seed();
    // Taken between seed() and change(), so this is the state a rollback has to bring back; after_
    // is the state that must survive when nothing is restored.
    before_ = states();
    auto tx = begin(id);
    // An ASSERT here returns from leave_open() only; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(tx->mark_writing().ok());
    ASSERT_TRUE(change().ok());
    after_ = states();
    // Set by hand after the files have changed, so any status can be paired with changed files,
    // even snapshot_created, which mark_writing() has already moved past.
    tx->manifest.status = status;
    if (status == TransactionStatus::committed) tx->manifest.completed_at = "2024-05-01T10:00:01Z";
    ASSERT_TRUE(write_json(tx->manifest_path, tx->manifest).ok());
  }  // the ConfigTransaction is dropped unfinished: no longer held

  // The time is fixed because recovery puts it into the summary of a transaction it rolls back,
  // where it is compared exactly.
  core::Result<std::optional<RecoveredTransaction>> recover() {
    return recover_interrupted(root(), files_, "2024-05-01T11:00:00Z");
  }

  fs::path active_path() const { return root() / "transaction.active.json"; }

  std::vector<testing::FileState> before_, after_;
};

// The root does not exist at the start, and recovery must not create it just by looking.
TEST_F(Recovery, NothingOpenTouchesNothing) {
  auto result = recover();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(fs::exists(root()));
}

// A begin killed before its snapshot copy's rename leaves a copy of the user's config.toml (with
// the tokens in it) and no active record; the next recovery takes it away, unless a begin is
// running (it holds the root's lock).
TEST_F(Recovery, WithNothingOpenTheCopiesOfAKilledBeginGo) {
  const fs::path folder = root() / "snapshots" / "tx-killed";
  const fs::path copy = folder / ".codex-config.bak.0123456789abcdef0123456789abcdef.tmp";
  const fs::path other = folder / "notes.txt";
  // The held case comes first: the copy has to survive it. Both files are written again in each
  // pass, and that also creates the root, which must exist before the lock file can be opened in
  // it.
  for (bool begin_running : {true, false}) {
    SCOPED_TRACE(begin_running ? "a begin holds the root" : "nothing runs");
    write_bytes(copy, "[mcp_servers.docs]\nenv = { DOCS_TOKEN = \"t\" }\n");
    write_bytes(other, "mine\n");
    int lock = -1;
    if (begin_running) {
      // An flock belongs to the open file description, not to the process, so a lock taken through
      // this descriptor also shuts out another open of the same file in this process. That lets
      // the test play a running begin without forking.
      lock = ::open((root() / "transaction.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    auto result = recover();
    // Closing drops the lock. It is done before the assertions so that a failing one cannot leave
    // the descriptor open.
    if (lock >= 0) ::close(lock);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(fs::exists(copy), begin_running);
    // Only the temporary copy is cleared away; a file with another name in the same folder stays,
    // and so does the folder.
    EXPECT_TRUE(fs::exists(other));
  }
}

// Each record is refused for one reason, and a refusal must leave the record and the managed files
// as they were and read no manifest outside the snapshots folder.
TEST_F(Recovery, RefusesRecordsItCannotTrust) {
  leave_open(TransactionStatus::writing);
  const fs::path snapshots = root() / "snapshots";
  const fs::path good = snapshots / "tx-1/manifest.json";
  // Valid manifests outside the folder that recovery must never read.
  for (const char* rel : {"../elsewhere", "snapshots-old/tx-1", "evil"}) {
    // All three get a copy of the same valid tx-1 manifest, so only its location can be the reason
    // for refusal. The first lies beside the root, the second shares the leading text "snapshots"
    // with the real folder, and the third is reached as snapshots/../evil.
    fs::create_directories(root() / rel);
    fs::copy_file(good, root() / rel / "manifest.json");
  }
  struct Case {
    const char* name;
    std::string active;
    // The start of the reason expected inside the message. For text that is not JSON it stops
    // before the parser's own wording. The "parent component" case expects the path with its ".."
    // still in it, as the record gave it.
    std::string error;
  } cases[] = {
      {"version 1", R"({"schemaVersion": 1, "transactionId": "tx-1", "manifestPath": ")" + good.string() + R"("})",
       "不支持的活动事务版本: 1"},
      {"outside the folder",
       R"({"schemaVersion": 2, "transactionId": "tx-1", "manifestPath": ")" +
           (root() / "../elsewhere/manifest.json").lexically_normal().string() + R"("})",
       "活动事务清单不在受管目录: " + (root() / "../elsewhere/manifest.json").lexically_normal().string()},
      {"sibling with the same prefix",
       R"({"schemaVersion": 2, "transactionId": "tx-1", "manifestPath": ")" +
           (root() / "snapshots-old/tx-1/manifest.json").string() + R"("})",
       "活动事务清单不在受管目录: " + (root() / "snapshots-old/tx-1/manifest.json").string()},
      {"parent component",
       R"({"schemaVersion": 2, "transactionId": "tx-1", "manifestPath": ")" +
           (snapshots / "../evil/manifest.json").string() + R"("})",
       "活动事务清单不在受管目录: " + (snapshots / "../evil/manifest.json").string()},
      {"id mismatch", R"({"schemaVersion": 2, "transactionId": "tx-2", "manifestPath": ")" + good.string() + R"("})",
       "活动事务 ID 与清单不一致"},
      {"not JSON", "{", "解析 " + active_path().string() + " 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(active_path(), c.active);
    std::vector<fs::path> read;
    // Returning 0 lets the operation go ahead, so the hook only notes which paths are read.
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
      if (op == files::FsOp::read) read.push_back(p);
      return 0;
    });
    auto result = recover();
    ASSERT_FALSE(result.ok());
    // Its own code, the record's path, why, and what to do; never a bare retry.
    EXPECT_TRUE(result.error().starts_with("TRANSACTION_RECORD_DAMAGED: 配置事务记录 " + active_path().string() +
                                           " 已损坏或不可信（" + c.error))
        << result.error();
    EXPECT_NE(result.error().find("请先导出诊断包，再把这个记录文件移到别处"), std::string::npos) << result.error();
    EXPECT_EQ(read_bytes(active_path()), c.active) << "the active record stays";
    EXPECT_EQ(states(), after_) << "no file restored";
    for (const auto& p : read) {
      // The genuine manifest may be read because the id mismatch shows only when the record's tx-2
      // is compared with the tx-1 in that manifest.
      EXPECT_TRUE(p == active_path() || p == good) << "read " << p;
    }
  }
}

// Here the manifest already has a final status but the active record is still in place, as when a
// process dies between the two last steps.
TEST_F(Recovery, EndedTransactionsOnlyGetTheirBookkeepingFinished) {
  for (auto status : {TransactionStatus::committed, TransactionStatus::rolled_back}) {
    SCOPED_TRACE(to_string(status));
    // Clears the whole root along with the managed files, so that the second pass can begin tx-1
    // again without the records of the first.
    fs::remove_all(dir_.path() / "home");
    leave_open(status);
    auto result = recover();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->action, RecoveryAction::closed);
    EXPECT_EQ((*result)->summary.status, status);
    EXPECT_EQ((*result)->summary.manifest_path, manifest_of("tx-1").string());
    // The files hold the changed content even where the status is rolled_back, so finding them
    // unchanged proves that recovery did not restore a second time.
    EXPECT_EQ(states(), after_);
    EXPECT_FALSE(fs::exists(active_path()));
    EXPECT_EQ(last_transaction(root()).value(), (*result)->summary);
  }
}

TEST_F(Recovery, UnfinishedTransactionsAreRolledBack) {
  // The files have been changed under both statuses, so a manifest that only says snapshot_created
  // must still lead to a restore.
  for (auto status : {TransactionStatus::snapshot_created, TransactionStatus::writing}) {
    SCOPED_TRACE(to_string(status));
    fs::remove_all(dir_.path() / "home");
    leave_open(status);
    auto result = recover();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(result->has_value());
    // The end time is the one recover() passes in, and the last field is the reason recovery
    // itself gives for the rollback.
    const TransactionSummary expected{2,
                                      "tx-1",
                                      "configure",
                                      TransactionStatus::rolled_back,
                                      manifest_of("tx-1").string(),
                                      "2024-05-01T11:00:00Z",
                                      "检测到上次未完成的配置事务"};
    EXPECT_EQ((*result)->action, RecoveryAction::rolled_back);
    EXPECT_EQ((*result)->summary, expected);
    EXPECT_EQ(states(), before_);
    EXPECT_FALSE(fs::exists(active_path()));
    EXPECT_EQ(last_transaction(root()).value(), expected);
  }
}

// A snapshot that cannot be restored from as its manifest says, or a record in the active record's
// place that is no file, is a damaged record: named, with what to do, and nothing is restored or
// rewritten until the user moves it aside; put right, the transaction is rolled back.
TEST_F(Recovery, AnUnrestorableSnapshotIsADamagedRecord) {
  struct Case {
    const char* name;
    // Damages the transaction's records; gives the record to be named and why.
    std::function<std::pair<fs::path, std::string>(TransactionManifest&)> damage;
  };
  const fs::path folder = root() / "snapshots/tx-1";
  const Case cases[] = {
      {"a target that is not the managed file",
       [&](TransactionManifest& m) {
         // Entry 0 is codex-config; its target no longer matches the path that files_ holds for
         // that id.
         m.files[0].target_path = (dir_.path() / "elsewhere/config.toml").string();
         return std::pair(active_path(),
                          manifest_of("tx-1").string() + ": " + std::string("事务清单目标路径不一致: codex-config"));
       }},
      {"a backup outside the snapshot folder",
       [&](TransactionManifest& m) {
         // The copy really exists and has the right bytes, so its digest would match; only the
         // ".." that leads out of the snapshot folder can get it refused.
         fs::copy_file(folder / "router-secret.bak", root() / "snapshots/router-secret.bak");
         m.files[3].backup_file = "../router-secret.bak";
         return std::pair(active_path(), manifest_of("tx-1").string() + ": " +
                                             std::string("事务快照备份路径无效: ../router-secret.bak"));
       }},
      {"a backup that fails its digest",
       [&](TransactionManifest&) {
         // The digest in the manifest stays as it was, so the new content no longer fits it.
         write_bytes(folder / "router-secret.bak", "sk-tampered\n");
         return std::pair(active_path(),
                          manifest_of("tx-1").string() + ": " + std::string("router-secret 的事务快照校验和不一致"));
       }},
      {"an active record that is a directory",
       [&](TransactionManifest&) {
         // Something does exist at the path but cannot be read as a file, so the reason is a read
         // failure and not a parse error, and it must not pass for "nothing open".
         fs::remove(active_path());
         fs::create_directory(active_path());
         return std::pair(active_path(), std::string("读取 " + active_path().string() + " 失败: "));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "home");
    leave_open(TransactionStatus::writing);
    // The good bytes are kept before any damage is done, so that the same transaction can be
    // repaired further down.
    const std::string good_manifest = *read_bytes(manifest_of("tx-1"));
    const std::string good_active = *read_bytes(active_path());
    const std::string good_backup = *read_bytes(folder / "router-secret.bak");
    auto manifest = read_json<TransactionManifest>(manifest_of("tx-1")).value();
    const auto [named, why] = c.damage(manifest);
    ASSERT_TRUE(write_json(manifest_of("tx-1"), manifest).ok());
    // Taken after the write above, which happens in every case, so it is the right baseline even
    // where the damage left the manifest alone.
    const std::string damaged_manifest = *read_bytes(manifest_of("tx-1"));

    // The second attempt shows that the first changed nothing: the same record is named for the
    // same reason, and it is not taken as settled.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto result = recover();
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().starts_with("TRANSACTION_RECORD_DAMAGED: 配置事务记录 " + named.string() +
                                             " 已损坏或不可信（" + why))
          << result.error();
      EXPECT_NE(result.error().find("请先导出诊断包，再把这个记录文件移到别处"), std::string::npos) << result.error();
      // The query that only reports damage has to give the same text as the failed recovery.
      EXPECT_EQ(damaged_transaction_record(root(), files_), result.error());
      EXPECT_EQ(states(), after_) << "no file restored";
      EXPECT_EQ(read_bytes(manifest_of("tx-1")), damaged_manifest) << "the manifest is not rewritten";
      EXPECT_FALSE(fs::exists(last_record_path(root())));
    }
    // Put right, the next recovery rolls back.
    fs::remove_all(active_path());
    // All three files are put back whichever one was damaged. The record was removed first because
    // in the last case a directory holds its name, and a file could not replace it.
    write_bytes(active_path(), good_active);
    write_bytes(manifest_of("tx-1"), good_manifest);
    write_bytes(folder / "router-secret.bak", good_backup);
    EXPECT_EQ(damaged_transaction_record(root(), files_), std::nullopt);
    auto result = recover();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)->summary.status, TransactionStatus::rolled_back);
    EXPECT_EQ(states(), before_);
    // EXPECT failures do not end the loop, so this stops it after the first case that went wrong.
    if (HasFailure()) break;
  }
}

// While tx is alive it holds the transaction, so recovery reports it and must change neither the
// files nor the manifest.
TEST_F(Recovery, TransactionHeldByThisProcessIsLeftAloneAndReportedInProgress) {
  seed();
  auto tx = begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->mark_writing().ok());
  ASSERT_TRUE(change().ok());
  const auto changed = states();
  const auto manifest_bytes = read_bytes(tx->manifest_path);

  auto result = recover();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->action, RecoveryAction::in_progress);
  EXPECT_EQ((*result)->summary.status, TransactionStatus::writing);
  EXPECT_EQ(states(), changed);
  EXPECT_TRUE(fs::exists(active_path()));
  EXPECT_EQ(read_bytes(tx->manifest_path), manifest_bytes);
  // Being open and unfinished is not a failure as long as the manifest can be read and shows a
  // normal status.
  EXPECT_FALSE(active_transaction_failed(root()));

  // The owner can still finish it.
  ASSERT_TRUE(tx->commit("2024-05-01T10:00:09Z").ok());
  EXPECT_EQ(states(), changed);
}

TEST_F(Recovery, ReleasedHoldsAreRecoveredAgain) {
  seed();
  const auto before = states();
  {
    auto tx = begin();
    ASSERT_TRUE(tx.ok());
    // The moved-from tx lives until the end of this scope too, so in_progress below shows the hold
    // survives the move, and the rollback afterwards shows that neither object keeps it.
    ConfigTransaction moved = std::move(tx).value();  // the hold travels with the object
    ASSERT_TRUE(moved.mark_writing().ok());
    ASSERT_TRUE(change().ok());
    EXPECT_EQ(recover().value()->action, RecoveryAction::in_progress);
  }  // dropped unfinished
  auto result = recover();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)->action, RecoveryAction::rolled_back);
  EXPECT_EQ(states(), before);

  // A failed rollback releases the hold too, so the next recovery retries it.
  auto tx = begin("tx-2");
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(change().ok());
  // Spoils the backup so that its digest no longer matches and the rollback has to fail.
  write_bytes(root() / "snapshots/tx-2/codex-config.bak", "changed");
  ASSERT_FALSE(tx->rollback("t", "failed").ok());
  // tx is still in scope here. Getting the digest error and not in_progress proves that the failed
  // rollback itself gave up the hold, without waiting for the destructor.
  auto retried = recover();
  ASSERT_FALSE(retried.ok());
  EXPECT_NE(retried.error().find("codex-config 的事务快照校验和不一致"), std::string::npos) << retried.error();
}

// Another process that runs a transaction: it begins, changes the files, tells the test, and
// commits once the test says so (or is killed). Its exit code is 0 when the commit succeeded.
class OtherProcess {
 public:
  // The body runs in the child and gets two callbacks: tell() reports that it is ready, wait()
  // blocks until go(). fork copies the parent's memory, so the body can use what it captured by
  // reference, but its changes reach the parent only through files.
  template <class Body>
  explicit OtherProcess(Body body) {
    // If a pipe or the fork fails, pid_ stays -1 and started() is false.
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0) return;
    pid_ = ::fork();
    // Each side closes the pipe ends it does not use. Otherwise a reader would hold a write end of
    // its own pipe and never see end of file when the other side goes away. The child leaves
    // through _exit, so the fixture's destructors and the test framework's exit work run only in
    // the parent.
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(go_[1]);
      // The negation is there because some compilers still warn about an ignored write result
      // after a plain cast to void.
      auto tell = [&] { (void)!::write(ready_[1], "r", 1); };
      auto wait = [&] {
        char c;
        return ::read(go_[0], &c, 1) == 1;
      };
      ::_exit(body(tell, wait) ? 0 : 1);
    }
    ::close(ready_[1]);
    ::close(go_[0]);
  }
  // Covers a test that stopped early. The child may be blocked in wait(), so it is killed before
  // being waited for. The check on pid_ matters because kill() takes -1 to mean every process it
  // may signal.
  ~OtherProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }
  bool started() const { return pid_ > 0; }
  // False when the child ends without calling tell(): the read then meets end of file and returns
  // 0.
  bool wait_ready() {
    char c;
    return ::read(ready_[0], &c, 1) == 1;
  }
  void go() { (void)!::write(go_[1], "g", 1); }
  // Only sends the signal; finish() must follow to be sure that the process is gone.
  void kill_it() { ::kill(pid_, SIGKILL); }
  // The exit code, or -1 when it did not exit normally.
  int finish() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not signal or wait for it again.
    pid_ = -1;
    ::close(ready_[0]);
    ::close(go_[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  // Child to parent; index 0 is the read end and 1 the write end.
  int ready_[2] = {-1, -1};
  // Parent to child.
  int go_[2] = {-1, -1};
};

TEST_F(Recovery, TransactionRunningInAnotherProcessIsLeftAloneUntilThatProcessEnds) {
  struct Case {
    bool killed;  // the other process dies instead of committing
  };
  for (const Case c : {Case{false}, Case{true}}) {
    seed();
    const auto before = states();
    OtherProcess other([&](auto tell, auto wait) {
      // The two cases need different ids because the root is not cleared between them and the
      // first snapshot folder is still there.
      auto tx = begin(c.killed ? "tx-killed" : "tx-kept");
      if (!tx.ok() || !tx->mark_writing().ok() || !change().ok()) return false;
      tell();
      if (!wait()) return false;
      return tx->commit("2024-05-01T10:00:09Z").ok();
    });
    ASSERT_TRUE(other.started());
    // The child tells only after change(), so from here on the files are in their changed state
    // and stay so until go() or the kill.
    ASSERT_TRUE(other.wait_ready());
    const auto changed = states();

    // A read command of this process recovers meanwhile: in progress, nothing rolled back.
    auto during = recover();
    ASSERT_TRUE(during.ok()) << during.error();
    ASSERT_TRUE(during->has_value());
    EXPECT_EQ((*during)->action, RecoveryAction::in_progress);
    EXPECT_EQ((*during)->summary.status, TransactionStatus::writing);
    EXPECT_EQ(states(), changed);
    EXPECT_TRUE(fs::exists(active_path()));

    if (!c.killed) {
      other.go();
      // The commit comes after this process has tried to recover, so exit code 0 also shows that
      // the attempt did the owner no harm.
      EXPECT_EQ(other.finish(), 0) << "the other process's commit failed";
      EXPECT_EQ(states(), changed);
      EXPECT_FALSE(fs::exists(active_path()));
      EXPECT_EQ(last_transaction(root()).value()->status, TransactionStatus::committed);
    } else {
      other.kill_it();
      // Waiting makes sure that the dead process no longer holds the transaction when recovery
      // runs. The exit code is -1 here and is of no interest.
      other.finish();
      auto after = recover();
      ASSERT_TRUE(after.ok()) << after.error();
      EXPECT_EQ((*after)->action, RecoveryAction::rolled_back);
      EXPECT_EQ(states(), before);
    }
  }
}

TEST_F(Recovery, CommitFailsOnceTheActiveRecordNamesAnotherTransaction) {
  seed();
  auto tx = begin("tx-mine");
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->mark_writing().ok());
  ASSERT_TRUE(change().ok());
  // Finished elsewhere, and another transaction begun since.
  ActiveTransaction other{kTransactionSchemaVersion, "tx-other",
                          (root() / "snapshots/tx-other/manifest.json").string()};
  ASSERT_TRUE(write_json(active_path(), other).ok());

  auto committed = tx->commit("2024-05-01T10:00:09Z");
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), "活动事务记录已不属于本次配置事务，未能提交: tx-mine");
  // The refused commit must leave no trace: the status stays writing and no last record appears.
  EXPECT_EQ(read_json<TransactionManifest>(tx->manifest_path)->status, TransactionStatus::writing);
  EXPECT_FALSE(fs::exists(root() / "transaction.last.json"));

  // Its rollback restores its own files and leaves the other transaction's record.
  ASSERT_TRUE(tx->rollback("2024-05-01T10:00:10Z", "commit failed").ok());
  EXPECT_EQ(read_json<ActiveTransaction>(active_path()).value(), other);

  fs::remove(active_path());
  auto gone = begin("tx-gone");
  ASSERT_TRUE(gone.ok());
  // The second way to lose ownership: there is no active record at all, where before it named
  // another transaction.
  fs::remove(active_path());
  EXPECT_FALSE(gone->commit("2024-05-01T10:00:11Z").ok());
}

TEST_F(Recovery, ConcurrentRecoveriesRollBackOnce) {
  leave_open(TransactionStatus::writing);
  constexpr int kThreads = 8;
  // Each slot starts as a success with nothing in it, and each thread writes only to its own slot,
  // so no lock is needed.
  std::vector<core::Result<std::optional<RecoveredTransaction>>> results(kThreads,
                                                                         std::optional<RecoveredTransaction>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = recover(); });
  for (auto& t : threads) t.join();
  // Counts the recoveries that found a transaction. One rolls it back; the other seven must find
  // nothing open and succeed, and an in_progress answer would be counted here and fail the test.
  int settled = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    if (r->has_value()) ++settled;
  }
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(states(), before_);
}

// With no record, or with an open transaction whose manifest is readable, the answer is no; a
// record that cannot be followed to a manifest means yes.
TEST_F(Recovery, ActiveTransactionFailedAnswers) {
  EXPECT_FALSE(active_transaction_failed(root()));
  leave_open(TransactionStatus::writing);
  EXPECT_FALSE(active_transaction_failed(root()));
  const auto record = *read_bytes(active_path());
  write_bytes(active_path(), "not json");
  EXPECT_TRUE(active_transaction_failed(root()));
  write_bytes(active_path(),
              R"({"schemaVersion": 2, "transactionId": "x", "manifestPath": "/nonexistent/manifest.json"})");
  EXPECT_TRUE(active_transaction_failed(root()));
}

TEST_F(Recovery, LastTransactionQuery) {
  EXPECT_FALSE(last_transaction(root()).value().has_value());
  // The query takes the record as it stands: an unfamiliar schema version is passed on, and the
  // optional fields may be absent.
  write_bytes(root() / "transaction.last.json", R"({"schemaVersion": 7, "transactionId": "a", "operation": "restore",
    "status": "committed", "manifestPath": "/m"})");
  auto last = last_transaction(root());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)->schema_version, 7);
  write_bytes(root() / "transaction.last.json", R"({"schemaVersion": 2})");
  last = last_transaction(root());
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.error().starts_with("解析 " + (root() / "transaction.last.json").string() + " 失败: "))
      << last.error();
}

class LatestCommitted : public testing::ManagedFixture {
 protected:
  // Writes a manifest straight into the snapshots folder. An order of nullopt leaves the
  // createdOrder key out, and an empty files list stands for the fixture's own files.
  void put(const std::string& dir_name, TransactionStatus status, std::optional<std::string> order, std::string at,
           std::vector<ManagedFile> files = {}) {
    if (files.empty()) files = files_;
    TransactionManifest m;
    m.transaction_id = dir_name;
    m.operation = "configure";
    m.created_at = std::move(at);
    m.app_version = "0.9.16";
    m.status = status;
    for (const auto& f : files)
      m.files.push_back({f.id, f.path.string(), false, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    // The order is edited in the JSON so that the key can be missing altogether, which is not the
    // same as being empty.
    auto json = to_json(m);
    if (order)
      json["createdOrder"] = *order;
    else
      json.erase("createdOrder");
    write_bytes(root() / "snapshots" / dir_name / "manifest.json", core::to_pretty(json));
  }
  // "(none)" is returned for a failed lookup too, but that also records a test failure.
  std::string chosen() {
    auto result = latest_committed_snapshot(root(), files_);
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok() || !result->has_value()) return "(none)";
    return (*result)->manifest.transaction_id;
  }
};

TEST_F(LatestCommitted, OrderAndFilters) {
  EXPECT_EQ(chosen(), "(none)");
  // The date in 2099 is later than all the others, so losing to order 999 below shows that
  // createdOrder is compared before createdAt.
  put("no-order", TransactionStatus::committed, std::nullopt, "2099-01-01T00:00:00Z");
  EXPECT_EQ(chosen(), "no-order");
  put("o999", TransactionStatus::committed, "999", "2024-01-01T00:00:00Z");
  EXPECT_EQ(chosen(), "o999") << "a missing createdOrder sorts first";
  // Compared byte by byte, "1000" would come before "999"; the longer string has to win, even with
  // the earlier date.
  put("o1000", TransactionStatus::committed, "1000", "2020-01-01T00:00:00Z");
  EXPECT_EQ(chosen(), "o1000") << "length decides before bytes";
  put("o1000-later", TransactionStatus::committed, "1000", "2020-01-01T00:00:01Z");
  EXPECT_EQ(chosen(), "o1000-later") << "equal order: greater createdAt";

  // From here on each snapshot has a higher order than 1000 and would win if it were not filtered
  // out, first for a target path that differs and then for a list that lacks some of the managed
  // files.
  auto moved = files_;
  moved[0].path = "/old-home/.codex/config.toml";
  put("other-home", TransactionStatus::committed, "5000", "2030-01-01T00:00:00Z", moved);
  put("three-files", TransactionStatus::committed, "5001", "2030-01-01T00:00:00Z",
      std::vector<ManagedFile>(files_.begin(), files_.begin() + 3));
  put("rolled", TransactionStatus::rolled_back, "6000", "2030-01-01T00:00:00Z");
  put("failed", TransactionStatus::rollback_failed, "7000", "2030-01-01T00:00:00Z");
  put("writing", TransactionStatus::writing, "8000", "2030-01-01T00:00:00Z");
  // A broken manifest, a folder without one and a loose file are passed over and do not make the
  // lookup fail.
  write_bytes(root() / "snapshots/garbage/manifest.json", "{");
  fs::create_directories(root() / "snapshots/empty");
  write_bytes(root() / "snapshots/stray-file", "x");
  EXPECT_EQ(chosen(), "o1000-later");
}

TEST_F(LatestCommitted, UnlistableFolderFails) {
  // The folder has to exist for this case, since a missing one simply means that there are no
  // snapshots.
  fs::create_directories(root() / "snapshots");
  // Only listing fails; other operations get 0 and go ahead. EACCES is the error 13 in the
  // expected message.
  files::ScopedFaultHook hook([](files::FsOp op, const fs::path&) { return op == files::FsOp::list ? EACCES : 0; });
  auto result = latest_committed_snapshot(root(), files_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "读取事务快照失败: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tessaly::transaction
