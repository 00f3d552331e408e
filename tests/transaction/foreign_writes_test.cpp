// Other programs writing the managed files while a transaction runs or lies abandoned: a rollback
// or a recovery undoes only what the transaction itself left, by the file's undo (here a small one
// of the test's own), and a read-modify-write redoes its edit when the file changed under it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "transaction/managed_fixture.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::read_bytes;
using testing::write_bytes;

// Replaces `path` the way the Codex CLI does: a temporary file of its own, renamed over it.
void write_as_another_program(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.parent_path() / ".other-program.tmp";
  write_bytes(temp, bytes);
  fs::rename(temp, path);
}

// The transaction's own line in config.toml here.
const std::string kOurs = "model_provider = \"tessaly_router\"\n";
const std::string kLate = "\n[mcp_servers.late]\ncommand = \"late-mcp\"\nenv = { LATE_TOKEN = \"x\" }\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// What the undo was given, run by run.
struct UndoCall {
  std::vector<ManagedFile> files;
  std::optional<std::string> begin;
  std::optional<std::string> now;
  std::optional<std::string> state_at_begin;
};
std::vector<UndoCall> g_undo_calls;

// A small undo of config.toml: the line kOurs goes, every other line of the file now stays, after
// the lines of begin that it lost; nothing left is no file. A file that holds "# refuse" fails it.
core::Result<std::optional<std::string>> undo_our_line(const std::vector<ManagedFile>& files,
                                                       const std::optional<std::string>& begin,
                                                       const std::optional<std::string>& now,
                                                       const BeginText& begin_of) {
  g_undo_calls.push_back({files, begin, now, begin_of(kRuntimeStateId)});
  if (!now) return begin;
  if (now->find("# refuse") != std::string::npos) return core::err("refused by the undo");
  std::vector<std::string> kept = lines_of(*now);
  kept.erase(std::remove(kept.begin(), kept.end(), kOurs), kept.end());
  std::string text;
  for (const auto& line : lines_of(begin.value_or(""))) {
    if (std::find(kept.begin(), kept.end(), line) == kept.end()) text += line;
  }
  for (const auto& line : kept) text += line;
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

class ForeignWrites : public testing::ManagedFixture {
 protected:
  void SetUp() override {
    ManagedFixture::SetUp();
    files_[0].undo = undo_our_line;
    g_undo_calls.clear();
  }

  // The seeded files (their states in seeded_) changed by a transaction, still held, and then
  // config.toml written by another program with `other`.
  core::Result<ConfigTransaction> changed_then_written(const std::string& other) {
    seed();
    seeded_ = states();
    TESSALY_TRY_ASSIGN(ConfigTransaction tx, begin());
    TESSALY_TRY(tx.mark_writing());
    TESSALY_TRY(change());
    write_as_another_program(path_of(0), other);
    return tx;
  }

  // The three files of the program's hold their seeded states.
  void expect_program_files_as_seeded() const {
    const auto now = states();
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(now[i], seeded_[i]) << i;
  }

  std::vector<testing::FileState> seeded_;
};

// For config.toml: what it held at begin, what the transaction wrote, what another program did
// then, and what a rollback and a recovery leave: begin's bytes while only the transaction wrote,
// otherwise the undo's edit of the file as it is then.
TEST_F(ForeignWrites, RollbackAndRecoveryUndoOnlyWhatTheTransactionLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<std::string> written;
    std::optional<std::string> other;  // none: no other program wrote
    bool other_deletes;
    std::optional<std::string> expected;
    bool undone;  // the undo ran
  };
  const std::string mine = "model = \"mine\"\n";
  const std::string theirs = kOurs + kLate;
  const std::vector<Case> cases = {
      {"written, left as written", mine, {kOurs}, std::nullopt, false, mine, false},
      {"written twice, left as first written", mine, {kOurs, kOurs + "#2\n"}, std::nullopt, false, mine, false},
      {"written, then changed by another program", mine, {kOurs}, theirs, false, mine + kLate, true},
      {"changed by another program before the write", mine, {}, theirs, false, mine + kLate, true},
      {"written, then deleted by another program", mine, {kOurs}, std::nullopt, true, mine, true},
      {"created by the transaction", std::nullopt, {kOurs}, std::nullopt, false, std::nullopt, false},
      {"created by another program", std::nullopt, {}, theirs, false, kLate, true},
      {"created, then changed by another program", std::nullopt, {kOurs}, theirs, false, kLate, true},
      {"created by another program, holding only ours", std::nullopt, {}, kOurs, false, std::nullopt, true},
  };
  for (bool by_recovery : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_recovery ? " (recovery)" : " (rollback)"));
      fs::remove_all(dir_.path() / "home");
      g_undo_calls.clear();
      if (c.before) put_file(path_of(0), *c.before, 0600);
      auto tx = begin();
      ASSERT_TRUE(tx.ok()) << tx.error();
      ASSERT_TRUE(tx->mark_writing().ok());
      for (const auto& content : c.written) ASSERT_TRUE(managed_write(path_of(0), content).ok());
      if (c.written.size() > 1) write_as_another_program(path_of(0), c.written.front());  // the first version back
      if (c.other) write_as_another_program(path_of(0), *c.other);
      if (c.other_deletes) fs::remove(path_of(0));

      std::string failure;
      std::string reason;
      if (by_recovery) {
        { ConfigTransaction abandoned = std::move(tx).value(); }
        auto recovered = recover_interrupted(root(), files_, "2024-05-01T11:00:00Z");
        ASSERT_TRUE(recovered.ok()) << recovered.error();
        ASSERT_TRUE(recovered->has_value());
        EXPECT_EQ((*recovered)->action, RecoveryAction::rolled_back);
        failure = (*recovered)->summary.failure.value_or("");
        reason = kInterruptedReason;
      } else {
        ASSERT_TRUE(tx->rollback("2024-05-01T10:00:09Z", "failed").ok());
        failure = tx->manifest.failure.value_or("");
        reason = "failed";
      }
      EXPECT_EQ(read_bytes(path_of(0)), c.expected);
      EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
      EXPECT_EQ(failure, reason);
      EXPECT_EQ(last_transaction(root()).value()->failure, reason);
      EXPECT_EQ(!g_undo_calls.empty(), c.undone);
      for (const auto& call : g_undo_calls) EXPECT_EQ(call.begin, c.before);
    }
  }
}

