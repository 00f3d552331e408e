#pragma once

// The Codex CLI's own answer to whether it loads a config.toml: a command that loads the whole
// configuration and sends no request.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaly::official_app {

struct CodexConfigLoad {
  enum class Outcome {
    loaded,     // the CLI started with the file
    refused,    // the CLI said it cannot load its configuration; `reason` is its first cause
    no_answer,  // it did not run, ran out of time or failed otherwise
  };
  Outcome outcome = Outcome::no_answer;
  std::string reason;
};

// Runs `<cli> mcp list` with CODEX_HOME set to `codex_home` (so it reads the config.toml there),
// within kCodexVersionDeadline. Blocks.
CodexConfigLoad load_config_with_cli(const std::filesystem::path& cli, const std::filesystem::path& codex_home);

// The first cause in the CLI's failure text when it says it could not load its configuration
// ("Error: failed to load … Caused by: …"), its numbering taken off; empty otherwise.
std::string config_load_failure_reason(std::string_view output);

}  // namespace tessaly::official_app
