#pragma once

// Reading one top-level value of a property list.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::platform {

// The value of the top-level key `key` of the property list in `file` (XML or binary), as the
// raw text a property-list tool prints for it: a string as is, an integer in decimal, a real in
// shortest round-trip form, a boolean as "true"/"false". None when the file cannot be read or
// parsed, its root is not a dictionary, the key is missing or its value is of another kind.
// The key is taken literally (a "." in it is no key path).
std::optional<std::string> read_plist_value(const std::filesystem::path& file, std::string_view key);

}  // namespace tessaly::platform
