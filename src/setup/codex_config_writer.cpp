/*
 * Edits the existing config.toml text to hold the entries for an install state, instead of
 * generating the file anew. The steps depend on their order: filter out old managed blocks, parse
 * the rest, set the top-level pairs, append the provider tables, parse the rendering, and only
 * then write. Each failure before that write returns early and leaves the file's old content in
 * place. The token helper functions build the command that the caller passes in for the auth
 * table.
 */
#include "setup/codex_config_writer.hpp"

#include "core/text.hpp"
#include "core/utf8_lossy.hpp"
#include "platform/process_launcher.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/codex_config_text.hpp"
#include "setup/token_helper.hpp"
#include "setup/toml_editor.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Result;
using files::os_error_text;

namespace {

// An effort already in the file survives only when it is one of these; "high", for instance, is
// replaced by kWrittenEffort.
constexpr std::array<std::string_view, 4> kKeptEfforts = {"none", "minimal", "low", "medium"};

Result<std::string> utf8_path_text(const fs::path& path) {
  const std::string& native = path.native();
  if (!core::is_valid_utf8(native)) {
    return err("定位 Tessaly失败: 路径不是有效的 UTF-8 文本: " + core::utf8_lossy(native));
  }
  return native;
}

}  // namespace

Result<TokenHelperCommand> token_helper_command_for(const fs::path& executable, const fs::path& runtime,
                                                    const std::string& gateway_base_url) {
  TokenHelperCommand command;
  TESSALY_TRY_ASSIGN(command.command, utf8_path_text(executable));
  TESSALY_TRY_ASSIGN(std::string state, utf8_path_text(state_path(runtime)));
  // The order matters to the helper's command line: switch first, then the state path, then the
  // service address.
  command.args = {std::string(kTokenHelperSwitch), std::move(state), gateway_base_url};
  return command;
}

Result<TokenHelperCommand> token_helper_command(const fs::path& runtime, const std::string& gateway_base_url) {
  fs::path executable;
  if (int e = files::executable_path(executable)) return err("定位 Tessaly失败: " + os_error_text(e));
  return token_helper_command_for(executable, runtime, gateway_base_url);
}

core::Status write_codex_config(const fs::path& config_path, const InstallState& state,
                                const std::optional<TokenHelperCommand>& command) {
  if (int e = files::make_dirs(config_path.parent_path())) {
    return err("创建 Codex 配置目录失败: " + os_error_text(e));
  }
  auto existing = read_text(config_path);
  if (!existing) return err("读取 Codex 配置失败: " + existing.error());
  // The top-level pairs of the keys set below stay where they are and are set in place, so that a
  // disconnect can give the user's lines back where they were.
  std::string filtered = filter_managed_blocks(existing->value_or(std::string()), TopLevelRule::keep, {}).text;

  // Stays an empty document when the filter leaves nothing but white space, so a missing or blank
  // file takes the same path below as a filled one.
  TomlDocument doc;
  if (!core::trim_view(filtered).empty()) {
    if (auto checked = parse_toml(filtered); !checked) {
      // The position in the user's file, when the break is there too.
      auto whole = parse_toml(existing->value_or(std::string()));
      return err("现有 Codex 配置不是有效 TOML: " + (whole ? checked.error() : whole.error()));
    }
    auto parsed = TomlDocument::parse(filtered);
    if (!parsed) return err("现有 Codex 配置不是有效 TOML: " + parsed.error());
    doc = std::move(*parsed);
  }

  doc.set("model", state.model);
  doc.set("model_provider", state.provider_id);
  // Read after the keep filter, so this still sees the pair in the file. A missing or non-string
  // value counts as no effort and is overwritten.
  auto effort = doc.string_value("model_reasoning_effort");
  if (!effort || !one_of(*effort, kKeptEfforts)) doc.set("model_reasoning_effort", std::string(kWrittenEffort));
  if (state.model_catalog_path) {
    doc.set("model_catalog_json", *state.model_catalog_path);
  } else {
    // The keep filter leaves an existing catalog pair standing, so without this removal the file
    // would go on naming a catalog that the state no longer has.
    doc.remove({"model_catalog_json"});
  }

  // TOML does not let a later table header extend an inline table, so the provider's header could
  // not be appended to one.
  TomlKind providers = doc.kind("model_providers");
  if (providers != TomlKind::absent && providers != TomlKind::table) return err(std::string(kInlineProvidersText));
  // Older providers of the program went with the filter; one without evidence is the user's and stays.
  doc.remove({"model_providers", std::string(kProviderId)});

  // A missing `model_providers` table comes into being with the provider's header.
  std::vector<TomlTable> tables;
  tables.push_back(TomlTable{{"model_providers", std::string(kProviderId)},
                             {{"name", state.provider_display_name},
                              {"base_url", state.gateway_base_url},
                              {"wire_api", std::string(kWireApi)}}});
  // With token mode "none" the provider gets no auth table and `command` is ignored; otherwise a
  // missing command fails here, before anything is written.
  if (state.token_mode != secrets::kTokenModeNone) {
    if (!command) return err("缺少 Token Helper 配置");
    tables.push_back(TomlTable{{"model_providers", std::string(kProviderId), "auth"},
                               {{"command", command->command},
                                {"args", command->args},
                                {"timeout_ms", std::int64_t{5000}},
                                {"refresh_interval_ms", std::int64_t{300000}}}});
  }
  // Appended after all other statements, because a top-level pair placed below a table header
  // would belong to that table.
  doc.append_tables(tables);

  std::string rendered = doc.render();
  if (rendered.empty() || rendered.back() != '\n') rendered += '\n';
  // The edited document is checked again as a whole, since the earlier parse covered only the text
  // before the pairs and tables went in.
  if (auto checked = parse_toml(rendered); !checked) return err("写入前校验 Codex 配置失败: " + checked.error());
  if (auto written = transaction::managed_write(config_path, rendered, {.follow_link = true}); !written) {
    return err("写入 Codex 配置失败: " + written.error());
  }
  return {};
}
}  // namespace tessaly::setup
