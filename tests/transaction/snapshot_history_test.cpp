// The history of snapshots a long-lived user builds: what a commit keeps and removes, and the reads
// of the records that must not grow with it.

#include "transaction/snapshot_history.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "transaction/managed_fixture.hpp"
#include "transaction/numbered_snapshots.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

class SnapshotHistory : public testing::ManagedFixture {
 protected:
  // One transaction that writes `config` into config.toml, committed or rolled back.
  void run(const std::string& id, const std::string& config, bool commit = true) {
    auto tx = begin(id);
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(tx->mark_writing().ok());
    ASSERT_TRUE(managed_write(path_of(0), config).ok());
    ASSERT_TRUE(managed_write(path_of(3), "sk-" + id + "\n", {.owner_only = true}).ok());
    if (commit) {
      ASSERT_TRUE(tx->commit("2024-05-01T10:00:01Z").ok());
    } else {
      ASSERT_TRUE(tx->rollback("2024-05-01T10:00:01Z", "failed").ok());
    }
  }

  std::set<std::string> folders() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(root() / "snapshots")) out.insert(entry.path().filename());
    return out;
  }

  // `count` copies of the committed snapshot `id`, each as an older transaction of its own (earlier
  // createdOrder), as a history made before the bound on it leaves them.
  void craft_older_copies(const std::string& id, int count, const std::string& prefix = "tx-old-") {
    const fs::path source = root() / "snapshots" / id;
    auto manifest = read_json<TransactionManifest>(source / kManifestName);
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    for (int i = 0; i < count; ++i) {
      const std::string copy_id = prefix + std::to_string(i);
      fs::copy(source, root() / "snapshots" / copy_id);
      TransactionManifest m = *manifest;
      m.transaction_id = copy_id;
      m.created_order = std::to_string(1000000 + i);
      ASSERT_TRUE(write_json(root() / "snapshots" / copy_id / kManifestName, m).ok());
    }
  }
};

// Thirty changes after the first, committed and rolled back in turn, beside a begin that was
// killed before its manifest: the commit keeps its own snapshot, the first committed one and the
// twenty newest others; what is not a snapshot folder stays.
TEST_F(SnapshotHistory, CommitKeepsWhatTheRestoresReachAndTheNewestOthers) {
  seed();
  ASSERT_NO_FATAL_FAILURE(run("tx-first", "model = \"first\"\n"));
  write_bytes(root() / "snapshots" / "tx-killed" / "codex-config.bak", "model = \"before\"\n");
  write_bytes(root() / "snapshots" / "notes_kept" / "mine.txt", "mine\n");
  write_bytes(root() / "snapshots" / "stray-file", "x");
  write_bytes(root() / "snapshots" / "tx-nested" / "codex-config.bak", "model = \"before\"\n");
  write_bytes(root() / "snapshots" / "tx-nested" / "inner" / "file", "deep\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back("tx-" + std::to_string(100 + i));
    ASSERT_NO_FATAL_FAILURE(run(ids.back(), "model = \"m" + std::to_string(i) + "\"\n", i % 2 == 1));
  }

  std::set<std::string> expected(ids.end() - 21, ids.end());
  expected.insert({"tx-first", "notes_kept", "stray-file", "tx-nested"});
  EXPECT_EQ(folders(), expected);
  EXPECT_TRUE(fs::exists(root() / "snapshots" / "tx-nested" / "inner" / "file")) << "nothing below a folder in it";
  EXPECT_FALSE(fs::exists(root() / "snapshots" / "tx-nested" / "codex-config.bak"));

  // The restores' targets: the last commit's snapshot, and the files from before the first change.
  auto latest = latest_committed_snapshot(root(), files_);
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->manifest.transaction_id, ids.back());
  EXPECT_EQ(read_bytes(root() / "snapshots" / "tx-first" / "codex-config.bak"), "model = \"before\"\n");
  EXPECT_EQ(read_bytes(root() / "snapshots" / "tx-first" / "router-secret.bak"), "sk-before\n");

  // A rollback removes nothing.
  ASSERT_NO_FATAL_FAILURE(run("tx-rolled", "model = \"x\"\n", false));
  EXPECT_EQ(folders().size(), expected.size() + 1);
}

// A history left by a version without the bound: the next commit takes it down to the bound in one
// go, keeping the oldest committed copy.
TEST_F(SnapshotHistory, ALongHistoryGoesAtTheNextCommit) {
  seed();
  ASSERT_NO_FATAL_FAILURE(run("tx-base", "model = \"base\"\n"));
  ASSERT_NO_FATAL_FAILURE(craft_older_copies("tx-base", 200));
  ASSERT_NO_FATAL_FAILURE(run("tx-new", "model = \"new\"\n"));
  std::set<std::string> expected{"tx-new", "tx-base", "tx-old-0"};
  for (int i = 181; i < 200; ++i) expected.insert("tx-old-" + std::to_string(i));
  EXPECT_EQ(folders(), expected);
}

