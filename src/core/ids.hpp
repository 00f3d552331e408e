#pragma once

// Random identifiers and hexadecimal digests.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly::core {

// Random version-4 UUID, hyphenated lower-case (36 characters).
std::string new_uuid_v4();
// The same without hyphens (32 lower-case hexadecimal digits).
std::string new_uuid_simple();
// Lower-case hexadecimal of bytes.
std::string hex_lower(const void* data, std::size_t size);
// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace tessaly::core
