#pragma once

// Importing the current ChatGPT login of Codex into the account snapshot.

#include <filesystem>
#include <string_view>

#include "account/account_status.hpp"
#include "core/result.hpp"
#include "platform/secret_backend.hpp"

namespace tessaly::account {

// Seconds before the token's expiry at which it is refreshed first.
inline constexpr std::int64_t kRefreshMargin = 60;

// Reads the login, refreshes an expiring token, fetches the usage (once more after one refresh
// when the service refuses the token), stores the snapshot and answers the fresh status with the
// import's message. At most one refresh and two usage requests.
core::Result<CodexAccountStatusV1> import_codex_account(
    const std::filesystem::path& codex_home, const std::filesystem::path& runtime_dir, std::string_view api_base,
    platform::SecretBackend& backend = platform::default_secret_backend());

// The command's work: the paths and the account API base from the environment.
core::Result<CodexAccountStatusV1> import_codex_account_inner();

}  // namespace tessaly::account