// A write of the text the file holds ("save again" over what another program wrote after the
// snapshot) changes nothing: the rollback and the recovery keep the other program's lines, and
// undo only what is the transaction's.
TEST_F(ForeignWrites, AWriteOfTheTextReadLeavesNothingToUndo) {
  const std::string mine = "model = \"mine\"\n";
  const std::string theirs = mine + kLate;
  for (bool by_recovery : {false, true}) {
    for (bool written_before : {false, true}) {
      SCOPED_TRACE(std::string(by_recovery ? "recovery" : "rollback") + (written_before ? ", written before" : ""));
      fs::remove_all(dir_.path() / "home");
      fs::remove_all(root());
      put_file(path_of(0), mine, 0600);
      auto tx = begin();
      ASSERT_TRUE(tx.ok()) << tx.error();
      ASSERT_TRUE(tx->mark_writing().ok());
      if (written_before) {
        ASSERT_TRUE(managed_write(path_of(0), kOurs).ok());
      }
      write_as_another_program(path_of(0), theirs);
      ASSERT_TRUE(managed_write(path_of(0), theirs).ok());
      if (by_recovery) {
        { ConfigTransaction abandoned = std::move(tx).value(); }
        auto recovered = recover_interrupted(root(), files_, "2024-05-01T11:00:00Z");
        ASSERT_TRUE(recovered.ok()) << recovered.error();
      } else {
        ASSERT_TRUE(tx->rollback("2024-05-01T10:00:09Z", "failed").ok());
      }
      EXPECT_EQ(read_bytes(path_of(0)), theirs);
      EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
    }
  }
}

