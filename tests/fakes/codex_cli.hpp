#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tessaly::fakes {

// The real Codex CLI installed for the tests in tests/node, or none when the test peers are not
// installed (scripts/install-test-peers.sh). Inline: TESSALY_SOURCE_DIR is the test's own setting.
inline std::optional<std::filesystem::path> real_codex_cli() {
  std::filesystem::path cli = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests/node/node_modules/.bin/codex";
  if (::access(cli.c_str(), X_OK) != 0) return std::nullopt;
  return cli;
}

// A PATH as a user with the CLI alone has it: the CLI's folder, then the system's (node included).
inline std::string path_with_codex_cli(const std::filesystem::path& cli) {
  return cli.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
}

}  // namespace tessaly::fakes
