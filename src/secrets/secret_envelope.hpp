#pragma once

// The secret envelope: a small file in the runtime directory that says where a secret kept in the
// named-secret store lies. The platform session and the Codex account snapshot share its form and
// the slot naming; each keeps its own rules for reading the content back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/secret_backend.hpp"

namespace tessaly::secrets {

inline constexpr std::string_view kEnvelopeKindPlatformSession = "platformSession";
inline constexpr std::string_view kEnvelopeKindAccountSnapshot = "codexAccountSnapshot";
inline constexpr std::string_view kSlotPrefixPlatformSession = "platform-session-";
inline constexpr std::string_view kSlotPrefixAccountSnapshot = "account-snapshot-";

struct SecretEnvelope {
  std::uint8_t schema_version = 1;
  std::string kind;
  std::string storage;
  std::string slot;
  std::optional<std::string> payload;  // standard Base64 as written in the file; none for null or absent
};

// `prefix` followed by the lower-case hexadecimal SHA-256 of the runtime directory's path text
// (invalid UTF-8 replaced by U+FFFD).
std::string envelope_slot(std::string_view prefix, const std::filesystem::path& runtime_dir);

// The file's bytes: two-space indented, keys schemaVersion, kind, storage, slot, payload, one final "\n".
std::string render_envelope(const SecretEnvelope& envelope);

// The common reading rules: schemaVersion an integer 0..255 (value not compared), kind, storage and
// slot texts, payload text, null or absent; unknown keys ignored; a key twice or a wrong type refuses.
// The kind is not checked here: each reader accepts only its own.
core::Result<SecretEnvelope> parse_envelope(std::string_view text);

// The whole content of a regular file (a link is followed); none when it is missing, not a regular
// file or unreadable. Never blocks on a pipe or device.
std::optional<std::string> read_envelope_file(const std::filesystem::path& path);

// Failure prefixes of one writer; each is followed by the underlying message.
struct EnvelopeWriteTexts {
  std::string_view protect_failed;     // the secret store refused the content
  std::string_view create_dir_failed;  // empty: the atomic write creates the directory itself
  std::string_view save_failed;        // the envelope file could not be written
};

// Stores `content` under `slot` (service "tessaly"), then writes the envelope of `kind` to
// `envelope_path` by the atomic write. The item is written first: when the file write fails the
// store already holds the new content, and an earlier envelope of the same slot leads to it.
core::Status store_enveloped_secret(const std::filesystem::path& envelope_path, std::string_view kind,
                                    std::string_view slot, std::string_view content, const EnvelopeWriteTexts& texts,
                                    platform::SecretBackend& backend = platform::default_secret_backend());

}  // namespace tessaly::secrets
