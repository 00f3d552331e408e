#pragma once

// Refreshed tokens that could not be written into `auth.json`, kept in the secret store (service
// "tessaly", one item per login file) until a write-back succeeds. An empty item holds nothing: the
// store never deletes one.

#include <filesystem>
#include <optional>
#include <string>

#include "account/token_refresh.hpp"
#include "core/result.hpp"
#include "platform/secret_backend.hpp"

namespace tessaly::account {

struct PendingTokens {
  RefreshedLogin login;   // the login the tokens replace
  RefreshResponse reply;  // the endpoint's tokens as it sent them
  std::string refreshed_at;
  bool operator==(const PendingTokens&) const = default;
};

// "codex-refresh-pending-" and the lower-case hexadecimal SHA-256 of the login file's path text,
// the real path of its folder with its file name appended (the path as given when the folder
// cannot be resolved).
std::string pending_tokens_slot(const std::filesystem::path& auth_path);

core::Status keep_pending_tokens(const std::filesystem::path& auth_path, const PendingTokens& tokens,
                                 platform::SecretBackend& backend);
// None when nothing is kept or the item cannot be read.
std::optional<PendingTokens> read_pending_tokens(const std::filesystem::path& auth_path,
                                                 platform::SecretBackend& backend);
// Empties the item while it holds exactly `tokens`: tokens that another refresh kept there since stay.
// For a caller that holds the Codex CLI's locks, so that no write-back of the file runs meanwhile.
core::Status clear_pending_tokens_if_kept(const std::filesystem::path& auth_path, const PendingTokens& tokens,
                                          platform::SecretBackend& backend);

}  // namespace tessaly::account
