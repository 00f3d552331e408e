#pragma once

// Codex's `config.toml`: the program owns the top-level keys `model`, `model_provider`,
// `model_reasoning_effort` and `model_catalog_json` and the provider table
// `model_providers.tessaly_router` with its `auth` sub-table. Everything else is the user's and keeps
// its text. What the user had for the four keys before the first setup is kept in the install state
// (CodexUserLines) and given back when the program's entries are cleaned.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The running executable with the token-helper switch and the install state's path. Fails with
// "定位 Tessaly失败: {}" when the executable cannot be found or a path is not valid UTF-8 (a lossy
// path would name no file).
core::Result<TokenHelperCommand> token_helper_command(const std::filesystem::path& runtime);
core::Result<TokenHelperCommand> token_helper_command_for(const std::filesystem::path& executable,
                                                          const std::filesystem::path& runtime);

// Writes the managed entries for `state` (the command is needed unless its token mode is "none").
// The four top-level keys are set in place of their existing pairs; new ones follow the last
// top-level pair. The user's content keeps its text; the result is checked by a full parse before the atomic write.
// Failure texts: "创建 Codex 配置目录失败: {}", "读取 Codex 配置失败: {}", "现有 Codex 配置不是有效 TOML: {}",
// "Codex model_providers 必须是 TOML 表", "缺少 Token Helper 配置", "写入前校验 Codex 配置失败: {}",
// "写入 Codex 配置失败: {}".
core::Status write_codex_config(const std::filesystem::path& config_path, const InstallState& state,
                                const std::optional<TokenHelperCommand>& command);

// Whether the file points Codex at the state's service: `model_provider`, `model`, and the standard
// table `model_providers.tessaly_router` with its `base_url` and `wire_api` "responses", compared
// exactly. False for every problem.
bool codex_config_matches(const std::filesystem::path& config_path, const InstallState& state);

// What keeps Codex from using a file that matches `state`, as a sentence for the user; none when
// nothing does. The catalog named by the top-level `model_catalog_json` must be a regular file
// holding JSON, and unless the state's token mode is "none" the managed provider's `auth.command`
// must name an executable regular file (a bare name is looked up on PATH, as Codex does). A file
// that cannot be read or parsed is left to codex_config_matches and gives none here.
std::optional<std::string> codex_config_unusable(const std::filesystem::path& config_path, const InstallState& state);

// Whether the file still holds anything of the program's, counted exactly as the clean removes it:
// a marker line, a provider section of remove_managed_blocks, the top-level `model_catalog_json`, or
// a top-level `model_provider` naming the managed provider. The same words inside a table of the
// user's (a profile) or in a comment are the user's text. False for a missing file;
// "读取 Codex 配置失败: {}". With the user's `kept` lines, a top-level pair that is exactly the
// user's kept line for its key is theirs.
core::Result<bool> managed_config_present(const std::filesystem::path& config_path,
                                          const std::optional<CodexUserLines>& kept = std::nullopt);

// The user's own top-level pairs of the four keys, each as written, when the file holds no managed
// provider (no marker line, no provider section of remove_managed_blocks, no top-level
// `model_provider` naming it): what a setup keeps before it sets them. An empty record for a missing
// file; none when the managed provider is there, so that a later setup keeps what was kept before.
// "读取 Codex 配置失败: {}".
core::Result<std::optional<CodexUserLines>> user_lines_before_setup(const std::filesystem::path& config_path);

// The lines kept by the install state in `runtime`; none when it has none or cannot be read.
std::optional<CodexUserLines> kept_user_lines(const std::filesystem::path& runtime);

// Removes the program's entries line by line (the file need not be valid TOML); deletes the file, and
// its directory when empty, when nothing else is left. Returns whether the file changed. Failure
// texts: "读取 Codex 配置失败: {}", "重写 Codex 配置失败: {}", "删除 Codex 配置失败: {}".
// With the user's `kept` lines: each top-level `key = ` pair of the four keys becomes the
// user's line for that key, or goes when they had none (with the blank line a pair added before a
// table brought along). With the kept shape, the file gets back its white space before and after its
// text and its CR LF line ends, and a file the user had without any setting stays (empty, or as
// blank as it was) instead of being deleted.
core::Result<bool> clean_codex_config(const std::filesystem::path& config_path,
                                      const std::optional<CodexUserLines>& kept = std::nullopt);

// The line filter that writing and cleaning share: drops the marker lines, the sections of the six
// provider ids written as plain headers, and the top-level `model = `, `model_provider = ` and
// `model_catalog_json = ` pairs with all of their lines. Lines inside multi-line values are never
// read as headers or keys. Line ends become LF; the result is trimmed.
std::string remove_managed_blocks(std::string_view text);

}  // namespace tessaly::setup