// Numbered records 1 to 30 with their copies, number 10 twice (10 and 010, sharing the copies), and
// an invalid record: the commit keeps the newest and the twenty newest others, and the copies of a
// removed record that a kept one names too.
TEST_F(SnapshotHistory, CommitRemovesTheOlderNumberedBackupsBeyondTheBound) {
  seed();
  auto record = [&](const std::string& name, int n) {
    write_bytes(root() / name, core::to_pretty(core::OrderedJson{{"version", "0.8.0"},
                                                                 {"timestamp", std::to_string(n)},
                                                                 {"codexConfigExisted", true},
                                                                 {"stateExisted", false},
                                                                 {"modelsExisted", false},
                                                                 {"keyExisted", true}}));
    write_bytes(numbered_copy_path(path_of(0), std::to_string(n)), "model = \"n" + std::to_string(n) + "\"\n");
    write_bytes(numbered_copy_path(path_of(3), std::to_string(n)), "sk-n" + std::to_string(n) + "\n");
  };
  for (int n = 1; n <= 30; ++n) record("snapshot." + std::to_string(n) + ".json", n);
  record("snapshot.010.json", 10);
  write_bytes(root() / "snapshot.3x.json", "{}");
  ASSERT_NO_FATAL_FAILURE(run("tx-1", "model = \"after\"\n"));

  for (int n = 1; n <= 30; ++n) {
    SCOPED_TRACE(n);
    const bool kept = n >= 10;
    if (n != 10) {
      EXPECT_EQ(fs::exists(root() / ("snapshot." + std::to_string(n) + ".json")), kept);
    }
    EXPECT_EQ(fs::exists(numbered_copy_path(path_of(0), std::to_string(n))), kept);
    EXPECT_EQ(fs::exists(numbered_copy_path(path_of(3), std::to_string(n))), kept);
  }
  EXPECT_NE(fs::exists(root() / "snapshot.10.json"), fs::exists(root() / "snapshot.010.json"));
  EXPECT_TRUE(fs::exists(root() / "snapshot.3x.json"));
  auto latest = latest_configuration_snapshot(root());
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->number, 30u);
}

// What a status read asks of the records -- recovery, the last transaction, the newest committed
// snapshot -- reads the same files beside 200 older snapshots as beside none.
TEST_F(SnapshotHistory, StatusQueriesReadTheSameFilesWhateverTheHistory) {
  seed();
  ASSERT_NO_FATAL_FAILURE(run("tx-base", "model = \"base\"\n"));
  ASSERT_NO_FATAL_FAILURE(run("tx-last", "model = \"last\"\n"));
  auto touched = [&] {
    std::vector<std::string> seen;
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& path) {
      const std::string text = path.string();
      if (text.find("/snapshots/") != std::string::npos)
        seen.push_back(std::string(files::fs_op_name(op)) + " " + text);
      return 0;
    });
    EXPECT_TRUE(recover_interrupted(root(), files_, "2024-05-01T11:00:00Z").ok());
    EXPECT_TRUE(last_transaction(root()).ok());
    auto latest = latest_committed_snapshot(root(), files_);
    EXPECT_TRUE(latest.ok() && latest->has_value() && (*latest)->manifest.transaction_id == "tx-last");
    return seen;
  };
  const std::vector<std::string> few = touched();
  ASSERT_NO_FATAL_FAILURE(craft_older_copies("tx-base", 200));
  EXPECT_EQ(touched(), few);
}

// A begin killed just before it renames its copy of the key into its snapshot, beside a long
// history: the next recovery with nothing open looks only into that begin's folder, and the copy
// goes.
TEST_F(SnapshotHistory, TheCopyOfAKilledBeginGoesBesideALongHistory) {
  seed();
  ASSERT_NO_FATAL_FAILURE(run("tx-base", "model = \"base\"\n"));
  ASSERT_NO_FATAL_FAILURE(craft_older_copies("tx-base", 50));
  ASSERT_TRUE(recover_interrupted(root(), files_, "2024-05-01T11:00:00Z").ok());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string temp;
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
      if (op == files::FsOp::create_temp) temp = p.string();
      if (op == files::FsOp::rename && p.filename() == "router-secret.bak") {
        (void)!::write(pipe_fds[1], temp.data(), temp.size());
        ::raise(SIGKILL);
      }
      return 0;
    });
    (void)begin("tx-killed");
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string temp;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) temp.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(fs::path(temp).parent_path(), root() / "snapshots" / "tx-killed");
  ASSERT_EQ(read_bytes(temp), "sk-tx-base\n") << "the killed begin left the whole key behind";

  std::vector<std::string> listed;
  {
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& path) {
      if (op == files::FsOp::list && path.parent_path() == root() / "snapshots") listed.push_back(path.filename());
      return 0;
    });
    auto recovered = recover_interrupted(root(), files_, "2024-05-01T11:00:01Z");
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_FALSE(recovered->has_value());
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(listed, std::vector<std::string>{"tx-killed"});
}

// With the last transaction rolled back, the newest committed one is searched for among all.
TEST_F(SnapshotHistory, AfterARollbackTheNewestCommittedIsStillFound) {
  seed();
  ASSERT_NO_FATAL_FAILURE(run("tx-base", "model = \"base\"\n"));
  ASSERT_NO_FATAL_FAILURE(craft_older_copies("tx-base", 30));
  ASSERT_NO_FATAL_FAILURE(run("tx-kept", "model = \"kept\"\n"));
  ASSERT_NO_FATAL_FAILURE(run("tx-undone", "model = \"undone\"\n", false));
  auto latest = latest_committed_snapshot(root(), files_);
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->manifest.transaction_id, "tx-kept");
}

}  // namespace
}  // namespace tessaly::transaction
