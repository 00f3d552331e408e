#include "setup/codex_config_load.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "core/text.hpp"
#include "official_app/codex_cli_load.hpp"
#include "official_app/file_identity.hpp"
#include "official_app/official_app.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/codex_config_text.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCodexWireApi = "responses";

bool reserved(std::string_view id) {
  for (std::string_view item : kReservedProviderIds)
    if (id == item) return true;
  return false;
}

// `[model_providers.<id>]` as the user would look for it.
std::string table_name(std::string_view id) {
  bool bare = !id.empty();
  for (char c : id)
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  return bare ? fmt::format("[model_providers.{}]", id) : fmt::format("[model_providers.\"{}\"]", id);
}

// The sentence for a line that is not TOML.
std::string unparsable_text(int line, int column, std::string_view why) {
  return fmt::format(
      "config.toml 第 {} 行第 {} 列不是有效的 TOML（{}），Codex 无法加载这个文件。请改正这一行，然后重新检查", line,
      column, why);
}

// `text` as the table Codex would read, or why Codex cannot read it.
std::variant<toml::table, CodexConfigRefusal> parse_as_codex(std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    return CodexConfigRefusal{
        CodexConfigRefusal::Kind::unparsable,
        "config.toml 不是有效的 UTF-8 文本，Codex 无法加载这个文件。请用 UTF-8 编码重新保存它，然后重新检查", 0, 0};
  }
  auto parsed = parse_toml_as_codex(text);
  if (auto* table = std::get_if<toml::table>(&parsed)) return std::move(*table);
  const TomlParseFailure& failure = std::get<TomlParseFailure>(parsed);
  CodexConfigRefusal refusal;
  refusal.kind = CodexConfigRefusal::Kind::unparsable;
  refusal.line = static_cast<int>(failure.line);
  refusal.column = static_cast<int>(failure.column);
  refusal.detail = unparsable_text(refusal.line, refusal.column, failure.description);
  return refusal;
}

