/*
 * Checks the catalog first and the helper command second, and returns the first problem found as
 * one sentence for the user. The path overload only reads the facts and passes them to the other,
 * which opens the catalog and looks up the helper again on each call. Facts that did not parse end
 * the check at once with no sentence.
 */
#include "setup/codex_config_usable.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/json.hpp"
#include "platform/process_launcher.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_filter.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Result;
using files::os_error_text;

namespace {

constexpr std::size_t kMaxCatalogBytes = 16u << 20;

// The catalog's bytes; the error is the system's text or a sentence of our own.
Result<std::string> read_catalog(const fs::path& path) {
  std::string out;
  // A nonzero result is an error code: the codes for a folder or other non-regular file and for
  // excess size get fixed sentences, the rest the system's text. The limit is 16 x 1,048,576 =
  // 16,777,216 bytes.
  if (int e = files::read_file(path, out, kMaxCatalogBytes)) {
    if (e == files::kNotRegularFile || e == EISDIR) return err("不是普通文件");
    return err(e == EFBIG ? "文件过大" : os_error_text(e));
  }
  return out;
}

// Whether `command` names a program that can be started: a path as given, a bare name on PATH.
bool runnable_command(const std::string& command) {
  if (command.empty()) return false;
  // A slash decides the lookup: "bin/helper" is tested as a path, while "helper" is searched for
  // on PATH.
  if (command.find('/') != std::string::npos) return platform::is_executable_file(command);
  std::string found;
  return platform::find_executable(command, found) == 0;
}

}  // namespace

std::optional<std::string> codex_config_unusable(const CodexConfigFacts& f, const fs::path& config_path,
                                                 const InstallState& state) {
  if (!f.parsed) return std::nullopt;
  if (f.catalog_named) {
    if (!f.catalog) return std::string("config.toml 的 model_catalog_json 不是文件路径，Codex 无法读取模型目录");
    const fs::path catalog_path = resolved_catalog_path(*f.catalog, config_path.parent_path());
    auto bytes = read_catalog(catalog_path);
    if (!bytes) {
      return fmt::format("Codex 使用的模型目录 {} 无法读取（{}），Codex 会因此启动失败", *f.catalog, bytes.error());
    }
    // Only the syntax is checked here; JSON of an unexpected structure passes.
    if (auto document = core::parse_json(*bytes); !document) {
      return fmt::format("Codex 使用的模型目录 {} 不是有效的 JSON，Codex 会因此启动失败", *f.catalog);
    }
  }

  if (state.token_mode == secrets::kTokenModeNone) return std::nullopt;
  if (!f.auth_command) return std::string("config.toml 缺少 Token Helper 配置，Codex 发出的请求不会带上 Access Key");
  if (!runnable_command(*f.auth_command)) {
    return fmt::format(
        "config.toml 中的 Token Helper 程序 {} 不存在或不可执行（程序可能已移动），Codex 发出的请求不会带上 Access Key",
        *f.auth_command);
  }
  return std::nullopt;
}

std::optional<std::string> codex_config_unusable(const fs::path& config_path, const InstallState& state) {
  return codex_config_unusable(read_codex_config_facts(config_path), config_path, state);
}
}  // namespace tessaly::setup
