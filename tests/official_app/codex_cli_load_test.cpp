#include "official_app/codex_cli_load.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessaly::official_app {
namespace {

// The Codex CLI's own failure texts (0.177.3, backtraces off) and what is taken from them.
TEST(CodexConfigLoadReason, TheFirstCauseOfALoadFailure) {
  const std::pair<const char*, const char*> cases[] = {
      {"codex 执行失败：Error: failed to load bootstrap configuration\n\nCaused by:\n"
       "    model_providers contains reserved built-in provider IDs: `ollama`. Built-in providers cannot be "
       "overridden. Rename your custom provider (for example, `openai-custom`).\n    in `model_providers`\n",
       "model_providers contains reserved built-in provider IDs: `ollama`. Built-in providers cannot be overridden. "
       "Rename your custom provider (for example, `openai-custom`)."},
      {"Error: failed to load bootstrap configuration\n\nCaused by:\n    0: /home/u/.codex/config.toml:63:15: invalid "
       "boolean, expected `true`\n    1: TOML parse error at line 63, column 15\n",
       "/home/u/.codex/config.toml:63:15: invalid boolean, expected `true`"},
      {"WARNING: proceeding, even though we could not create PATH aliases\nError: failed to load configuration\n\n"
       "Caused by:\n    Model provider `x` not found",
       "Model provider `x` not found"},
      // Anything else is no answer about the file.
      {"codex 超时（5 秒）", ""},
      {"启动 codex 失败: No such file or directory", ""},
      {"Error: failed to load bootstrap configuration\n", ""},
      {"Caused by:\n    something before any failure to load", ""},
  };
  for (const auto& [output, reason] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(config_load_failure_reason(output), reason);
  }
}

}  // namespace
}  // namespace tessaly::official_app
