#include "official_app/codex_cli_load.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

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

// A CLI that gives no answer in time is asked once more with the longer deadline; only a second
// silence is no answer. The stand-in sleeps until it is killed while its flag file is there.
TEST(CodexConfigLoadDeadline, NoAnswerIsAskedOnceMore) {
  namespace fs = std::filesystem;
  using std::chrono::milliseconds;
  fakes::TempDir dir("tessaly-load-deadline");
  const fs::path cli = dir.path() / "codex";
  const fs::path asks = dir.path() / "asks";
  const fs::path slow = dir.path() / "slow";
  const auto stand_in = [&](const std::string& when_slow) {
    fakes::write_file(cli, "#!/bin/sh\necho ask >> '" + asks.string() + "'\nif [ -e '" + slow.string() + "' ]; then " +
                               when_slow + "exec sleep 600; fi\nexit 0\n");
    fs::permissions(cli, fs::perms::owner_all);
  };
  const auto count = [&] {
    const std::string text = fs::exists(asks) ? fakes::read_file(asks) : "";
    return std::count(text.begin(), text.end(), '\n');
  };

  // Silent the first time only: the second ask answers.
  stand_in("rm '" + slow.string() + "'; ");
  fakes::write_file(slow, "");
  CodexConfigLoad load = load_config_with_cli(cli, dir.path(), {milliseconds(2000), milliseconds(120000)});
  EXPECT_EQ(load.outcome, CodexConfigLoad::Outcome::loaded);
  EXPECT_EQ(count(), 2);

  // Silent both times: no answer.
  fs::remove(asks);
  stand_in("");
  fakes::write_file(slow, "");
  load = load_config_with_cli(cli, dir.path(), {milliseconds(100), milliseconds(200)});
  EXPECT_EQ(load.outcome, CodexConfigLoad::Outcome::no_answer);
}

}  // namespace
}  // namespace tessaly::official_app
