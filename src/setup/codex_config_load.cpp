#include "setup/codex_config_load.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "core/build_config.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "official_app/cli_version_cache.hpp"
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
// Where Codex reads the system's layers of its configuration.
constexpr std::string_view kSystemCodexFolder = "/etc/codex";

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

// The rules' refusal of a text from its parse: the parse's own refusal, or what the providers break.
std::optional<CodexConfigRefusal> rules_refusal_of(const std::variant<toml::table, CodexConfigRefusal>& parsed) {
  if (auto* refusal = std::get_if<CodexConfigRefusal>(&parsed)) return *refusal;
  return providers_refusal(std::get<toml::table>(parsed));
}

std::optional<CodexConfigRefusal> codex_rules_refusal(std::string_view text) {
  return rules_refusal_of(parse_as_codex(text));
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

// A text of the JSON form of an optional refusal, and back.
core::Json refusal_json(const std::optional<CodexConfigRefusal>& refusal) {
  if (!refusal) return nullptr;
  return core::Json{{"kind", static_cast<int>(refusal->kind)},
                    {"detail", refusal->detail},
                    {"line", refusal->line},
                    {"column", refusal->column}};
}
std::optional<std::optional<CodexConfigRefusal>> refusal_of(const core::Json& json) {
  if (json.is_null()) return std::optional<CodexConfigRefusal>();
  if (!json.is_object()) return std::nullopt;
  auto kind = json.find("kind");
  auto detail = json.find("detail");
  auto line = json.find("line");
  auto column = json.find("column");
  if (kind == json.end() || !kind->is_number_integer() || detail == json.end() || !detail->is_string() ||
      line == json.end() || !line->is_number_integer() || column == json.end() || !column->is_number_integer())
    return std::nullopt;
  const int k = kind->get<int>();
  if (k != static_cast<int>(CodexConfigRefusal::Kind::unparsable) &&
      k != static_cast<int>(CodexConfigRefusal::Kind::refused))
    return std::nullopt;
  return std::optional(CodexConfigRefusal{static_cast<CodexConfigRefusal::Kind>(k), detail->get<std::string>(),
                                          line->get<int>(), column->get<int>()});
}

core::Json text_json(const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(); }
bool text_of(const core::Json& json, std::optional<std::string>& out) {
  if (json.is_null()) return true;
  if (!json.is_string()) return false;
  out = json.get<std::string>();
  return true;
}

core::Json facts_json(const CodexConfigFacts& f) {
  return core::Json::array({f.parsed, text_json(f.model_provider), text_json(f.model), f.provider_table,
                            text_json(f.base_url), text_json(f.wire_api), f.catalog_named, text_json(f.catalog),
                            text_json(f.auth_command), text_json(f.managed_base_url), f.provider_missing,
                            text_json(f.instructions_file), text_json(f.experimental_instructions_file)});
}
std::optional<CodexConfigFacts> facts_from(const core::Json& json) {
  if (!json.is_array() || json.size() != 13) return std::nullopt;
  CodexConfigFacts f;
  const auto flag = [&](std::size_t i, bool& out) {
    if (!json[i].is_boolean()) return false;
    out = json[i].get<bool>();
    return true;
  };
  if (!flag(0, f.parsed) || !text_of(json[1], f.model_provider) || !text_of(json[2], f.model) ||
      !flag(3, f.provider_table) || !text_of(json[4], f.base_url) || !text_of(json[5], f.wire_api) ||
      !flag(6, f.catalog_named) || !text_of(json[7], f.catalog) || !text_of(json[8], f.auth_command) ||
      !text_of(json[9], f.managed_base_url) || !flag(10, f.provider_missing) ||
      !text_of(json[11], f.instructions_file) || !text_of(json[12], f.experimental_instructions_file))
    return std::nullopt;
  return f;
}

// What decides a kept answer also names the program's version: another version may work it out otherwise.
std::string key_head(std::string_view kind) { return fmt::format("{}\n{}\n", kind, core::build::kVersion); }

// A file's digest as this process saw it last: a file whose identity stayed the same since it was
// settled is not read again.
struct SeenDigest {
  official_app::FileIdentity identity;
  std::string digest;
};
std::mutex g_seen_mutex;
std::map<std::string, SeenDigest> g_seen;  // by path

void remember_digest(const fs::path& path, const official_app::FileIdentity& identity, const timespec& started,
                     const std::string& digest) {
  if (!identity.settled_before(started) || official_app::file_identity(path) != identity) return;
  std::lock_guard lock(g_seen_mutex);
  if (g_seen.size() > 256) g_seen.clear();
  g_seen.insert_or_assign(path.string(), SeenDigest{identity, digest});
}

std::optional<std::string> seen_digest(const fs::path& path, const official_app::FileIdentity& identity) {
  std::lock_guard lock(g_seen_mutex);
  auto seen = g_seen.find(path.string());
  if (seen == g_seen.end() || seen->second.identity != identity) return std::nullopt;
  return seen->second.digest;
}

// The digest of the file at `path` as it is now: "absent" when there is none, "unreadable <errno>"
// when it cannot be read. With `fresh`, read again whatever this process saw.
std::string file_digest(const fs::path& path, bool fresh = false) {
  const timespec started = official_app::file_clock_now();
  const auto identity = official_app::file_identity(path);
  if (!identity) return errno == ENOENT || errno == ENOTDIR ? "absent" : fmt::format("unreadable {}", errno);
  if (!fresh)
    if (auto digest = seen_digest(path, *identity)) return *digest;
  std::string text;
  if (int e = files::read_file(path, text)) return fmt::format("unreadable {}", e);
  std::string digest = core::sha256_hex(text);
  remember_digest(path, *identity, started, digest);
  return digest;
}

// What keeps a setup from writing `text` (check_config_before_setup), from its parse `root` (null
// when it is not TOML as Codex reads it) and the rules' refusal of it, `whole`.
std::optional<std::string> setup_refusal_of(std::string_view text, const toml::table* root,
                                            const std::optional<CodexConfigRefusal>& whole, const fs::path& config_path,
                                            const std::optional<fs::path>& cli) {
  if (!whole) {
    if (const toml::node* providers = root->get("model_providers");
        providers != nullptr && (!providers->is_table() || providers->as_table()->is_inline()))
      return std::string(kInlineProvidersText);
  }
  // The program's own entries are rewritten by the setup: what they break is not the user's to edit.
  // Without them the text is the same, and so is what the rules found.
  const std::string users = remove_managed_blocks(text);
  const std::optional<CodexConfigRefusal> refusal = users == text ? whole : codex_rules_refusal(users);
  if (!refusal) return std::nullopt;
  if (refusal->kind == CodexConfigRefusal::Kind::unparsable) {
    // The line and column are those of the user's file, not of its part without the program's lines.
    const CodexConfigRefusal shown = whole && whole->kind == CodexConfigRefusal::Kind::unparsable
                                         ? with_codex_position(*whole, config_path, cli)
                                         : *refusal;
    return "现有 Codex 配置不是有效 TOML: " + shown.detail;
  }
  return refusal->detail;
}

// The reading of `text`, whose digest is `digest`.
CodexConfigReading reading_from(std::string_view text, const std::string& digest) {
  CodexConfigReading reading;
  reading.found = true;
  reading.digest = digest;
  auto parsed = parse_as_codex(text);
  const toml::table* root = std::get_if<toml::table>(&parsed);
  if (root != nullptr) reading.facts = facts_of(*root);
  reading.rules_refusal = rules_refusal_of(parsed);
  reading.setup_refusal = setup_refusal_of(text, root, reading.rules_refusal, {}, std::nullopt);
  return reading;
}

std::optional<CodexConfigReading> kept_reading(const std::string& digest) {
  auto kept = official_app::kept_answer(key_head("codex-config-reading") + digest);
  if (!kept || !kept->is_object()) return std::nullopt;
  auto facts = kept->find("facts");
  auto rules = kept->find("rules");
  auto setup = kept->find("setup");
  if (facts == kept->end() || rules == kept->end() || setup == kept->end() || !(setup->is_null() || setup->is_string()))
    return std::nullopt;
  auto f = facts_from(*facts);
  auto r = refusal_of(*rules);
  if (!f || !r) return std::nullopt;
  CodexConfigReading reading;
  reading.found = true;
  reading.digest = digest;
  reading.facts = std::move(*f);
  reading.rules_refusal = std::move(*r);
  if (setup->is_string()) reading.setup_refusal = setup->get<std::string>();
  return reading;
}

// The files besides config.toml that the CLI reads when it loads its configuration.
std::vector<fs::path> other_layers(const fs::path& config_path, const CodexConfigFacts& facts) {
  const fs::path home = config_path.parent_path();
  std::vector<fs::path> layers;
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > std::string_view(".config.toml").size() && name.ends_with(".config.toml"))
      layers.push_back(it->path());
  }
  std::sort(layers.begin(), layers.end());
  layers.push_back(home / ".env");
  for (const char* name : {"config.toml", "managed_config.toml", "requirements.toml"})
    layers.push_back(fs::path(kSystemCodexFolder) / name);
  for (const auto* named : {&facts.catalog, &facts.instructions_file, &facts.experimental_instructions_file})
    if (*named) layers.push_back(resolved_catalog_path(**named, home));
  return layers;
}

