#pragma once

// The precedence of semantic versions.

#include <optional>
#include <string_view>

namespace tessaly::updater {

// Semantic-version precedence: <0, 0 or >0; nullopt when either text is not a semantic version.
// Build metadata is ignored; a pre-release ranks below its release.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tessaly::updater