// The undo gets the transaction's files and, through begin_of, what the others held at begin.
TEST_F(ForeignWrites, TheUndoSeesTheTransactionsFilesAndWhatTheyHeldAtBegin) {
  auto tx = changed_then_written(kOurs + kLate);
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(tx->rollback("2024-05-01T10:00:09Z", "failed").ok());
  ASSERT_FALSE(g_undo_calls.empty());
  const UndoCall& call = g_undo_calls.front();
  EXPECT_EQ(call.files, files_);
  EXPECT_EQ(call.begin, "model = \"before\"\n");
  EXPECT_EQ(call.now, kOurs + kLate);
  EXPECT_EQ(call.state_at_begin, "{\"state\":1}\n");
  EXPECT_EQ(read_bytes(path_of(0)), "model = \"before\"\n" + kLate);
}

// An undo that fails ends the rollback with its text: config.toml stays as the other program left
// it, the other files get their bytes of begin, and the transaction stays open for recovery.
TEST_F(ForeignWrites, AFailedUndoLeavesTheFileAndTheTransactionOpen) {
  const std::string refused = kOurs + "# refuse\n";
  auto tx = changed_then_written(refused);
  ASSERT_TRUE(tx.ok()) << tx.error();

  auto rolled_back = tx->rollback("2024-05-01T10:00:09Z", "failed");
  ASSERT_FALSE(rolled_back.ok());
  EXPECT_TRUE(rolled_back.error().starts_with("自动恢复失败: refused by the undo; 事务清单: ")) << rolled_back.error();
  EXPECT_EQ(tx->manifest.status, TransactionStatus::rollback_failed);
  EXPECT_EQ(tx->manifest.failure, "failed; rollback: refused by the undo");
  EXPECT_TRUE(fs::exists(root() / "transaction.active.json"));
  EXPECT_EQ(read_bytes(path_of(0)), refused);
  expect_program_files_as_seeded();
}

// A manifest that an older version wrote (no writtenSha256) cannot tell the transaction's own
// writes: config.toml is undone by its edit, the other three get their bytes of begin.
TEST_F(ForeignWrites, RecordsWithoutWrittenDigestsAreUndoneByTheEdit) {
  {
    auto tx = changed_then_written("[mcp_servers.late]\ncommand = \"late-mcp\"\n");
    ASSERT_TRUE(tx.ok()) << tx.error();
  }
  auto manifest = nlohmann::ordered_json::parse(*read_bytes(manifest_of("tx-1")));
  for (auto& file : manifest["files"]) file.erase("writtenSha256");
  write_bytes(manifest_of("tx-1"), manifest.dump(2) + "\n");

  auto recovered = recover_interrupted(root(), files_, "2024-05-01T11:00:00Z");
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ((*recovered)->summary.failure, kInterruptedReason);
  EXPECT_EQ(read_bytes(path_of(0)), "model = \"before\"\n[mcp_servers.late]\ncommand = \"late-mcp\"\n");
  expect_program_files_as_seeded();
}

// The digest of what a write leaves is in the manifest on disk before the file changes; a
// manifest that cannot be written stops the write.
TEST_F(ForeignWrites, EachWriteIsRecordedOnDiskBeforeTheFileChanges) {
  seed();
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  const auto begun = nlohmann::json::parse(*read_bytes(tx->manifest_path));
  for (const auto& entry : begun["files"]) EXPECT_EQ(entry["writtenSha256"], nlohmann::json::array()) << entry.dump();
  ASSERT_TRUE(tx->mark_writing().ok());

  const std::string content = "model = \"after\"\n";
  std::optional<nlohmann::json> on_disk;
  {
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
      if (op == files::FsOp::rename && p == path_of(0)) on_disk = nlohmann::json::parse(*read_bytes(tx->manifest_path));
      return 0;
    });
    ASSERT_TRUE(managed_write(path_of(0), content).ok());
  }
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ((*on_disk)["files"][0]["writtenSha256"], nlohmann::json::array({core::sha256_hex(content)}));
  EXPECT_EQ((*on_disk)["files"][1]["writtenSha256"], nlohmann::json::array());

  {
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
      return op == files::FsOp::rename && p == tx->manifest_path ? EIO : 0;
    });
    auto refused = managed_write(path_of(3), "sk-after\n", {.owner_only = true});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("原子替换 " + tx->manifest_path.string())) << refused.error();
  }
  EXPECT_EQ(read_bytes(path_of(3)), "sk-before\n");
  ASSERT_TRUE(tx->rollback("2024-05-01T10:00:09Z", "failed").ok());
  EXPECT_EQ(read_bytes(path_of(0)), "model = \"before\"\n");
}

