#include "setup/codex_config_text.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "setup/toml_editor.hpp"

namespace tessaly::setup {

CodexUserLines top_level_lines(std::string_view text) {
  CodexUserLines out;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const std::string normalized = normalize_line_ends(text);
  const std::vector<std::string_view> lines = split_lines(normalized);
  for (const Statement& st : statements_of(lines)) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) break;
    if (!st.pair() || st.lexed->key.size() != 1 || !one_of(std::string_view(st.lexed->key[0]), kSetKeys)) continue;
    std::string line;
    for (std::size_t j = st.first; j < st.end; ++j) {
      if (j != st.first) line += '\n';
      line.append(lines[j]);
    }
    out.emplace(st.lexed->key[0], std::move(line));
  }
  return out;
}

std::string replace_top_level_lines(std::string_view text, const CodexUserLines& from, const CodexUserLines& to) {
  std::string out;
  if (text.starts_with(kBom)) {
    out += kBom;
    text.remove_prefix(kBom.size());
  }
  const std::vector<std::string_view> lines = split_lines(text);
  bool top_level = true;
  bool first = true;
  for (const Statement& st : statements_of(lines)) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) top_level = false;
    std::string statement;
    for (std::size_t j = st.first; j < st.end; ++j) {
      if (j != st.first) statement += '\n';
      statement.append(lines[j]);
    }
    if (top_level && st.pair() && st.lexed->key.size() == 1) {
      const std::string* given = kept_line(&from, st.lexed->key[0]);
      const std::string* wanted = kept_line(&to, st.lexed->key[0]);
      if (given != nullptr && wanted != nullptr && *given == statement) statement = *wanted;
    }
    if (!first) out += '\n';
    out += statement;
    first = false;
  }
  return out;
}

namespace {

// `lines` joined with LF, `pairs` after the line `at`.
std::string with_lines_after(const std::vector<std::string_view>& lines, std::size_t at, const std::string& pairs) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out.append(lines[i]);
    if (i == at) out += '\n' + pairs;
  }
  return out;
}

}  // namespace

std::string with_provider_table_pairs(const std::string& text, const std::string& pairs) {
  const std::vector<std::string_view> lines = split_lines(text);
  const std::vector<Statement> statements = statements_of(lines);
  std::optional<std::size_t> at;  // the line after which the pairs go
  bool inside = false;
  for (const Statement& st : statements) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) {
      if (inside) break;
      inside = st.header() && st.lexed->type == TomlStatement::Type::table &&
               st.lexed->key == std::vector<std::string>{"model_providers"};
      if (inside) at = st.end - 1;
    } else if (inside && !st.trimmed.empty() && !st.trimmed.starts_with('#')) {
      at = st.end - 1;
    }
  }
  if (!at) return text + (text.empty() ? "" : "\n\n") + "[model_providers]\n" + pairs;
  return with_lines_after(lines, *at, pairs);
}

std::string with_top_level_pairs(const std::string& text, const std::string& pairs) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::optional<std::size_t> at;
  for (const Statement& st : statements_of(lines)) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) break;
    if (st.pair()) at = st.end - 1;
  }
  if (!at) return pairs + (text.empty() ? "" : "\n") + text;
  return with_lines_after(lines, *at, pairs);
}

std::string without_dangling_provider(const std::string& text, const std::vector<std::string_view>& ids) {
  auto parsed = parse_toml(text);
  const std::vector<std::string_view> lines = split_lines(text);
  std::string out;
  bool first = true;
  bool top_level = true;
  for (const Statement& st : statements_of(lines)) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) top_level = false;
    bool drop = false;
    if (top_level && st.pair_of("model_provider") && st.lexed->string_value &&
        std::find(ids.begin(), ids.end(), std::string_view(*st.lexed->string_value)) != ids.end()) {
      const toml::table* providers = parsed ? parsed->get_as<toml::table>("model_providers") : nullptr;
      drop = providers == nullptr || providers->get_as<toml::table>(*st.lexed->string_value) == nullptr;
    }
    if (drop) continue;
    for (std::size_t j = st.first; j < st.end; ++j) {
      if (!first) out += '\n';
      out.append(lines[j]);
      first = false;
    }
  }
  return out;
}

std::string settings_only(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const std::string normalized = normalize_line_ends(text);
  std::string out;
  for (std::string_view line : split_lines(normalized)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (core::trim_view(line).empty()) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

}  // namespace tessaly::setup
