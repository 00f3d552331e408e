#pragma once

// Named secrets kept for the program (the platform session, pending tokens, account snapshots):
// stored as items of the keychain stand-in, read back by their envelope.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/secret_backend.hpp"
#include "secrets/access_key.hpp"

namespace tessaly::secrets {

// The storage kind of a named-secret item, compared exactly.
inline constexpr std::string_view kStorageKeychain = "keychain";
// Service of every named-secret item.
inline constexpr std::string_view kSecretService = "tessaly";

// Stores bytes under a slot (added, or updated when the item exists). The payload is always empty and
// the storage kind "keychain".
core::Result<ProtectedSecret> protect_named_bytes(
    std::string_view slot, std::string_view bytes,
    platform::SecretBackend& backend = platform::default_secret_backend());

// The bytes of a named secret as its envelope records it (payload and storage kind).
core::Result<std::string> unprotect_named_bytes(std::string_view slot, std::string_view payload,
                                                std::string_view storage,
                                                platform::SecretBackend& backend = platform::default_secret_backend());

}  // namespace tessaly::secrets
