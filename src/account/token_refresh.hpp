#pragma once

// Refreshing the Codex login's access token at the OAuth token endpoint, and writing the new
// tokens back into `auth.json`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::account {

inline constexpr std::string_view kCodexClientId = "app_EMoamEEZ73f0CkXaXp7hrann";

// CODEX_REFRESH_TOKEN_URL_OVERRIDE trimmed when set, valid UTF-8 and not blank; else the built-in
// endpoint. Not validated here.
std::string refresh_token_endpoint();

struct RefreshResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// The login file as the write-back will change it: not a symbolic link, within its directory,
// JSON whose `tokens` is an object. Checked before anything is sent and again when writing.
core::Result<core::Json> load_for_write_back(const std::filesystem::path& auth_path);

// Posts the refresh token (no redirect is followed) and writes the answer back. Gives the new
// access token as the endpoint wrote it.
core::Result<std::string> refresh_access_token(const std::filesystem::path& auth_path,
                                               const std::optional<std::string>& refresh_token,
                                               std::string_view endpoint);

// Replaces access_token (and id_token / refresh_token when the reply has non-blank ones) in
// `tokens`, sets last_refresh, and rewrites the file sorted, two-space indented, 0600.
core::Status persist_refreshed_tokens(const std::filesystem::path& auth_path, const RefreshResponse& reply);

}  // namespace tessaly::account
