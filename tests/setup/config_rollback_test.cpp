// A rollback or recovery of a transaction that wrote config.toml beside another program that
// writes it too (read, temporary file, rename, as the Codex CLI does): the program's entries are
// undone on the file as it is then, whenever the other program wrote.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "setup/codex_config_undo.hpp"
#include "setup/codex_config_writer.hpp"
#include "transaction/managed_fixture.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using files::FsOp;
using files::ScopedFaultHook;
using transaction::testing::put_file;
using transaction::testing::read_bytes;
using transaction::testing::write_bytes;

const std::string kUser = "# mine\nmodel = \"o3\"\napproval_policy = \"never\"\n";
const std::string kMcp = "\n[mcp_servers.late]\ncommand = \"late-mcp\"\nenv = { LATE_TOKEN = \"x\" }\n";

void write_as_another_program(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.parent_path() / ".other-program.tmp";
  write_bytes(temp, bytes);
  fs::rename(temp, path);
}

class ConfigRollback : public transaction::testing::ManagedFixture {
 protected:
  // The managed files as every transaction of the program has them: config.toml with its undo.
  void SetUp() override {
    ManagedFixture::SetUp();
    files_ = managed_configuration_files(paths_);
  }
  // The setup's write, as configure_provider makes it.
  core::Status write_config() {
    InstallState state;
    state.provider_id = "tessaly_router";
    state.provider_display_name = "Tessaly Router";
    state.model = "model-a";
    state.gateway_base_url = "http://127.0.0.1:14001/v1";
    state.token_mode = "static";
    state.model_catalog_path = path_of(2).string();
    const TokenHelperCommand command{"/opt/tessaly/tessaly", {"--tessaly-token-helper", path_of(1).string()}};
    return transaction::change_unraced(path_of(0), [&] { return write_codex_config(path_of(0), state, command); });
  }
  void add_mcp() { write_as_another_program(path_of(0), read_bytes(path_of(0)).value_or("") + kMcp); }
};

TEST_F(ConfigRollback, TheProgramsEntriesAreUndoneOnTheFileAsItIsThen) {
  enum class Peer { none, before_write, after_write, before_undo_rename, after_write_old_record };
  const std::pair<const char*, Peer> cases[] = {
      {"no other writer", Peer::none},
      {"another program wrote between begin and the write", Peer::before_write},
      {"another program wrote after the write", Peer::after_write},
      {"another program wrote just before the undo's rename", Peer::before_undo_rename},
      {"a record of an older version, another program wrote after the write", Peer::after_write_old_record},
  };
  for (bool by_recovery : {false, true}) {
    for (const auto& [name, peer] : cases) {
      SCOPED_TRACE(std::string(name) + (by_recovery ? " (recovery)" : " (rollback)"));
      fs::remove_all(dir_.path() / "home");
      seed();
      put_file(path_of(0), kUser, 0600);
      const auto before = states();
      auto tx = begin();
      ASSERT_TRUE(tx.ok()) << tx.error();
      ASSERT_TRUE(tx->mark_writing().ok());
      if (peer == Peer::before_write) add_mcp();
      ASSERT_TRUE(write_config().ok());
      ASSERT_TRUE(transaction::managed_write(path_of(2), "{\"models\":[]}\n").ok());
      if (peer == Peer::after_write || peer == Peer::after_write_old_record) add_mcp();
      if (peer == Peer::after_write_old_record) {
        auto manifest = nlohmann::ordered_json::parse(*read_bytes(manifest_of("tx-1")));
        for (auto& file : manifest["files"]) {
          file.erase("writtenSha256");
          file.erase("replacedSha256");
        }
        write_bytes(manifest_of("tx-1"), manifest.dump(2) + "\n");
        if (!by_recovery) continue;  // only a recovery reads a record from disk
      }
      bool peer_wrote = false;
      ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
        if (peer == Peer::before_undo_rename && !peer_wrote && op == FsOp::sync_file &&
            p.filename().string().starts_with(".config.toml.")) {
          peer_wrote = true;
          add_mcp();
        }
        return 0;
      });
      if (by_recovery) {
        { transaction::ConfigTransaction abandoned = std::move(tx).value(); }
        auto recovered = transaction::recover_interrupted(root(), files_, "2024-05-01T11:00:00Z");
        ASSERT_TRUE(recovered.ok()) << recovered.error();
        EXPECT_EQ((*recovered)->summary.failure, transaction::kInterruptedReason);
      } else {
        ASSERT_TRUE(tx->rollback("2024-05-01T10:00:09Z", "failed").ok());
        EXPECT_EQ(tx->manifest.failure, "failed");
      }
      EXPECT_EQ(peer_wrote, peer == Peer::before_undo_rename);
      // The other three files are the program's alone: their bytes of begin.
      const auto after = states();
      for (int i = 1; i < 4; ++i)
        EXPECT_EQ(after[static_cast<std::size_t>(i)], before[static_cast<std::size_t>(i)]) << i;
      const std::string config = read_bytes(path_of(0)).value_or("<missing>");
      if (peer == Peer::none) {
        EXPECT_EQ(config, kUser);
      } else {
        EXPECT_NE(config.find("[mcp_servers.late]"), std::string::npos) << config;
        EXPECT_TRUE(config.starts_with(kUser)) << config;
        EXPECT_EQ(config.find("tessaly_router"), std::string::npos) << config;
        EXPECT_EQ(config.find("model_catalog_json"), std::string::npos) << config;
        EXPECT_EQ(config.find("model_reasoning_effort"), std::string::npos) << config;
      }
      EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
    }
  }
}