// The text naming the files the CLI reads with config.toml and their digests.
std::string layers_text(const std::vector<fs::path>& layers, bool fresh) {
  std::string out;
  for (const auto& layer : layers) out += fmt::format("{}\n{}\n", layer.string(), file_digest(layer, fresh));
  return out;
}

std::string identity_text(const official_app::CliIdentity& identity) {
  std::string out = identity.candidate + "\n";
  for (const auto& file : identity.files)
    out += fmt::format("{}\n{} {} {} {}.{} {}.{}\n", file.path, file.device, file.inode, file.size, file.mtime.tv_sec,
                       file.mtime.tv_nsec, file.ctime.tv_sec, file.ctime.tv_nsec);
  return out;
}

// The verdict of the CLI on the file, and whether it answered: it names a line that is not TOML
// (unparsable) or judges a file the rules pass.
struct CliVerdict {
  std::optional<CodexConfigRefusal> refusal;
  bool answered = true;
};

CliVerdict ask_cli(const fs::path& config_path, const CodexConfigReading& reading, const fs::path& cli) {
  if (reading.rules_refusal) return {with_codex_position(*reading.rules_refusal, config_path, cli), true};
  const official_app::CodexConfigLoad load = official_app::load_config_with_cli(cli, config_path.parent_path());
  if (load.outcome == official_app::CodexConfigLoad::Outcome::refused) return {codex_cli_refusal(load.reason), true};
  if (load.outcome == official_app::CodexConfigLoad::Outcome::loaded) return {std::nullopt, true};
  return {codex_cli_unchecked(), false};
}

}  // namespace

