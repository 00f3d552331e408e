#pragma once

// The imported account, without any token: kept in the secret store behind the envelope file
// `account-snapshot.json` of the runtime directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "account/login_file.hpp"
#include "account/usage_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/secret_backend.hpp"

namespace tessaly::account {

inline constexpr const char* kSnapshotFileName = "account-snapshot.json";

struct AccountSnapshotV1 {
  std::uint8_t schema_version = 1;
  std::string imported_at;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> plan_type;
  std::optional<std::string> account_id;
  std::optional<AccountUsageV1> usage;

  core::OrderedJson to_json() const;
  // schemaVersion an integer 0..255 and importedAt a text; the rest optional; usage, when given,
  // a valid AccountUsageV1. Unknown keys ignored; a key twice refuses the record.
  static std::optional<AccountSnapshotV1> parse(std::string_view text);
};

AccountSnapshotV1 build_snapshot(const AccountProfileV1& profile, const std::optional<AccountUsageV1>& usage,
                                 std::string imported_at);
std::string snapshot_slot(const std::filesystem::path& runtime_dir);
core::Status persist_snapshot(const std::filesystem::path& runtime_dir, const AccountSnapshotV1& snapshot,
                              platform::SecretBackend& backend = platform::default_secret_backend());
// Every fault reads as no snapshot.
std::optional<AccountSnapshotV1> read_snapshot(const std::filesystem::path& runtime_dir,
                                               platform::SecretBackend& backend = platform::default_secret_backend());

}  // namespace tessaly::account
