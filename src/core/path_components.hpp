#pragma once

// Inspecting and comparing paths by their components, however the text spells them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::core {

// Path inspection by components, independent of how the text was spelled: repeated separators,
// a trailing separator and "." components (other than a leading one) are ignored, so "a//b/./c/"
// has the components a, b, c. std::filesystem::path keeps those spellings ("a/b/" has an empty
// filename), which makes its parent_path()/filename() unfit for comparisons.
//
// Components: "/" for the root, "." (only as the first component of a relative path), ".." and
// plain names.
std::vector<std::string> path_components(const std::filesystem::path& path);

// The path spelled from its components alone ("a//b/./c/" becomes "a/b/c").
std::filesystem::path normalized_components(const std::filesystem::path& path);

// The path without its last component; none for the root and the empty path ("foo" has the
// empty parent "", "/a" has "/", "a/.." has "a").
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

// The last component when it is a plain name (not "/", "." or "..").
std::optional<std::string> path_file_name(const std::filesystem::path& path);

// The text after the last "." of the file name; none without a dot or for a name whose only dot
// leads it (".app"). "a." has the empty extension.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// Exact, case-sensitive comparisons that also require the component to be valid UTF-8.
bool file_name_is(const std::filesystem::path& path, std::string_view name);
bool extension_is(const std::filesystem::path& path, std::string_view extension);

// Component-wise equality and prefix test ("/a/b/" equals "/a//b"; "/a/bc" does not start with "/a/b").
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tessaly::core
