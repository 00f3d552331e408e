// Other programs writing the managed files while a transaction runs or lies abandoned: a rollback
// or a recovery undoes only what the transaction itself left, and a read-modify-write redoes its
// edit when the file changed under it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/recent_log.hpp"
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

bool logged(const std::string& text) {
  for (const auto& line : core::recent_log_entries()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class ForeignWrites : public testing::ManagedFixture {};

// For config.toml: what it held at begin, what the transaction wrote, what another program did
// then, and what a rollback and a recovery leave.
TEST_F(ForeignWrites, RollbackAndRecoveryUndoOnlyWhatTheTransactionLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<std::string> written;
    std::optional<std::string> other;  // none: no other program wrote
    bool other_deletes;
    std::optional<std::string> expected;
    std::optional<KeptFile::Why> kept;
  };
  const std::string mine = "model = \"mine\"\n";
  const std::string ours = "model_provider = \"tessaly_router\"\n";
  const std::string theirs = ours + "\n[mcp_servers.late]\ncommand = \"late-mcp\"\nenv = { LATE_TOKEN = \"x\" }\n";
  const std::vector<Case> cases = {
      {"written, left as written", mine, {ours}, std::nullopt, false, mine, std::nullopt},
      {"written twice, left as first written", mine, {ours, ours + "#2\n"}, std::nullopt, false, mine, std::nullopt},
      {"written, then changed by another program", mine, {ours}, theirs, false, theirs, KeptFile::Why::changed},
      {"changed by another program before the write", mine, {}, theirs, false, theirs, KeptFile::Why::changed},
      {"written, then deleted by another program", mine, {ours}, std::nullopt, true, mine, std::nullopt},
      {"created by the transaction", std::nullopt, {ours}, std::nullopt, false, std::nullopt, std::nullopt},
      {"created by another program", std::nullopt, {}, theirs, false, theirs, KeptFile::Why::created},
      {"created, then changed by another program", std::nullopt, {ours}, theirs, false, theirs, KeptFile::Why::created},
  };
  for (bool by_recovery : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_recovery ? " (recovery)" : " (rollback)"));
      fs::remove_all(dir_.path() / "home");
      if (c.before) put_file(path_of(0), *c.before, 0600);
      auto tx = begin();
      ASSERT_TRUE(tx.ok()) << tx.error();
      ASSERT_TRUE(tx->mark_writing().ok());
      for (const auto& content : c.written) ASSERT_TRUE(atomic_write(path_of(0), content).ok());
      if (c.written.size() > 1) write_as_another_program(path_of(0), c.written.front());  // the first version back
      if (c.other) write_as_another_program(path_of(0), *c.other);
      if (c.other_deletes) fs::remove(path_of(0));

      std::vector<KeptFile> kept;
      std::string failure;
      if (by_recovery) {
        { ConfigTransaction abandoned = std::move(tx).value(); }
        auto recovered = recover_interrupted(root(), files_, "2024-05-01T11:00:00Z");
        ASSERT_TRUE(recovered.ok()) << recovered.error();
        ASSERT_TRUE(recovered->has_value());
        EXPECT_EQ((*recovered)->action, RecoveryAction::rolled_back);
        kept = (*recovered)->kept_files;
        failure = (*recovered)->summary.failure.value_or("");
      } else {
        ASSERT_TRUE(tx->rollback("2024-05-01T10:00:09Z", "failed").ok());
        kept = tx->kept_files;
        failure = tx->manifest.failure.value_or("");
      }
      EXPECT_EQ(read_bytes(path_of(0)), c.expected);
      EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
      if (c.kept) {
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0], (KeptFile{"codex-config", path_of(0), *c.kept}));
        EXPECT_NE(failure.find(kept_file_text(kept[0])), std::string::npos) << failure;
        EXPECT_EQ(last_transaction(root()).value()->failure, failure);
        EXPECT_TRUE(logged(std::string("config.toml: another program ") +
                           (*c.kept == KeptFile::Why::changed ? "changed" : "created")));
      } else {
        EXPECT_TRUE(kept.empty()) << kept.size();
        EXPECT_EQ(failure.find("已保留"), std::string::npos) << failure;
      }
    }
  }
}

// A manifest that an older version wrote (no writtenSha256) is rolled back as that version did.
TEST_F(ForeignWrites, RecordsWithoutWrittenDigestsAreRestoredAsBefore) {
  seed();
  const auto before = states();
  {
    auto tx = begin();
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(tx->mark_writing().ok());
    ASSERT_TRUE(change().ok());
  }
  write_as_another_program(path_of(0), "[mcp_servers.late]\ncommand = \"late-mcp\"\n");
  auto manifest = nlohmann::ordered_json::parse(*read_bytes(manifest_of("tx-1")));
  for (auto& file : manifest["files"]) file.erase("writtenSha256");
  write_bytes(manifest_of("tx-1"), manifest.dump(2) + "\n");

  auto recovered = recover_interrupted(root(), files_, "2024-05-01T11:00:00Z");
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_TRUE((*recovered)->kept_files.empty());
  EXPECT_EQ(states(), before);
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
    ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
      if (op == FsOp::rename && p == path_of(0)) on_disk = nlohmann::json::parse(*read_bytes(tx->manifest_path));
      return 0;
    });
    ASSERT_TRUE(atomic_write(path_of(0), content).ok());
  }
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ((*on_disk)["files"][0]["writtenSha256"], nlohmann::json::array({core::sha256_hex(content)}));
  EXPECT_EQ((*on_disk)["files"][1]["writtenSha256"], nlohmann::json::array());

  {
    ScopedFaultHook hook(
        [&](FsOp op, const fs::path& p) { return op == FsOp::rename && p == tx->manifest_path ? EIO : 0; });
    auto refused = atomic_write(path_of(3), "sk-after\n", {.owner_only = true});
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
  if (int e = fsops::read_file(path, text)) return core::err("read " + os_error_text(e));
  const std::string line = "managed = true\n";
  if (auto at = text.find(line); at != std::string::npos) text.erase(at, line.size());
  if (text.empty()) {
    if (int e = fsops::remove_file(path)) return core::err("remove " + os_error_text(e));
    return {};
  }
  return atomic_write(path, text);
}

TEST_F(ForeignWrites, AnEditRedoesItsChangeWhenTheFileChangesBeforeItsRename) {
  const std::string cli = "managed = true\n[mcp_servers.late]\ncommand = \"late-mcp\"\n";
  struct Case {
    const char* name;
    std::string before;
    FsOp moment;  // when the other program writes, once: the edit's temporary file flushed, or its removal
    int runs;
  };
  const std::vector<Case> cases = {
      {"rewrite", "managed = true\nmodel = \"mine\"\n", FsOp::sync_file, 2},
      {"removal", "managed = true\n", FsOp::remove, 2},
      // After the last compare, just before the new file takes the name.
      {"rewrite between the compare and the rename", "managed = true\nmodel = \"mine\"\n", FsOp::rename, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(path_of(0), c.before, 0600);
    bool wrote = false;
    ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
      const bool ours = op == FsOp::remove || op == FsOp::rename ? p == path_of(0)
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
  ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
    if (op == FsOp::sync_file && p.filename().string().starts_with(".config.toml."))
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
