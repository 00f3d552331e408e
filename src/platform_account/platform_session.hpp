#pragma once

// The platform session: the bearer token with the last profile known for it, kept as a named
// secret behind the envelope file platform-session.json in the runtime directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/secret_backend.hpp"
#include "platform_account/platform_profile.hpp"

namespace tessaly::platform_account {

inline constexpr const char* kSessionFileName = "platform-session.json";
inline constexpr const char* kSessionKind = "platformSession";

struct PlatformSession {
  std::string token;  // exactly as the platform issued it
  PlatformProfileV1 profile;

  // Compact {"token", "profile"}.
  std::string to_compact_json() const;
};

// `token` and `profile` required, other keys ignored. No blank-token rule here.
std::optional<PlatformSession> parse_session(std::string_view bytes);

std::filesystem::path session_file(const std::filesystem::path& runtime);
// "platform-session-" and the SHA-256 of the runtime directory's path.
std::string session_slot(const std::filesystem::path& runtime);

// Stores the session: the item under the slot first, then the envelope file.
core::Status persist_session(const std::filesystem::path& runtime, const PlatformSession& session,
                             platform::SecretBackend& backend = platform::default_secret_backend());

// Stores the session only while the stored one, read again, holds the same token; nothing is
// written otherwise. Writers and the removal exclude each other across processes, so a session
// removed meanwhile stays removed. True when it was written.
core::Result<bool> persist_session_if_current(const std::filesystem::path& runtime, const PlatformSession& session,
                                              platform::SecretBackend& backend = platform::default_secret_backend());

// The stored session, or none for any fault (a blank token included). Never fails or changes anything.
std::optional<PlatformSession> read_session(const std::filesystem::path& runtime,
                                            platform::SecretBackend& backend = platform::default_secret_backend());

// Deletes the envelope file, ignoring every failure; the item stays under its slot.
void remove_session(const std::filesystem::path& runtime);

// Deletes the envelope file only while the stored session, read again, holds `token`, under the
// same lock as persist_session_if_current: a refusal of an old token never ends a newer login.
// True when it was deleted.
bool remove_session_if_current(const std::filesystem::path& runtime, const std::string& token,
                               platform::SecretBackend& backend = platform::default_secret_backend());

}  // namespace tessaly::platform_account
