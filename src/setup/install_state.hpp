#pragma once

// The program's record of the service it configured for Codex: `config.json` in the runtime
// directory, replaced as a whole on every write.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tessaly::setup {

inline constexpr std::string_view kProviderId = "tessaly_router";
inline constexpr std::string_view kProviderDisplayName = "Tessaly Router";
inline constexpr std::string_view kWireApi = "responses";

// Model id to its input modalities, keys in byte order.
using ModalityMap = std::map<std::string, std::vector<std::string>>;

// The user's own top-level lines of config.toml for the keys a setup sets (`model`,
// `model_provider`, `model_reasoning_effort`, `model_catalog_json`), taken when a setup first put the
// managed provider in: key to its statement as the user wrote it (LF line ends, no final line end).
// A key the user did not have is absent.
//
// `shape` is how the user's file began and ended and which line ends it used, so that the clean gives
// back the same bytes: the white space before its first and after its last text, and whether every
// line ended in CR LF. Records kept before it was taken have none.
struct CodexFileShape {
  std::string head;
  std::string tail;
  bool crlf = false;

  bool operator==(const CodexFileShape&) const = default;
};
struct CodexUserLines : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  std::optional<CodexFileShape> shape;

  bool operator==(const CodexUserLines&) const = default;
};

// Fields in the order of the keys in the file.
struct InstallState {
  std::string version;
  std::string provider_id;
  std::string provider_display_name;
  std::string model;
  std::string gateway_base_url;
  std::string token_mode;
  std::string wire_api;
  std::vector<std::string> available_models;
  ModalityMap model_input_modalities;
  std::optional<std::string> key_path;
  std::optional<std::string> secret_storage;
  // `keySha256`: key_file_digest of the key file this state names (access_key.hpp); states
  // written before it have none.
  std::optional<std::string> key_sha256;
  std::optional<std::string> model_catalog_path;
  std::optional<std::string> responses_verified_at;
  std::optional<std::string> responses_protocol;
  std::optional<std::string> transaction_id;
  std::string installed_at;
  // Written as `codexUserLines` (and its shape as `codexUserFileShape`) only when kept; an empty
  // record means the user had none of the keys.
  std::optional<CodexUserLines> codex_user_lines;

  bool operator==(const InstallState&) const = default;
};

std::filesystem::path state_path(const std::filesystem::path& runtime);

// One JSON object; only white space may follow it. Unknown keys are ignored, an optional text key
// that is null reads as absent, a missing required key or a duplicate key fails.
core::Result<InstallState> parse_state(std::string_view text);
// Two-space indented JSON without the final line feed; optional keys only when present,
// `modelInputModalities` only when not empty, `availableModels` always.
std::string render_state(const InstallState& state);

// The file system's or the reader's error text, unchanged.
core::Result<InstallState> read_state(const std::filesystem::path& runtime);
// Atomic replacement of `config.json`, never with a record that would not read back. Failure texts:
// "创建数据目录失败: {}", "校验助手状态失败: {}", "写入助手状态失败: {}".
core::Status write_state(const std::filesystem::path& runtime, const InstallState& state);

// Once the kept lines are given back, the install state in `runtime` no longer keeps them, so that
// they never replace what the user writes later. Nothing to do for a state without them or one that
// cannot be read. The failure texts of write_state.
core::Status forget_codex_user_lines(const std::filesystem::path& runtime);

}  // namespace tessaly::setup
