#pragma once

// Standard Base64 (RFC 4648, '+' and '/'), as image data addresses carry it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaly::appearance {

// With "=" padding.
std::string encode_base64(std::span<const unsigned char> bytes);
std::string encode_base64(std::string_view bytes);
// Strict: padding required, non-zero trailing bits, white space and every other character
// refused. nullopt when the text is not such Base64.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace tessaly::appearance
