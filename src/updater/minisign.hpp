#pragma once

#include <string_view>

#include "core/result.hpp"

namespace tessaly::updater {

// Verifies `data` against a minisign signature. Both are given as Base64 of their whole files
// (the public key's ".pub", the ".minisig"). Accepts the prehashed "ED" form and the legacy "Ed";
// the key ids must match and the global signature over the trusted comment must hold. Every
// failure text belongs to the signature check.
core::Status verify_minisign(std::string_view data, std::string_view public_key_base64,
                             std::string_view signature_base64);

}  // namespace tessaly::updater
