#pragma once

// The Codex CLI's own answer to whether it loads a config.toml: a command that loads the whole
// configuration and sends no request.

#include <chrono>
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

// How long the CLI has to answer: a first ask, and one more with a longer deadline when the first
// gets no answer (a busy machine, a cold start of node).
struct CodexLoadDeadlines {
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds again{30000};
};

// Runs `<cli> mcp list` with CODEX_HOME set to `codex_home` (so it reads the config.toml there),
// within `deadlines.first`, and when it gives no answer once more within `deadlines.again`. Blocks.
CodexConfigLoad load_config_with_cli(const std::filesystem::path& cli, const std::filesystem::path& codex_home,
                                     const CodexLoadDeadlines& deadlines = {});

// The first cause in the CLI's failure text when it says it could not load its configuration
// ("Error: failed to load … Caused by: …"), its numbering taken off; empty otherwise.
std::string config_load_failure_reason(std::string_view output);

}  // namespace tessaly::official_app
