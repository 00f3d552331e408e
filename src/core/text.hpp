#pragma once

#include <string>
#include <string_view>

namespace tessaly::core {

bool is_valid_utf8(std::string_view text);
// Trims Unicode white space at both ends (as the standard library of the original does).
std::string trim(std::string_view text);
std::string_view trim_view(std::string_view text);
// Largest prefix of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
std::string ascii_lower(std::string_view text);

}  // namespace tessaly::core
