#pragma once

// The account view's record: the Codex login, the stored snapshot and Codex's local session data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/account_snapshot.hpp"
#include "account/login_file.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/secret_backend.hpp"

namespace tessaly::account {

struct RecentThreadV1 {
  std::string id;
  std::string name;
  std::optional<std::string> updated_at;
};

struct LocalDataV1 {
  std::uint64_t session_count = 0;
  std::uint64_t archived_session_count = 0;
  std::optional<std::string> latest_session_at;
  std::vector<RecentThreadV1> recent_threads;
  std::uint64_t total_bytes = 0;
  std::uint64_t sessions_bytes = 0;
  std::uint64_t logs_bytes = 0;
  std::string codex_home;

  core::OrderedJson to_json() const;
};

struct CodexAccountStatusV1 {
  std::string login_state;  // "chatgpt", "api_key", "not_logged_in"
  std::optional<std::string> auth_mode;
  std::string auth_path;
  std::optional<std::string> last_refresh;
  std::optional<AccountProfileV1> profile;
  std::optional<AccountSnapshotV1> snapshot;
  std::string snapshot_path;
  LocalDataV1 local_data;
  std::string message;

  core::OrderedJson to_json() const;
};

// Running totals of directory walks.
struct WalkStats {
  std::optional<std::int64_t> newest;
  std::uint64_t session_files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// Entries examined by one walk, at most.
inline constexpr std::uint64_t kWalkEntryLimit = 99'999;

// Depth first, links never followed; stops once the walk has met 100,000 entries.
void walk_stats(const std::filesystem::path& root, WalkStats& totals, bool count_sessions);
// At most three threads of session_index.jsonl, newest first.
std::vector<RecentThreadV1> read_recent_threads(const std::filesystem::path& codex_home);

core::Result<CodexAccountStatusV1> collect_account_status(
    const std::filesystem::path& codex_home, const std::filesystem::path& runtime_dir,
    platform::SecretBackend& backend = platform::default_secret_backend());
// The command's work: the paths from the environment, then collect_account_status.
core::Result<CodexAccountStatusV1> collect_codex_account_status();

}  // namespace tessaly::account