// A read-modify-write of config.toml: drops the line `managed = true` and deletes the file when
// nothing else is left. `runs` counts the runs.
core::Status drop_managed_line(const fs::path& path, int& runs) {
  ++runs;
  std::string text;
  if (int e = files::read_file(path, text)) return core::err("read " + files::os_error_text(e));
  const std::string line = "managed = true\n";
  if (auto at = text.find(line); at != std::string::npos) text.erase(at, line.size());
  if (text.empty()) {
    if (int e = fsops::remove_file(path)) return core::err("remove " + files::os_error_text(e));
    return {};
  }
  return managed_write(path, text);
}

TEST_F(ForeignWrites, AnEditRedoesItsChangeWhenTheFileChangesBeforeItsRename) {
  const std::string cli = "managed = true\n[mcp_servers.late]\ncommand = \"late-mcp\"\n";
  struct Case {
    const char* name;
    std::string before;
    files::FsOp moment;  // when the other program writes, once: the edit's temporary file flushed, or its removal
    int runs;
  };
  const std::vector<Case> cases = {
      {"rewrite", "managed = true\nmodel = \"mine\"\n", files::FsOp::sync_file, 2},
      {"removal", "managed = true\n", files::FsOp::remove, 2},
      // After the last compare, just before the new file takes the name.
      {"rewrite between the compare and the rename", "managed = true\nmodel = \"mine\"\n", files::FsOp::rename, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(path_of(0), c.before, 0600);
    bool wrote = false;
    files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
      const bool ours = op == files::FsOp::remove || op == files::FsOp::rename
                            ? p == path_of(0)
                            : p.filename().string().starts_with(".config.toml.");
      if (op == c.moment && ours && !wrote) {
        wrote = true;
        write_as_another_program(path_of(0), cli);
      }
      return 0;
    });
    int runs = 0;
    auto edited = change_unraced(path_of(0), [&] { return drop_managed_line(path_of(0), runs); });
    ASSERT_TRUE(edited.ok()) << edited.error();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(read_bytes(path_of(0)), "[mcp_servers.late]\ncommand = \"late-mcp\"\n");
    EXPECT_EQ(testing::temp_files_in(path_of(0).parent_path()), 0);
  }
}

TEST_F(ForeignWrites, AnEditGivesUpOnAFileThatKeepsChanging) {
  put_file(path_of(0), "managed = true\nmodel = \"mine\"\n", 0600);
  int writes = 0;
  files::ScopedFaultHook hook([&](files::FsOp op, const fs::path& p) {
    if (op == files::FsOp::sync_file && p.filename().string().starts_with(".config.toml."))
      write_as_another_program(path_of(0), "managed = true\n# write " + std::to_string(++writes) + "\n");
    return 0;
  });
  int runs = 0;
  auto edited = change_unraced(
      path_of(0), [&] { return drop_managed_line(path_of(0), runs); }, 3);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error(), path_of(0).string() + " 在读取后已被其他程序修改");
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(read_bytes(path_of(0)), "managed = true\n# write 3\n");
  EXPECT_EQ(testing::temp_files_in(path_of(0).parent_path()), 0);
}

}  // namespace
}  // namespace tessaly::transaction
