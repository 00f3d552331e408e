#include "setup/codex_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "setup/toml_editor.hpp"
#include "setup/token_helper.hpp"
#include "setup/token_support.hpp"
#include "transaction/atomic_write.hpp"
#include "transaction/file_ops.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Result;
using transaction::os_error_text;

namespace {

constexpr std::array<std::string_view, 6> kRemovedProviderIds = {
    "tessaly_router", "local_lmstudio", "local_ollama", "orvane_gateway", "custom_noauth", "orvane",
};
constexpr std::array<std::string_view, 4> kMarkerLines = {
    "# >>> Tessaly Managed Config",
    "# <<< Tessaly Managed Config",
    "# >>> OrvaneCodex Gateway PoC",
    "# <<< OrvaneCodex Gateway PoC",
};
constexpr std::array<std::string_view, 3> kFilteredTopLevelKeys = {"model =", "model_provider =", "model_catalog_json ="};
constexpr std::array<std::string_view, 4> kKeptEfforts = {"none", "minimal", "low", "medium"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  for (auto item : set) {
    if (text == item) return true;
  }
  return false;
}

// The file's text; none when it does not exist. The error is the system's text.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  std::string text;
  if (int e = transaction::fsops::read_file(path, text)) {
    if (e == ENOENT) return std::optional<std::string>();
    return err(os_error_text(e));
  }
  if (!core::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return err(std::string(e.description()) + " at line " + std::to_string(at.line) + ", column " +
               std::to_string(at.column));
  }
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lines at LF; a final LF starts no extra line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A table header as the filter sees it: "[...]", or a header followed by a comment.
bool header_like(std::string_view t) {
  return (t.starts_with('[') && t.ends_with(']')) || is_toml_table_header(t);
}

bool is_managed_header(std::string_view t) {
  for (auto id : kRemovedProviderIds) {
    std::string table = "[model_providers." + std::string(id);
    if (t == table + "]" || t == table + ".auth]") return true;
  }
  return false;
}

bool is_filtered_top_level_pair(std::string_view t) {
  for (auto prefix : kFilteredTopLevelKeys) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

// A filtered top-level pair (its code, without the comment) that is the program's own.
bool names_the_program(std::string_view code) {
  code = core::trim_view(code);
  return code.starts_with("model_catalog_json") ||
         (code.starts_with("model_provider") && code.find(kProviderId) != std::string_view::npos);
}

Result<std::string> utf8_path_text(const fs::path& path) {
  const std::string& native = path.native();
  if (!core::is_valid_utf8(native)) {
    return err("定位 Tessaly失败: 路径不是有效的 UTF-8 文本: " + transaction::lossy_utf8(native));
  }
  return native;
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 4> kSetKeys = {"model", "model_provider", "model_reasoning_effort",
                                                      "model_catalog_json"};

// What the filter does with the top-level pairs of the keys a setup sets.
enum class TopLevelRule {
  drop,       // `model = `, `model_provider = ` and `model_catalog_json = ` pairs go
  keep,       // all stay, for the write to set in place
  give_back,  // each of the four keys' pairs becomes the user's kept line, or goes when they had none
};

struct Filtered {
  std::string text;
  // A sign of the program: a marker line, a provider section, the top-level `model_catalog_json` or
  // a top-level `model_provider` naming the managed provider; a pair that is the user's kept line
  // is theirs. The top-level `model` and other providers' `model_provider` are no sign.
  bool program_found = false;
  // A sign of the managed provider: as above, less the catalog.
  bool provider_found = false;
};

// The key of a top-level pair in the form the program writes (`key = `), if it is one of the four.
std::optional<std::string_view> set_key_of(std::string_view t) {
  for (auto key : kSetKeys) {
    if (t.starts_with(key) && t.substr(key.size()).starts_with(" =")) return key;
  }
  return std::nullopt;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// How `body` (a file's text after any byte-order mark) begins and ends: the white space the clean
// trims, and whether every line ends in CR LF. None for a file with lines ended by a lone CR, which
// the clean gives LF line ends as before.
std::optional<CodexFileShape> shape_of(std::string_view body) {
  CodexFileShape shape;
  bool lf = false;
  bool bare_lf = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && (i + 1 == body.size() || body[i + 1] != '\n')) return std::nullopt;
    if (body[i] != '\n') continue;
    lf = true;
    bare_lf = bare_lf || i == 0 || body[i - 1] != '\r';
  }
  shape.crlf = lf && !bare_lf;
  const std::string_view text = core::trim_view(body);
  if (text.empty()) {
    shape.tail = std::string(body);
  } else {
    shape.head = std::string(body.substr(0, static_cast<std::size_t>(text.data() - body.data())));
    shape.tail = std::string(body.substr(static_cast<std::size_t>(text.data() - body.data()) + text.size()));
  }
  return shape;
}

// `filtered` (trimmed, LF line ends, any byte-order mark first) given the user's beginning, end and
// line ends again.
std::string in_shape(std::string_view filtered, const CodexFileShape& shape) {
  std::string out;
  out.reserve(filtered.size() * 2 + shape.head.size() + shape.tail.size());
  if (filtered.starts_with(kBom)) {
    out += kBom;
    filtered.remove_prefix(kBom.size());
  }
  out += shape.head;
  for (char c : filtered) {
    if (c == '\n' && shape.crlf) out += '\r';
    out += c;
  }
  out += shape.tail;
  return out;
}

const std::string* kept_line(const CodexUserLines* kept, std::string_view key) {
  if (kept == nullptr) return nullptr;
  auto it = kept->find(std::string(key));
  return it == kept->end() ? nullptr : &it->second;
}

Filtered filter_managed_blocks(std::string_view text, TopLevelRule rule, const CodexUserLines* kept) {
  Filtered result;
  // A byte-order mark is no part of the first line's text; it stays in front of the result.
  const bool bom = text.starts_with(kBom);
  if (bom) text.remove_prefix(kBom.size());
  std::string normalized = normalize_line_ends(text);
  std::vector<std::string_view> lines = split_lines(normalized);
  std::vector<TomlLineScan> scans = scan_toml_lines(lines);

  bool skipping = false;
  bool in_table = false;
  std::vector<std::string_view> kept_keys;  // keys already given back
  // The last statement was a pair the program added at the top level after a blank line (or the
  // start): the blank line after it came with it.
  bool added_after_gap = false;
  bool last_blank = true;
  std::string out;
  bool first_kept = true;
  auto emit = [&](std::string_view line) {
    if (!first_kept) out += '\n';
    out.append(line);
    first_kept = false;
  };
  std::size_t i = 0;
  while (i < lines.size()) {
    // A statement with the lines its value runs over: kept or dropped as one.
    std::size_t end = i + 1;
    while (end < lines.size() && scans[end].continuation) ++end;
    std::string_view t = core::trim_view(lines[i]);
    const std::string_view statement(lines[i].data(), lines[end - 1].data() + lines[end - 1].size() - lines[i].data());
    const std::optional<std::string_view> key = set_key_of(t);

    bool keep;
    const std::string* replacement = nullptr;
    bool added = false;
    if (one_of(t, kMarkerLines)) {
      keep = false;
      result.program_found = result.provider_found = true;
    } else if (is_managed_header(t)) {
      keep = false;
      result.program_found = result.provider_found = true;
      skipping = in_table = true;
    } else if (skipping) {
      keep = header_like(t);
      if (keep) {
        skipping = false;
        in_table = true;
      }
    } else if (t.starts_with('[') && (in_table || header_like(t))) {
      keep = true;
      in_table = true;
    } else if (in_table) {
      keep = true;
    } else if (key && rule == TopLevelRule::give_back) {
      const std::string* line = kept_line(kept, *key);
      bool first = std::find(kept_keys.begin(), kept_keys.end(), *key) == kept_keys.end();
      kept_keys.push_back(*key);
      keep = line != nullptr && first;
      if (keep) replacement = line;
      added = line == nullptr;
    } else if (rule == TopLevelRule::give_back && added_after_gap && t.empty()) {
      keep = false;
    } else {
      keep = rule == TopLevelRule::keep || !is_filtered_top_level_pair(t);
      if (is_filtered_top_level_pair(t)) {
        const std::string* line = kept_line(kept, *key);
        bool theirs = line != nullptr && *line == statement;
        if (!theirs && names_the_program(lines[i].substr(0, scans[i].comment_at))) {
          result.program_found = true;
          if (!t.starts_with("model_catalog_json")) result.provider_found = true;
        }
      }
    }
    added_after_gap = added && (added_after_gap || last_blank);

    if (replacement != nullptr) {
      emit(*replacement);
      last_blank = false;
    } else if (keep) {
      for (std::size_t j = i; j < end; ++j) emit(lines[j]);
      last_blank = t.empty();
    } else if (!added) {
      last_blank = last_blank && t.empty();
    }
    i = end;
  }
  result.text = core::trim(out);
  if (bom && !result.text.empty()) result.text.insert(0, kBom);
  return result;
}

}  // namespace

std::string remove_managed_blocks(std::string_view text) {
  return filter_managed_blocks(text, TopLevelRule::drop, nullptr).text;
}

Result<TokenHelperCommand> token_helper_command_for(const fs::path& executable, const fs::path& runtime) {
  TokenHelperCommand command;
  TESSALY_TRY_ASSIGN(command.command, utf8_path_text(executable));
  TESSALY_TRY_ASSIGN(std::string state, utf8_path_text(state_path(runtime)));
  command.args = {std::string(kTokenHelperSwitch), std::move(state)};
  return command;
}

Result<TokenHelperCommand> token_helper_command(const fs::path& runtime) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err("定位 Tessaly失败: " + os_error_text(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return token_helper_command_for(fs::path(buf), runtime);
}

core::Status write_codex_config(const fs::path& config_path, const InstallState& state,
                                const std::optional<TokenHelperCommand>& command) {
  if (int e = transaction::fsops::make_dirs(config_path.parent_path())) {
    return err("创建 Codex 配置目录失败: " + os_error_text(e));
  }
  auto existing = read_text(config_path);
  if (!existing) return err("读取 Codex 配置失败: " + existing.error());
  // The top-level pairs of the keys set below stay where they are and are set in place, so that a
  // disconnect can give the user's lines back where they were.
  std::string filtered = filter_managed_blocks(existing->value_or(std::string()), TopLevelRule::keep, nullptr).text;

  TomlDocument doc;
  if (!core::trim_view(filtered).empty()) {
    if (auto checked = parse_toml(filtered); !checked) return err("现有 Codex 配置不是有效 TOML: " + checked.error());
    auto parsed = TomlDocument::parse(filtered);
    if (!parsed) return err("现有 Codex 配置不是有效 TOML: " + parsed.error());
    doc = std::move(*parsed);
  }

  doc.set("model", state.model);
  doc.set("model_provider", state.provider_id);
  auto effort = doc.string_value("model_reasoning_effort");
  if (!effort || !one_of(*effort, kKeptEfforts)) doc.set("model_reasoning_effort", std::string("medium"));
  if (state.model_catalog_path) {
    doc.set("model_catalog_json", *state.model_catalog_path);
  } else {
    doc.remove({"model_catalog_json"});
  }

  TomlKind providers = doc.kind("model_providers");
  if (providers != TomlKind::absent && providers != TomlKind::table) return err("Codex model_providers 必须是 TOML 表");
  for (auto id : kRemovedProviderIds) doc.remove({"model_providers", std::string(id)});

  // A missing `model_providers` table comes into being with the provider's header.
  std::vector<TomlTable> tables;
  tables.push_back(TomlTable{{"model_providers", std::string(kProviderId)},
                             {{"name", state.provider_display_name},
                              {"base_url", state.gateway_base_url},
                              {"wire_api", std::string(kWireApi)}}});
  if (state.token_mode != kTokenModeNone) {
    if (!command) return err("缺少 Token Helper 配置");
    tables.push_back(TomlTable{{"model_providers", std::string(kProviderId), "auth"},
                               {{"command", command->command},
                                {"args", command->args},
                                {"timeout_ms", std::int64_t{5000}},
                                {"refresh_interval_ms", std::int64_t{300000}}}});
  }
  doc.append_tables(tables);

  std::string rendered = doc.render();
  if (rendered.empty() || rendered.back() != '\n') rendered += '\n';
  if (auto checked = parse_toml(rendered); !checked) return err("写入前校验 Codex 配置失败: " + checked.error());
  if (auto written = transaction::atomic_write(config_path, rendered); !written) {
    return err("写入 Codex 配置失败: " + written.error());
  }
  return {};
}

bool codex_config_matches(const fs::path& config_path, const InstallState& state) {
  auto text = read_text(config_path);
  if (!text || !*text) return false;
  auto parsed = parse_toml(**text);
  if (!parsed) return false;
  const toml::table& root = *parsed;

  auto string_is = [](const toml::node* node, std::string_view expected) {
    const auto* value = node ? node->as_string() : nullptr;
    return value != nullptr && value->get() == expected;
  };
  if (!string_is(root.get("model_provider"), state.provider_id)) return false;
  if (!string_is(root.get("model"), state.model)) return false;
  const toml::table* providers = root.get_as<toml::table>("model_providers");
  if (providers == nullptr || providers->is_inline()) return false;
  const toml::table* router = providers->get_as<toml::table>(kProviderId);
  if (router == nullptr || router->is_inline()) return false;
  return string_is(router->get("base_url"), state.gateway_base_url) && string_is(router->get("wire_api"), kWireApi);
}

namespace {

constexpr std::size_t kMaxCatalogBytes = 16u << 20;

// The catalog's bytes; the error is the system's text or a sentence of our own.
Result<std::string> read_catalog(const fs::path& path) {
  std::string out;
  if (int e = transaction::fsops::read_file(path, out, kMaxCatalogBytes)) {
    if (e == transaction::kNotRegularFile || e == EISDIR) return err("不是普通文件");
    return err(e == EFBIG ? "文件过大" : os_error_text(e));
  }
  return out;
}

bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether `command` names a program that can be started: a path as given, a bare name on PATH.
bool runnable_command(const std::string& command) {
  if (command.empty()) return false;
  if (command.find('/') != std::string::npos) return executable_file(command);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (executable_file(fs::path(dir.empty() ? "." : std::string(dir)) / command)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> codex_config_unusable(const fs::path& config_path, const InstallState& state) {
  auto text = read_text(config_path);
  if (!text || !*text) return std::nullopt;
  auto parsed = parse_toml(**text);
  if (!parsed) return std::nullopt;
  const toml::table& root = *parsed;

  if (const toml::node* catalog_node = root.get("model_catalog_json")) {
    const auto* catalog = catalog_node->as_string();
    if (catalog == nullptr) return std::string("config.toml 的 model_catalog_json 不是文件路径，Codex 无法读取模型目录");
    fs::path catalog_path(catalog->get());
    if (catalog_path.is_relative()) catalog_path = config_path.parent_path() / catalog_path;
    auto bytes = read_catalog(catalog_path);
    if (!bytes) {
      return fmt::format("Codex 使用的模型目录 {} 无法读取（{}），Codex 会因此启动失败", catalog->get(), bytes.error());
    }
    if (auto document = core::parse_json(*bytes); !document) {
      return fmt::format("Codex 使用的模型目录 {} 不是有效的 JSON，Codex 会因此启动失败", catalog->get());
    }
  }

  if (state.token_mode == kTokenModeNone) return std::nullopt;
  const toml::node* command = root.at_path("model_providers." + std::string(kProviderId) + ".auth.command").node();
  const auto* command_text = command ? command->as_string() : nullptr;
  if (command_text == nullptr) return std::string("config.toml 缺少 Token Helper 配置，Codex 发出的请求不会带上 Access Key");
  if (!runnable_command(command_text->get())) {
    return fmt::format("config.toml 中的 Token Helper 程序 {} 不存在或不可执行（程序可能已移动），Codex 发出的请求不会带上 Access Key",
                       command_text->get());
  }
  return std::nullopt;
}

Result<bool> managed_config_present(const fs::path& config_path, const std::optional<CodexUserLines>& kept) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  if (!*text) return false;
  return filter_managed_blocks(**text, TopLevelRule::drop, kept ? &*kept : nullptr).program_found;
}

Result<std::optional<CodexUserLines>> user_lines_before_setup(const fs::path& config_path) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  CodexUserLines lines;
  if (!*text) return std::optional<CodexUserLines>(std::move(lines));
  if (filter_managed_blocks(**text, TopLevelRule::drop, nullptr).provider_found) return std::optional<CodexUserLines>();

  std::string_view body = **text;
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  lines.shape = shape_of(body);
  // Lexed as the write lexes it, so each key's pair is the statement the write sets in place. Text
  // that does not lex fails the write, which keeps nothing.
  auto doc = TomlDocument::parse(normalize_line_ends(body));
  if (!doc) return std::optional<CodexUserLines>(std::move(lines));
  for (const TomlStatement& st : doc->statements()) {
    if (st.type == TomlStatement::Type::table || st.type == TomlStatement::Type::array_table) break;
    if (st.type != TomlStatement::Type::key_value || st.key.size() != 1 || !one_of(st.key.front(), kSetKeys)) continue;
    std::string line = st.text;
    if (line.ends_with('\n')) line.pop_back();
    lines.emplace(st.key.front(), std::move(line));
  }
  return std::optional<CodexUserLines>(std::move(lines));
}

std::optional<CodexUserLines> kept_user_lines(const fs::path& runtime) {
  auto state = read_state(runtime);
  if (!state) return std::nullopt;
  return state->codex_user_lines;
}

Result<bool> clean_codex_config(const fs::path& config_path, const std::optional<CodexUserLines>& kept) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  if (!*text) return false;

  std::string filtered =
      kept ? filter_managed_blocks(**text, TopLevelRule::give_back, &*kept).text : remove_managed_blocks(**text);
  if (filtered == core::trim_view(**text)) return false;
  // A file the user kept without any setting (empty, or blank lines only) stays as they had it.
  const bool users_file = kept && kept->shape;
  if (!filtered.empty() || users_file) {
    filtered = users_file ? in_shape(filtered, *kept->shape) : filtered + '\n';
    if (auto written = transaction::atomic_write(config_path, filtered); !written) {
      return err("重写 Codex 配置失败: " + written.error());
    }
    return true;
  }
  // A link at the path is the user's: it stays, the file behind it goes.
  if (int e = transaction::fsops::remove_file(transaction::resolve_link_chain(config_path)))
    return err("删除 Codex 配置失败: " + os_error_text(e));
  // Succeeds only when the directory is empty.
  ::rmdir(config_path.parent_path().c_str());
  return true;
}

}  // namespace tessaly::setup
