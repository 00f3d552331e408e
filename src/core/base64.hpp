#pragma once

// Base64 encoding and strict decoding in the standard and the URL-safe alphabet.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::core {

// Standard alphabet (RFC 4648) with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding of the standard alphabet: padding present and canonical, no other characters,
// zero trailing bits. None when the text does not decode.
std::optional<std::string> base64_decode(std::string_view text);
// Strict decoding of the URL-safe alphabet ("-", "_") without padding; "=" is refused.
std::optional<std::string> base64url_decode_unpadded(std::string_view text);

}  // namespace tessaly::core
