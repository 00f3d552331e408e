// Disconnect while another program (the Codex CLI, which writes config.toml through a temporary file
// and a rename, without a lock) writes the same file.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/codex_user_lines.hpp"
#include "setup/disconnect_restore.hpp"
#include "setup/install_state.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using files::FsOp;
using files::ScopedFaultHook;
using transaction::testing::read_bytes;
using transaction::testing::TempDir;
using transaction::testing::write_bytes;

constexpr const char* kUserConfig = "approval_policy = \"on-request\"\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\n";
constexpr const char* kLateServer =
    "\n[mcp_servers.late]\ncommand = \"late-mcp\"\n\n[mcp_servers.late.env]\nLATE_TOKEN = \"x\"\n";

class DisconnectRace : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    auto paths = core::resolve_paths();
    ASSERT_TRUE(paths.ok());
    paths_ = *paths;
    write_bytes(paths_.codex_config, kUserConfig);
    InstallState state;
    state.version = "0.9.16";
    state.provider_id = "tessaly_router";
    state.provider_display_name = "Tessaly Router";
    state.model = "gpt-test";
    state.gateway_base_url = "http://127.0.0.1:9/v1";
    state.token_mode = "none";
    state.wire_api = "responses";
    ASSERT_TRUE(write_state(paths_.runtime, state).ok());
    ASSERT_TRUE(write_codex_config(paths_.codex_config, state, std::nullopt).ok());
    managed_ = *read_bytes(paths_.codex_config);
    ASSERT_NE(managed_.find("tessaly_router"), std::string::npos);
  }

  // What `codex mcp add late` leaves when it read the file as `read`.
  void cli_writes_from(const std::string& read) {
    const fs::path temp = paths_.codex_config.parent_path() / ".codex-cli.tmp";
    write_bytes(temp, read + kLateServer);
    fs::rename(temp, paths_.codex_config);
  }

  TempDir home_;
  core::InstallerPaths paths_;
  std::string managed_;
};

// The CLI's write lands after the clean read the file and before its rename: the clean is redone on
// the CLI's text.
TEST_F(DisconnectRace, TheCleanIsRedoneOnWhatTheCliWroteMeanwhile) {
  bool wrote = false;
  ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
    if (op == FsOp::sync_file && p.filename().string().starts_with(".config.toml.") && !wrote) {
      wrote = true;
      cli_writes_from(managed_);
    }
    return 0;
  });
  auto result = disconnect_router_inner();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(result->changed);
  // What a disconnect after the CLI's write leaves.
  const fs::path alone = home_.path() / "alone.toml";
  write_bytes(alone, managed_ + kLateServer);
  ASSERT_TRUE(clean_codex_config(alone).ok());
  EXPECT_EQ(read_bytes(paths_.codex_config), read_bytes(alone));
  EXPECT_NE(read_bytes(alone)->find("LATE_TOKEN"), std::string::npos);
}

// The CLI read the file before the clean and writes it back after the clean's check, while the
// commit writes its records: the clean is redone on its text, so the provider goes and the CLI's
// server stays.
TEST_F(DisconnectRace, AProviderPutBackDuringTheCommitIsCleanedAgain) {
  bool wrote = false;
  ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
    if (op == FsOp::remove && p.filename() == "transaction.active.json" && !wrote) {
      wrote = true;
      cli_writes_from(managed_);
    }
    return 0;
  });
  auto result = disconnect_router_inner();
  EXPECT_TRUE(wrote);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->changed);
  const fs::path alone = home_.path() / "alone.toml";
  write_bytes(alone, managed_ + kLateServer);
  ASSERT_TRUE(clean_codex_config(alone).ok());
  EXPECT_EQ(read_bytes(paths_.codex_config), read_bytes(alone));
}

// A user's own `model`, `model_provider` and provider, which the setup kept in the install state. The
// CLI renames the text it read before the clean once the commit writes its records, and again after
// every clean that follows: the disconnect is undone whole, the kept lines stay in the state, and
// the retry gives them back.
TEST_F(DisconnectRace, ADisconnectTakenBackKeepsTheUsersLinesForTheRetry) {
  const std::string user = "model = \"llama3\"\nmodel_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\n";
  write_bytes(paths_.codex_config, user);
  auto state = read_state(paths_.runtime);
  ASSERT_TRUE(state.ok()) << state.error();
  auto lines = user_lines_before_setup(paths_.codex_config);
  ASSERT_TRUE(lines.ok() && lines->has_value());
  state->codex_user_lines = **lines;
  ASSERT_TRUE(write_state(paths_.runtime, *state).ok());
  ASSERT_TRUE(write_codex_config(paths_.codex_config, *state, std::nullopt).ok());
  managed_ = *read_bytes(paths_.codex_config);

  {
    bool committing = false;
    int writes = 0;
    ScopedFaultHook hook([&](FsOp op, const fs::path& p) {
      if (op == FsOp::remove && p.filename() == "transaction.active.json" && !committing) {
        committing = true;
        ++writes;
        cli_writes_from(managed_);
      } else if (committing && op == FsOp::sync_dir && p == paths_.codex_config.parent_path()) {
        // After each clean's rename, until the rollback's undo.
        if (writes < 3) {
          ++writes;
          cli_writes_from(managed_);
        }
      }
      return 0;
    });
    auto result = disconnect_router_inner();
    ASSERT_FALSE(result.ok()) << core::to_compact(result->to_json());
    EXPECT_EQ(result.error(), fmt::format(fmt::runtime(kDisconnectUndoneTemplate), kPutBackText));
  }
  auto kept = read_state(paths_.runtime);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->codex_user_lines, state->codex_user_lines);
  EXPECT_FALSE(fs::exists(paths_.runtime / "transaction.active.json"));
  EXPECT_NE(read_bytes(paths_.codex_config)->find("tessaly_router"), std::string::npos);

  auto retried = disconnect_router_inner();
  ASSERT_TRUE(retried.ok()) << retried.error();
  const std::string after = *read_bytes(paths_.codex_config);
  EXPECT_NE(after.find("model = \"llama3\""), std::string::npos) << after;
  EXPECT_NE(after.find("model_provider = \"mine\""), std::string::npos) << after;
  EXPECT_EQ(after.find("tessaly_router"), std::string::npos) << after;
  EXPECT_NE(after.find("LATE_TOKEN"), std::string::npos) << after;
}

}  // namespace
}  // namespace tessaly::setup