CodexConfigReading read_codex_config(const fs::path& config_path) {
  const timespec started = official_app::file_clock_now();
  const auto identity = official_app::file_identity(config_path);
  if (!identity) return {};
  if (auto digest = seen_digest(config_path, *identity))
    if (auto kept = kept_reading(*digest)) return *std::move(kept);
  std::string text;
  if (files::read_file(config_path, text) != 0) return {};
  const std::string digest = core::sha256_hex(text);
  remember_digest(config_path, *identity, started, digest);
  if (auto kept = kept_reading(digest)) return *std::move(kept);
  CodexConfigReading reading = reading_from(text, digest);
  official_app::keep_answer(
      key_head("codex-config-reading") + digest,
      core::Json{{"facts", facts_json(reading.facts)},
                 {"rules", refusal_json(reading.rules_refusal)},
                 {"setup", reading.setup_refusal ? core::Json(*reading.setup_refusal) : core::Json(nullptr)}});
  return reading;
}

std::optional<std::string> users_model_provider(const CodexConfigReading& reading, const fs::path& config_path,
                                                const ManagedCodexEntries& entries) {
  if (!reading.found || !reading.facts.parsed || !reading.facts.model_provider) return std::nullopt;
  const ManagedCodexEntries in_folder = in_home(entries, config_path);
  std::string key = key_head("codex-users-provider") + reading.digest + "\n" + in_folder.catalog_path.value_or("-") +
                    "\n" + in_folder.codex_home.value_or("-") + "\n";
  for (const auto& id : in_folder.provider_ids) key += id + "\n";
  if (in_folder.kept) {
    for (const auto& [name, line] : *in_folder.kept) key += name + "=" + line + "\n";
  }
  if (auto kept = official_app::kept_answer(key); kept && kept->is_boolean())
    return kept->get<bool>() ? reading.facts.model_provider : std::nullopt;
  std::string text;
  if (files::read_file(config_path, text) != 0 || core::sha256_hex(text) != reading.digest) return std::nullopt;
  // The filter drops whole statements: the pair that stays is the one the parse read.
  const bool kept_by_clean =
      top_level_lines(filter_managed_blocks(text, TopLevelRule::drop, in_folder).text).count("model_provider") != 0;
  official_app::keep_answer(key, kept_by_clean);
  return kept_by_clean ? reading.facts.model_provider : std::nullopt;
}