// Another program read config.toml while the setup's entries were in it and renames its text (with a
// server of its own added) at one step of the rollback, each step in turn: after the undo's own
// check too, while the other files and the records are written. The rollback ends with none of the
// setup's entries in the file, or does not say that it rolled back.
TEST_F(ConfigRollback, AWriteOfAnOlderTextAtAnyStepOfTheRollbackIsUndoneToo) {
  for (bool users_file : {true, false}) {
    SCOPED_TRACE(users_file ? "over the user's file" : "from a HOME without config.toml");
    std::optional<std::string> stale;
    // The rollback with the other program's write at its file step `at` (none: no write); the
    // number of steps it took.
    auto roll_back_writing_at = [&](std::optional<int> at) {
      fs::remove_all(dir_.path() / "home");
      seed();
      fs::remove(path_of(0));
      if (users_file) put_file(path_of(0), kUser, 0600);
      auto tx = begin();
      EXPECT_TRUE(tx.ok()) << tx.error();
      if (!tx.ok()) return 0;
      EXPECT_TRUE(tx->mark_writing().ok());
      EXPECT_TRUE(write_config().ok());
      stale = read_bytes(path_of(0));
      EXPECT_TRUE(transaction::managed_write(path_of(2), "{\"models\":[]}\n").ok());
      EXPECT_TRUE(transaction::managed_write(path_of(3), "sk-after\n", {.owner_only = true}).ok());
      int step = 0;
      ScopedFaultHook hook([&](FsOp, const fs::path&) {
        if (at && step == *at) write_as_another_program(path_of(0), *stale + kMcp);
        ++step;
        return 0;
      });
      auto rolled_back = tx->rollback("2024-05-01T10:00:09Z", "failed");
      const std::optional<std::string> left = read_bytes(path_of(0));
      const std::string config = left.value_or("");
      if (rolled_back.ok()) {
        EXPECT_EQ(config.find("tessaly_router"), std::string::npos) << config;
        EXPECT_EQ(config.find("model_catalog_json"), std::string::npos) << config;
        EXPECT_TRUE(config.starts_with(users_file ? kUser : "")) << config;
        EXPECT_EQ(tx->manifest.status, transaction::TransactionStatus::rolled_back);
        EXPECT_FALSE(fs::exists(root() / "transaction.active.json"));
      } else {
        ADD_FAILURE() << rolled_back.error();
      }
      if (at) {
        EXPECT_NE(config.find("[mcp_servers.late]"), std::string::npos) << config;
      } else {
        EXPECT_EQ(left.has_value(), users_file);
      }
      return step;
    };
    const int steps = roll_back_writing_at(std::nullopt);
    ASSERT_GT(steps, 10);
    for (int at = 0; at < steps && !HasFailure(); ++at) {
      SCOPED_TRACE("the other program writes at step " + std::to_string(at) + " of " + std::to_string(steps));
      roll_back_writing_at(at);
    }
  }
}

// Another program that keeps renaming the text it read before the undo: the rollback does not say
// it rolled back, and stays open for the next recovery.
TEST_F(ConfigRollback, ARollbackWhoseFileKeepsComingBackStaysOpen) {
  seed();
  put_file(path_of(0), kUser, 0600);
  auto tx = begin();
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(tx->mark_writing().ok());
  ASSERT_TRUE(write_config().ok());
  const std::string stale = *read_bytes(path_of(0));
  bool records_written = false;
  ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
    if (op == FsOp::remove && p.filename() == "transaction.active.json") records_written = true;
    // From the records on, each read of config.toml finds the older text back.
    if (records_written && op == FsOp::read && p == path_of(0)) write_as_another_program(path_of(0), stale);
    return 0;
  });
  auto rolled_back = tx->rollback("2024-05-01T10:00:09Z", "failed");
  ASSERT_FALSE(rolled_back.ok());
  EXPECT_NE(rolled_back.error().find("撤销未完成"), std::string::npos) << rolled_back.error();
  EXPECT_EQ(tx->manifest.status, transaction::TransactionStatus::rollback_failed);
  EXPECT_TRUE(fs::exists(root() / "transaction.active.json"));
}

}  // namespace
}  // namespace tessaly::setup