// What Codex refuses in the providers of a table it read.
std::optional<CodexConfigRefusal> providers_refusal(const toml::table& root) {
  const toml::table* providers = root.get_as<toml::table>("model_providers");
  if (providers == nullptr) return std::nullopt;
  for (const auto& [key, node] : *providers) {
    const std::string_view id = key.str();
    if (reserved(id)) {
      return CodexConfigRefusal{
          CodexConfigRefusal::Kind::refused,
          fmt::format("Codex 无法加载 config.toml：{} 用了 Codex 内置服务的保留名称 {}（model_providers contains "
                      "reserved built-in provider IDs: `{}`）。请在 config.toml 中给这个表换一个名称（例如 {}_local），"
                      "并把指向它的 model_provider 一并改掉，然后重新检查",
                      table_name(id), id, id, id),
          0, 0};
    }
    const toml::table* provider = node.as_table();
    const toml::node* wire = provider != nullptr ? provider->get("wire_api") : nullptr;
    if (wire == nullptr) continue;
    const auto* value = wire->as_string();
    if (value != nullptr && value->get() == kCodexWireApi) continue;
    const std::string shown = value != nullptr ? fmt::format("\"{}\"", value->get()) : std::string("（不是文本）");
    return CodexConfigRefusal{
        CodexConfigRefusal::Kind::refused,
        fmt::format("Codex 无法加载 config.toml：{} 的 wire_api = {} 已不再受支持（Codex 只接受 wire_api = "
                    "\"responses\"）。请在 config.toml 中把这个表的 wire_api 改为 \"responses\"，然后重新检查",
                    table_name(id), shown),
        0, 0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<CodexConfigRefusal> codex_rules_refusal(std::string_view text) {
  auto parsed = parse_as_codex(text);
  if (auto* refusal = std::get_if<CodexConfigRefusal>(&parsed)) return *refusal;
  return providers_refusal(std::get<toml::table>(parsed));
}

CodexConfigRefusal codex_cli_refusal(const std::string& reason) {
  return CodexConfigRefusal{
      CodexConfigRefusal::Kind::refused,
      fmt::format("Codex 无法加载 config.toml：{}。请按这个原因修改 config.toml 中对应的内容，然后重新检查", reason), 0,
      0};
}

namespace {

// A number at the start of `text`, which it then leaves; none without digits.
std::optional<int> take_number(std::string_view& text) {
  int value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9')
    value = value * 10 + (text[digits++] - '0');
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// `refusal` (not TOML, by the program's parser) with the place and words of the Codex CLI, which
// the user sees when codex fails ("…/config.toml:63:15: invalid boolean, expected `true`"), when
// it answers so; as it was otherwise.
CodexConfigRefusal with_codex_position(CodexConfigRefusal refusal, const fs::path& config_path,
                                       const std::optional<fs::path>& cli) {
  if (!cli || refusal.kind != CodexConfigRefusal::Kind::unparsable || refusal.line == 0) return refusal;
  const official_app::CodexConfigLoad load = official_app::load_config_with_cli(*cli, config_path.parent_path());
  if (load.outcome != official_app::CodexConfigLoad::Outcome::refused) return refusal;
  const std::size_t at = load.reason.find("config.toml:");
  if (at == std::string::npos) return refusal;
  std::string_view rest = std::string_view(load.reason).substr(at + std::string_view("config.toml:").size());
  const auto line = take_number(rest);
  if (!line || !rest.starts_with(':')) return refusal;
  rest.remove_prefix(1);
  const auto column = take_number(rest);
  if (!column || !rest.starts_with(": ")) return refusal;
  refusal.line = *line;
  refusal.column = *column;
  refusal.detail = unparsable_text(*line, *column, core::trim_view(rest.substr(2)));
  return refusal;
}

// The verdict, and whether it may be kept: a CLI that did not answer (too slow on a busy machine,
// say) is asked again next time.
std::pair<std::optional<CodexConfigRefusal>, bool> judge(const fs::path& config_path, const std::string& text,
                                                         const std::optional<fs::path>& cli) {
  if (auto refusal = codex_rules_refusal(text)) return {with_codex_position(*refusal, config_path, cli), true};
  if (!cli) return {std::nullopt, true};
  const official_app::CodexConfigLoad load = official_app::load_config_with_cli(*cli, config_path.parent_path());
  if (load.outcome == official_app::CodexConfigLoad::Outcome::refused) return {codex_cli_refusal(load.reason), true};
  return {std::nullopt, load.outcome == official_app::CodexConfigLoad::Outcome::loaded};
}

}  // namespace

CodexConfigRefusal refusal_in_users_file(CodexConfigRefusal refusal, std::string_view written, std::string_view users) {
  // Codex names the place as "…/config.toml:10:15: …".
  constexpr std::string_view kPlace = "config.toml:";
  for (std::size_t at = refusal.detail.find(kPlace); at != std::string::npos;
       at = refusal.detail.find(kPlace, at + 1)) {
    const std::size_t begin = at + kPlace.size();
    std::string_view rest = std::string_view(refusal.detail).substr(begin);
    const std::size_t before = rest.size();
    const auto line = take_number(rest);
    const std::size_t digits = before - rest.size();
    if (!line || !rest.starts_with(':')) continue;
    rest.remove_prefix(1);
    if (!take_number(rest)) continue;
    if (const auto mapped = users_line_of(written, static_cast<std::size_t>(*line), users))
      refusal.detail.replace(begin, digits, std::to_string(*mapped));
    break;
  }
  if (refusal.kind == CodexConfigRefusal::Kind::unparsable && refusal.line > 0) {
    if (const auto mapped = users_line_of(written, static_cast<std::size_t>(refusal.line), users)) {
      const std::string was = fmt::format("第 {} 行", refusal.line);
      if (const std::size_t at = refusal.detail.find(was); at != std::string::npos)
        refusal.detail.replace(at, was.size(), fmt::format("第 {} 行", *mapped));
      refusal.line = static_cast<int>(*mapped);
    }
  }
  return refusal;
}

std::optional<CodexConfigRefusal> codex_config_refusal(const fs::path& config_path,
                                                       const std::optional<fs::path>& cli) {
  static official_app::KeptFileAnswer<std::string, std::optional<CodexConfigRefusal>> kept;
  // The CLI by its path and its answer: a launcher keeps its path while what it starts changes.
  const std::string cli_text = cli ? cli->string() + "\n" + official_app::codex_cli_version(*cli).value_or("") : "";
  return kept
      .get(config_path, cli_text,
           [&]() -> std::pair<std::optional<CodexConfigRefusal>, bool> {
             std::string text;
             if (files::read_file(config_path, text) != 0) return {std::nullopt, false};
             return judge(config_path, text, cli);
           })
      .value_or(std::nullopt);
}

core::Status check_config_before_setup(const fs::path& config_path, const std::optional<fs::path>& cli) {
  std::string text;
  if (files::read_file(config_path, text) != 0) return {};
  auto parsed = parse_as_codex(text);
  const toml::table* root = std::get_if<toml::table>(&parsed);
  const std::optional<CodexConfigRefusal> whole =
      root != nullptr ? providers_refusal(*root) : std::optional(std::get<CodexConfigRefusal>(parsed));
  if (!whole) {
    if (const toml::node* providers = root->get("model_providers");
        providers != nullptr && (!providers->is_table() || providers->as_table()->is_inline()))
      return core::err(std::string(kInlineProvidersText));
  }
  // The program's own entries are rewritten by the setup: what they break is not the user's to edit.
  const std::string users = remove_managed_blocks(text);
  if (auto refusal = codex_rules_refusal(users)) {
    if (refusal->kind == CodexConfigRefusal::Kind::unparsable) {
      // The line and column are those of the user's file, not of its part without the program's lines.
      const CodexConfigRefusal shown = whole && whole->kind == CodexConfigRefusal::Kind::unparsable
                                           ? with_codex_position(*whole, config_path, cli)
                                           : *refusal;
      return core::err("现有 Codex 配置不是有效 TOML: " + shown.detail);
    }
    return core::err(refusal->detail);
  }
  return {};
}

}  // namespace tessaly::setup
