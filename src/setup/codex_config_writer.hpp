#pragma once

// The writer of the program's entries in config.toml, and the token helper's command they run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "setup/install_state.hpp"

namespace tessaly::setup {

// What Codex runs to obtain the bearer token.
struct TokenHelperCommand {
  std::string command;
  std::vector<std::string> args;

  bool operator==(const TokenHelperCommand&) const = default;
};

// The running executable with the token-helper switch, the install state's path and the address of
// the service the entry sends to (the helper hands out no key of a state for another). Fails with
// "定位 Tessaly失败: {}" when the executable cannot be found or a path is not valid UTF-8 (a lossy
// path would name no file).
core::Result<TokenHelperCommand> token_helper_command(const std::filesystem::path& runtime,
                                                      const std::string& gateway_base_url);
core::Result<TokenHelperCommand> token_helper_command_for(const std::filesystem::path& executable,
                                                          const std::filesystem::path& runtime,
                                                          const std::string& gateway_base_url);

// Writes the managed entries for `state` (the command is needed unless its token mode is "none").
// The four top-level keys are set in place of their existing pairs; new ones follow the last
// top-level pair. A provider under an older id stays unless the file shows it is the program's
// (see codex_config_filter.hpp). The user's content keeps its text; the result is checked by a full
// parse before the atomic write.
// Failure texts: "创建 Codex 配置目录失败: {}", "读取 Codex 配置失败: {}", "现有 Codex 配置不是有效 TOML: {}",
// kInlineProvidersText (a `model_providers` that is no standard table), "缺少 Token Helper 配置",
// "写入前校验 Codex 配置失败: {}", "写入 Codex 配置失败: {}".
core::Status write_codex_config(const std::filesystem::path& config_path, const InstallState& state,
                                const std::optional<TokenHelperCommand>& command);

}  // namespace tessaly::setup
