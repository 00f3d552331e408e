#pragma once

// The model service's access key: its key file's digest, how it is kept, and the token helper's
// resolution of the bearer from the install state and the provider entry Codex reads.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::secrets {

// Storage kinds, compared exactly.
inline constexpr std::string_view kStoragePlain = "plain";
inline constexpr std::string_view kStorageDpapi = "dpapi";
// Token modes, compared exactly.
inline constexpr std::string_view kTokenModeNone = "none";
inline constexpr std::string_view kTokenModeStatic = "static";
// The largest access key taken, typed or read from a key file.
inline constexpr std::size_t kMaxAccessKeyBytes = 16384;

// What goes into a secret's file or item, and how it is kept.
struct ProtectedSecret {
  std::string bytes;
  std::string storage;
};

// The reduced view of the install state that the bearer resolution from a file reads.
struct TokenHelperState {
  std::string token_mode;
  std::optional<std::string> key_path;
  std::optional<std::string> secret_storage;
  std::optional<std::string> gateway_base_url;
  std::optional<std::string> key_sha256;
};

// What ties a key file to the install state that names it (the state's `keySha256`): the lower-case
// hexadecimal SHA-256 of the file's bytes as stored. Computed without a crypto library, so that the
// token helper maps nothing but libc.
std::string key_file_digest(std::string_view bytes);

// The key's UTF-8 bytes unchanged and the kind "plain"; "Gateway key is empty" for a blank key.
core::Result<ProtectedSecret> protect_gateway_secret(std::string_view key);

// The bearer for a token mode and key file; none for the mode "none". The key file must be a
// regular file (a FIFO or device is refused without being read) of at most kMaxAccessKeyBytes, and
// with the state's `keySha256` its bytes must have that digest ("Gateway secret does not belong to
// Tessaly state"): a key the state does not name is never sent to the state's service.
core::Result<std::optional<std::string>> gateway_bearer_from_fields(
    std::string_view token_mode, const std::optional<std::string>& key_path,
    const std::optional<std::string>& secret_storage, const std::optional<std::string>& key_sha256 = std::nullopt);

// The `base_url` of the managed provider entry in the config.toml that Codex reads (none: the entry
// has none as one string), or the text of why the file cannot be read.
using ProviderBaseUrl = std::function<core::Result<std::optional<std::string>>()>;

// Reads an install-state file as TokenHelperState and resolves its bearer for the provider entry
// that sends to `service` (the address its helper arguments name; none for an entry written
// before entries named it). A bearer is handed out only when `provider_base_url` (asked only then)
// sends to the state's address as well (core::same_service_address): the entry Codex reads is
// where the key goes, whatever the arguments say ("Codex config sends the Tessaly provider to
// another service", or its own failure text). Nothing is handed out, and the error text holds no
// secret, when:
// - the state is for another address than `service` ("Tessaly state is for another service");
// - no service is named but the state is of the kind whose entries name it (it has `keySha256`):
//   such a state is never paired with an older entry but in the middle of a change
//   ("Codex config names no service for this Tessaly state");
// - the key file's digest is not the state's `keySha256`, or a state for a named service has a key
//   but no digest ("Gateway secret does not belong to Tessaly state").
core::Result<std::optional<std::string>> gateway_bearer_from_config(const std::filesystem::path& state_path,
                                                                    std::optional<std::string_view> service,
                                                                    const ProviderBaseUrl& provider_base_url);

// Whether every provider Codex may send this state's key with, in every layer of its configuration
// it reads, sends to `address` (the state's service): the text of why not, or of why that cannot be
// known.
using CodexSendsTo = std::function<core::Status(std::string_view address)>;

// As above, with the check of every layer Codex reads in place of the one entry's `base_url`: a
// bearer is handed out only when `codex_sends_to` (asked only then) passes for the state's address;
// a state without an address fails with "Codex config sends the Tessaly provider to another service".
core::Result<std::optional<std::string>> gateway_bearer_from_config(const std::filesystem::path& state_path,
                                                                    std::optional<std::string_view> service,
                                                                    const CodexSendsTo& codex_sends_to);

// `tokenMode` (required), `keyPath`, `secretStorage`, `gatewayBaseUrl` and `keySha256` (absent or
// null = none) of one JSON object; every other key is ignored, whatever it holds. A text holding a
// NUL byte is refused.
core::Result<TokenHelperState> parse_token_helper_state(std::string_view text);

}  // namespace tessaly::secrets