CodexConfigRefusal codex_cli_unchecked() {
  return CodexConfigRefusal{
      CodexConfigRefusal::Kind::unchecked,
      fmt::format("Codex 无法检查 config.toml：Codex CLI 两次都没有在限定时间内（{} 秒、{} 秒）回答能否加载这个文件，"
                  "助手无法确认 Codex 能用它。请在终端运行 codex 确认它能正常启动，然后重新检查",
                  official_app::CodexLoadDeadlines{}.first.count() / 1000,
                  official_app::CodexLoadDeadlines{}.again.count() / 1000),
      0, 0};
}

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
  const CodexConfigReading reading = read_codex_config(config_path);
  if (!reading.found) return std::nullopt;
  if (reading.rules_refusal && reading.rules_refusal->kind == CodexConfigRefusal::Kind::refused)
    return reading.rules_refusal;
  if (!cli) return reading.rules_refusal;

  const timespec started = official_app::file_clock_now();
  const official_app::CliIdentity identity = official_app::codex_cli_identity(*cli);
  const std::vector<fs::path> layers = other_layers(config_path, reading.facts);
  const std::string layers_now = layers_text(layers, false);
  // A launcher's identity does not cover what it starts: its version answer (asked again after a
  // while) stands in, and the verdict is kept for this process only.
  const std::string version = identity.covers_what_runs ? "" : official_app::codex_cli_version(*cli).value_or("-");
  const std::string key =
      key_head("codex-config-verdict") + reading.digest + "\n" + layers_now + identity_text(identity) + version;
  if (auto kept = official_app::kept_answer(key))
    if (auto refusal = refusal_of(*kept)) return *std::move(refusal);

  CliVerdict verdict = ask_cli(config_path, reading, *cli);
  // Kept only when the CLI answered for what the key names: nothing it read changed meanwhile.
  if (verdict.answered && identity.settled_before(started) && official_app::codex_cli_identity(*cli) == identity &&
      file_digest(config_path, true) == reading.digest && layers_text(layers, true) == layers_now)
    official_app::keep_answer(key, refusal_json(verdict.refusal), identity.covers_what_runs);
  return std::move(verdict.refusal);
}

core::Status check_config_before_setup(const fs::path& config_path, const std::optional<fs::path>& cli) {
  std::string text;
  if (files::read_file(config_path, text) != 0) return {};
  auto parsed = parse_as_codex(text);
  if (auto refusal =
          setup_refusal_of(text, std::get_if<toml::table>(&parsed), rules_refusal_of(parsed), config_path, cli))
    return core::err(*refusal);
  return {};
}

}  // namespace tessaly::setup
