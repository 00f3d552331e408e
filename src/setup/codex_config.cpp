#include "setup/codex_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "core/command_runner.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/service_address.hpp"
#include "core/text.hpp"
#include "official_app/file_identity.hpp"
#include "platform/process_launcher.hpp"
#include "secrets/access_key.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/token_helper.hpp"
#include "setup/toml_editor.hpp"
#include "transaction/config_transaction.hpp"
#include "transaction/managed_files.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/transaction_records.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Result;
using files::os_error_text;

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
constexpr std::array<std::string_view, 4> kKeptEfforts = {"none", "minimal", "low", "medium"};
constexpr std::string_view kWrittenEffort = "medium";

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
  if (int e = files::read_file(path, text)) {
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

// The node's text; none when it is absent or not a string.
std::optional<std::string> string_of(const toml::node* node) {
  const auto* value = node ? node->as_string() : nullptr;
  if (value == nullptr) return std::nullopt;
  return value->get();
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
bool header_like(std::string_view t) { return (t.starts_with('[') && t.ends_with(']')) || is_toml_table_header(t); }

// The provider id a key path, full from the document's root, names under `model_providers`, when it
// is one of the ids the program wrote; none otherwise.
std::optional<std::string_view> removed_provider_of(const std::vector<std::string>& path) {
  if (path.size() < 2 || path[0] != "model_providers") return std::nullopt;
  for (auto id : kRemovedProviderIds) {
    if (path[1] == id) return id;
  }
  return std::nullopt;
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

// What the filter does with the top-level pairs of the four keys that hold the program's values
// (or stand between marker lines).
enum class TopLevelRule {
  drop,       // `model_provider`, `model_catalog_json`, `model` and a "medium" reasoning effort go
  keep,       // all stay, for the write to set in place
  give_back,  // each becomes the user's kept line for its key, or goes when they had none
};

struct Filtered {
  std::string text;
  // A sign of the program: a marker line, an entry of a removed provider, the top-level
  // `model_provider` naming a removed provider or the top-level `model_catalog_json` naming the
  // program's catalog (either between marker lines, whatever its value).
  bool program_found = false;
  // A sign of the managed provider: as above, less the catalog.
  bool provider_found = false;
  // The sections of the removed providers, from their headers to the next table's (less the
  // comments that belong to it), as they stood; top-level dotted keys of theirs are not included.
  std::string provider_sections;
  // Their pairs outside those sections, each statement whole, as they stood: dotted keys at the top
  // level, and dotted keys or inline tables under the table `[model_providers]`.
  std::string provider_top_pairs;
  std::string provider_table_pairs;
  // The owned ids of this text.
  std::vector<std::string_view> owned;
};

// One statement: its lines (a value may run over several) and how the lexer reads it.
struct Statement {
  std::size_t first = 0;
  std::size_t end = 0;
  std::string_view trimmed;  // the first line, trimmed
  std::optional<TomlStatementKey> lexed;

  bool header() const { return lexed && lexed->type != TomlStatement::Type::key_value; }
  bool pair() const { return lexed && lexed->type == TomlStatement::Type::key_value; }
  // A pair of the single key `key`, however it is spaced or quoted.
  bool pair_of(std::string_view key) const { return pair() && lexed->key.size() == 1 && lexed->key[0] == key; }
};

std::vector<Statement> statements_of(const std::vector<std::string_view>& lines) {
  const std::vector<TomlLineScan> scans = scan_toml_lines(lines);
  std::vector<Statement> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    Statement st;
    st.first = i;
    st.end = i + 1;
    while (st.end < lines.size() && scans[st.end].continuation) ++st.end;
    st.trimmed = core::trim_view(lines[i]);
    const std::string_view& last = lines[st.end - 1];
    st.lexed = lex_toml_statement(std::string_view(lines[i].data(), last.data() + last.size() - lines[i].data()));
    i = st.end;
    out.push_back(std::move(st));
  }
  return out;
}

// The statement's text, all its lines.
std::string_view statement_text(const Statement& st, const std::vector<std::string_view>& lines) {
  const std::string_view& last = lines[st.end - 1];
  return std::string_view(lines[st.first].data(), last.data() + last.size() - lines[st.first].data());
}

// Whether `text` holds one of the token helper's switches as a quoted string.
bool names_token_helper(std::string_view text) {
  for (std::string_view the_switch : {kTokenHelperSwitch, kLegacyTokenHelperSwitch}) {
    for (char quote : {'"', '\''}) {
      if (text.find(quote + std::string(the_switch) + quote) != std::string_view::npos) return true;
    }
  }
  return false;
}

// The provider ids whose entries in the text are the program's: the managed id always, an older id
// only on evidence that the program wrote it -- an entry of it between marker lines, one that runs
// the program's token helper, or the id named in `entries.provider_ids` (by the install state or a
// transaction record). Without evidence an older id is the user's own provider.
std::vector<std::string_view> owned_provider_ids(const std::vector<Statement>& statements,
                                                 const std::vector<std::string_view>& lines,
                                                 const ManagedCodexEntries& entries) {
  std::vector<std::string_view> owned = {kProviderId};
  auto own = [&](std::string_view id) {
    if (std::find(owned.begin(), owned.end(), id) == owned.end()) owned.push_back(id);
  };
  for (auto id : kRemovedProviderIds) {
    if (std::find(entries.provider_ids.begin(), entries.provider_ids.end(), id) != entries.provider_ids.end()) own(id);
  }
  bool marked = false;
  bool in_table = false;
  std::optional<std::vector<std::string>> section = std::vector<std::string>();
  for (const Statement& st : statements) {
    const std::string_view t = st.trimmed;
    if (one_of(t, kMarkerLines)) {
      marked = t.starts_with("# >>>");
      continue;
    }
    std::optional<std::vector<std::string>> path;
    if (st.header()) {
      in_table = true;
      section = path = st.lexed->key;
    } else if (t.starts_with('[') && (in_table || header_like(t))) {
      in_table = true;
      section = std::nullopt;
    } else if (st.pair() && section) {
      path = *section;
      path->insert(path->end(), st.lexed->key.begin(), st.lexed->key.end());
    }
    const std::optional<std::string_view> id = path ? removed_provider_of(*path) : std::nullopt;
    if (id && (marked || (st.pair() && names_token_helper(statement_text(st, lines))))) own(*id);
  }
  return owned;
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

// Whether the catalog path `value` names the program's catalog `ours`, once resolved as Codex
// resolves it (from `codex_home` when relative): the same text, the same path once "." and ".."
// components and repeated separators are dropped, or the same file (device and inode).
bool names_catalog(const std::string& value, const std::string& ours, const std::optional<std::string>& codex_home) {
  if (value == ours) return true;
  if (value.empty() || ours.empty()) return false;
  const fs::path resolved = resolved_catalog_path(value, codex_home ? fs::path(*codex_home) : fs::path());
  if (transaction::same_path_components(resolved, fs::path(ours)) ||
      transaction::same_path_components(resolved.lexically_normal(), fs::path(ours).lexically_normal()))
    return true;
  struct stat a {
  }, b{};
  return ::stat(resolved.c_str(), &a) == 0 && ::stat(ours.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

const std::string* kept_line(const CodexUserLines* kept, std::string_view key) {
  if (kept == nullptr) return nullptr;
  auto it = kept->find(std::string(key));
  return it == kept->end() ? nullptr : &it->second;
}

Filtered filter_managed_blocks(std::string_view text, TopLevelRule rule, const ManagedCodexEntries& entries) {
  Filtered result;
  const CodexUserLines* kept = entries.kept ? &*entries.kept : nullptr;
  // A byte-order mark is no part of the first line's text; it stays in front of the result.
  const bool bom = text.starts_with(kBom);
  if (bom) text.remove_prefix(kBom.size());
  std::string normalized = normalize_line_ends(text);
  std::vector<std::string_view> lines = split_lines(normalized);
  const std::vector<Statement> statements = statements_of(lines);

  // A `model_provider` naming a provider whose entries go is the program's, and `model` and the
  // reasoning effort are the program's only while it is in place.
  const std::vector<std::string_view> owned = owned_provider_ids(statements, lines, entries);
  auto removed_provider = [&](const std::optional<std::string>& value) {
    return value && std::find(owned.begin(), owned.end(), std::string_view(*value)) != owned.end();
  };
  auto under_removed_provider = [&](const std::vector<std::string>& path) {
    const std::optional<std::string_view> id = removed_provider_of(path);
    return id && std::find(owned.begin(), owned.end(), *id) != owned.end();
  };
  bool provider_in_place = false;
  for (const Statement& st : statements) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) break;
    if (st.pair_of("model_provider") && removed_provider(st.lexed->string_value)) provider_in_place = true;
  }

  bool skipping = false;
  bool in_table = false;
  // The current table's key path; none under a header that does not lex.
  std::optional<std::vector<std::string>> section = std::vector<std::string>();
  // While skipping: the comment lines since the last other line, which belong to a table that follows.
  std::vector<const Statement*> comments;
  // Between an opening and a closing marker line: what an older version wrote, whatever its values.
  bool marked = false;
  std::vector<std::string_view> kept_keys;  // keys already given back
  // The last statement was a pair the program added at the top level after a blank line (or the
  // start): the blank line after it came with it.
  bool added_after_gap = false;
  bool last_blank = true;
  std::string out;
  bool first_kept = true;
  auto emit = [&](const Statement& st) {
    for (std::size_t j = st.first; j < st.end; ++j) {
      if (!first_kept) out += '\n';
      out.append(lines[j]);
      first_kept = false;
    }
  };
  auto emit_line = [&](std::string_view line) {
    if (!first_kept) out += '\n';
    out.append(line);
    first_kept = false;
  };
  auto found_provider = [&] { result.program_found = result.provider_found = true; };
  auto capture = [&](const Statement& st) {
    for (std::size_t j = st.first; j < st.end; ++j) {
      if (!result.provider_sections.empty()) result.provider_sections += '\n';
      result.provider_sections.append(lines[j]);
    }
  };
  auto capture_comments = [&] {
    for (const Statement* comment : comments) capture(*comment);
    comments.clear();
  };

  for (const Statement& st : statements) {
    const std::string_view t = st.trimmed;
    bool keep = true;
    const std::string* replacement = nullptr;
    bool added = false;
    if (one_of(t, kMarkerLines)) {
      keep = false;
      found_provider();
      marked = t.starts_with("# >>>");
    } else if (st.header() && under_removed_provider(st.lexed->key)) {
      keep = false;
      found_provider();
      skipping = in_table = true;
      capture_comments();
      capture(st);
    } else if (skipping) {
      keep = header_like(t);
      if (keep) {
        skipping = false;
        section = st.header() ? std::optional(st.lexed->key) : std::nullopt;
        for (const Statement* comment : comments) emit(*comment);
        comments.clear();
      } else if (t.starts_with('#')) {
        comments.push_back(&st);
      } else {
        capture_comments();
        capture(st);
      }
    } else if (t.starts_with('[') && (in_table || header_like(t))) {
      in_table = true;
      section = st.header() ? std::optional(st.lexed->key) : std::nullopt;
    } else if (st.pair() && section) {
      std::vector<std::string> path = *section;
      path.insert(path.end(), st.lexed->key.begin(), st.lexed->key.end());
      // One of the four keys at the top level, as the constant (kept_keys outlives `path`).
      auto four = std::find(kSetKeys.begin(), kSetKeys.end(), path[0]);
      if (in_table || st.lexed->key.size() != 1) four = kSetKeys.end();
      if (under_removed_provider(path)) {
        keep = false;
        std::string& pairs = section->empty() ? result.provider_top_pairs : result.provider_table_pairs;
        if (section->empty() || *section == std::vector<std::string>{"model_providers"}) {
          if (!pairs.empty()) pairs += '\n';
          pairs.append(statement_text(st, lines));
        }
        found_provider();
      } else if (four != kSetKeys.end()) {
        const std::string_view key = *four;
        const std::optional<std::string>& value = st.lexed->string_value;
        bool ours = provider_in_place || marked;
        if (key == "model_provider") {
          ours = marked || removed_provider(value);
          if (ours) found_provider();
        } else if (key == "model_catalog_json") {
          ours = marked ||
                 (entries.catalog_path && value && names_catalog(*value, *entries.catalog_path, entries.codex_home));
          result.program_found = result.program_found || ours;
        }
        if (rule == TopLevelRule::drop) {
          // The program writes only "medium" as a reasoning effort of its own.
          keep = !ours || (key == "model_reasoning_effort" && value != kWrittenEffort);
        } else if (rule == TopLevelRule::give_back && ours) {
          const std::string* line = kept_line(kept, key);
          bool first = std::find(kept_keys.begin(), kept_keys.end(), key) == kept_keys.end();
          kept_keys.push_back(key);
          keep = line != nullptr && first;
          if (keep) replacement = line;
          added = line == nullptr;
        }
      }
    } else if (!in_table && rule == TopLevelRule::give_back && added_after_gap && t.empty()) {
      keep = false;
    }
    added_after_gap = added && (added_after_gap || last_blank);

    if (replacement != nullptr) {
      emit_line(*replacement);
      last_blank = false;
    } else if (keep) {
      emit(st);
      last_blank = t.empty();
    } else if (!added) {
      last_blank = last_blank && t.empty();
    }
  }
  capture_comments();
  result.text = core::trim(out);
  result.provider_sections = core::trim(result.provider_sections);
  result.owned = owned;
  if (bom && !result.text.empty()) result.text.insert(0, kBom);
  return result;
}

// The top-level pairs of the four keys, each as written (a value may run over several lines), read
// leniently; the first of a key counts.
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

// `text` (LF line ends) with each top-level pair whose text is exactly `from`'s line for its key
// replaced by `to`'s line for that key, when `to` has one.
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

// `text` (LF line ends) with `pairs` at the end of the first standard table `[model_providers]`
// (after its last statement other than blank and comment lines), or in a new one at the end.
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

// `text` (LF line ends) with `pairs` after its last top-level pair, or at its start.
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

// `text` without a top-level `model_provider` that names one of `ids` when that provider is not a
// table of the parsed text (also when the text does not parse), which Codex would refuse to load.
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

// The text's statements without blank lines, BOM and line-end differences, each line trimmed at its
// end: what two texts that differ only in white space between statements have alike.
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

// `entries` with the Codex home of the file at `config_path`.
ManagedCodexEntries in_home(ManagedCodexEntries entries, const fs::path& config_path) {
  if (!entries.codex_home) entries.codex_home = transaction::path_text(config_path.parent_path());
  return entries;
}

}  // namespace

fs::path resolved_catalog_path(const std::string& value, const fs::path& codex_home) {
  fs::path path(value);
  if (value == "~" || value.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') path = fs::path(home) / value.substr(value.size() == 1 ? 1 : 2);
  }
  if (path.is_relative() && !codex_home.empty()) path = codex_home / path;
  return path;
}

std::string remove_managed_blocks(std::string_view text) {
  return filter_managed_blocks(text, TopLevelRule::drop, {}).text;
}

Result<TokenHelperCommand> token_helper_command_for(const fs::path& executable, const fs::path& runtime,
                                                    const std::string& gateway_base_url) {
  TokenHelperCommand command;
  TESSALY_TRY_ASSIGN(command.command, utf8_path_text(executable));
  TESSALY_TRY_ASSIGN(std::string state, utf8_path_text(state_path(runtime)));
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
  auto effort = doc.string_value("model_reasoning_effort");
  if (!effort || !one_of(*effort, kKeptEfforts)) doc.set("model_reasoning_effort", std::string(kWrittenEffort));
  if (state.model_catalog_path) {
    doc.set("model_catalog_json", *state.model_catalog_path);
  } else {
    doc.remove({"model_catalog_json"});
  }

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
  if (state.token_mode != secrets::kTokenModeNone) {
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
  if (auto written = transaction::managed_write(config_path, rendered, {.follow_link = true}); !written) {
    return err("写入 Codex 配置失败: " + written.error());
  }
  return {};
}

CodexConfigFacts read_codex_config_facts(const fs::path& config_path) {
  CodexConfigFacts facts;
  auto text = read_text(config_path);
  if (!text || !*text) return facts;
  auto parsed = parse_toml(**text);
  if (!parsed) return facts;
  const toml::table& root = *parsed;
  facts.parsed = true;
  facts.model_provider = string_of(root.get("model_provider"));
  facts.model = string_of(root.get("model"));
  const toml::table* providers = root.get_as<toml::table>("model_providers");
  const toml::table* router =
      providers != nullptr && !providers->is_inline() ? providers->get_as<toml::table>(kProviderId) : nullptr;
  if (router != nullptr && !router->is_inline()) {
    facts.provider_table = true;
    facts.base_url = string_of(router->get("base_url"));
    facts.wire_api = string_of(router->get("wire_api"));
  }
  if (const toml::node* catalog = root.get("model_catalog_json")) {
    facts.catalog_named = true;
    facts.catalog = string_of(catalog);
  }
  facts.auth_command = string_of(root.at_path("model_providers." + std::string(kProviderId) + ".auth.command").node());
  facts.managed_base_url = string_of(root.at_path("model_providers." + std::string(kProviderId) + ".base_url").node());
  facts.provider_missing =
      facts.model_provider == kProviderId && !root.at_path("model_providers." + std::string(kProviderId)).is_table();
  return facts;
}

bool codex_config_matches(const CodexConfigFacts& f, const InstallState& state) {
  return f.parsed && f.model_provider == state.provider_id && f.model == state.model && f.provider_table &&
         f.base_url && core::same_service_address(*f.base_url, state.gateway_base_url) && f.wire_api == kWireApi;
}

bool codex_config_matches(const fs::path& config_path, const InstallState& state) {
  return codex_config_matches(read_codex_config_facts(config_path), state);
}

std::optional<std::string> managed_provider_base_url(const fs::path& config_path) {
  return read_codex_config_facts(config_path).managed_base_url;
}

namespace {

constexpr std::size_t kMaxCatalogBytes = 16u << 20;

// The catalog's bytes; the error is the system's text or a sentence of our own.
Result<std::string> read_catalog(const fs::path& path) {
  std::string out;
  if (int e = files::read_file(path, out, kMaxCatalogBytes)) {
    if (e == files::kNotRegularFile || e == EISDIR) return err("不是普通文件");
    return err(e == EFBIG ? "文件过大" : os_error_text(e));
  }
  return out;
}

// Whether `command` names a program that can be started: a path as given, a bare name on PATH.
bool runnable_command(const std::string& command) {
  if (command.empty()) return false;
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

Result<bool> managed_config_present(const fs::path& config_path, const ManagedCodexEntries& entries) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  if (!*text) return false;
  return filter_managed_blocks(**text, TopLevelRule::drop, in_home(entries, config_path)).program_found;
}

namespace {

std::optional<std::string> read_user_model_provider(const fs::path& config_path, const ManagedCodexEntries& entries) {
  auto text = read_text(config_path);
  if (!text || !*text || !parse_toml(**text)) return std::nullopt;
  auto kept = parse_toml(filter_managed_blocks(**text, TopLevelRule::drop, in_home(entries, config_path)).text);
  if (!kept) return std::nullopt;
  return string_of(kept->get("model_provider"));
}

// The last answer, for a status read every few seconds beside a file of megabytes: kept under the
// file's identity and the provider ids that decide what is the program's.
struct KeptUserProvider {
  official_app::FileIdentity identity;
  std::vector<std::string> provider_ids;
  std::optional<std::string> provider;
};
std::mutex g_user_provider_mutex;
std::optional<KeptUserProvider> g_user_provider;

}  // namespace

std::optional<std::string> user_model_provider(const fs::path& config_path, const ManagedCodexEntries& entries) {
  const timespec started = official_app::file_clock_now();
  const auto identity = official_app::file_identity(config_path);
  if (!identity) return std::nullopt;
  {
    std::lock_guard lock(g_user_provider_mutex);
    if (g_user_provider && g_user_provider->identity == *identity &&
        g_user_provider->provider_ids == entries.provider_ids)
      return g_user_provider->provider;
  }
  std::optional<std::string> provider = read_user_model_provider(config_path, entries);
  if (identity->settled_before(started) && official_app::file_identity(config_path) == identity) {
    std::lock_guard lock(g_user_provider_mutex);
    g_user_provider = KeptUserProvider{*identity, entries.provider_ids, provider};
  }
  return provider;
}

namespace {
// The user's top-level lines of the four keys in `text`; none when it holds the program's provider.
std::optional<CodexUserLines> user_lines_of(std::string_view text, const ManagedCodexEntries& entries);
}  // namespace

Result<std::optional<CodexUserLines>> user_lines_before_setup(const fs::path& config_path) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  if (!*text) return std::optional<CodexUserLines>(CodexUserLines());
  return user_lines_of(**text, {});
}

std::vector<std::string> top_level_model_keys(const fs::path& config_path) {
  std::vector<std::string> keys;
  auto text = read_text(config_path);
  if (!text || !*text) return keys;
  std::string_view body = **text;
  if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  auto doc = TomlDocument::parse(normalize_line_ends(body));
  if (!doc) return keys;
  for (const TomlStatement& st : doc->statements()) {
    if (st.type == TomlStatement::Type::table || st.type == TomlStatement::Type::array_table) break;
    if (st.type == TomlStatement::Type::key_value && st.key.size() == 1) keys.push_back(st.key.front());
  }
  std::vector<std::string> found;
  for (std::string_view key : kSetKeys)
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) found.emplace_back(key);
  return found;
}

namespace {

std::optional<CodexUserLines> user_lines_of(std::string_view text, const ManagedCodexEntries& entries) {
  CodexUserLines lines;
  if (filter_managed_blocks(text, TopLevelRule::drop, entries).provider_found) return std::nullopt;

  std::string_view body = text;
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

void add_provider_id(ManagedCodexEntries& entries, const std::string& id) {
  if (!one_of(std::string_view(id), kRemovedProviderIds)) return;
  if (std::find(entries.provider_ids.begin(), entries.provider_ids.end(), id) == entries.provider_ids.end())
    entries.provider_ids.push_back(id);
}

// What the transaction snapshots in `runtime` tell without the install state: every older provider
// id a snapshot's state names, and the user's lines of the newest snapshot that holds them -- its
// state's kept lines, or the top-level lines of its config.toml when that holds no provider of the
// program's (none when it had no config.toml).
void from_snapshots(const fs::path& runtime, ManagedCodexEntries& entries) {
  const fs::path folder = transaction::snapshots_dir(runtime);
  std::vector<std::string> names;
  if (files::list_dir(folder, names) != 0) return;
  struct Found {
    fs::path dir;
    transaction::TransactionManifest manifest;
  };
  std::vector<Found> found;
  for (const std::string& name : names) {
    auto manifest =
        transaction::read_json<transaction::TransactionManifest>(folder / name / transaction::kManifestName);
    if (manifest) found.push_back({folder / name, std::move(manifest).value()});
  }
  auto order = [](const transaction::TransactionManifest& m) {
    return std::make_tuple(m.created_order.size(), std::string_view(m.created_order), std::string_view(m.created_at));
  };
  std::stable_sort(found.begin(), found.end(),
                   [&](const Found& a, const Found& b) { return order(b.manifest) < order(a.manifest); });
  auto backup_text = [](const Found& f, const transaction::SnapshotFile& file) -> std::optional<std::string> {
    // A backup is a plain name inside its snapshot folder.
    if (!file.backup_file || file.backup_file->find('/') != std::string::npos || *file.backup_file == "..")
      return std::nullopt;
    auto text = read_text(f.dir / *file.backup_file);
    return text ? *text : std::nullopt;
  };
  for (const Found& f : found) {
    std::optional<CodexUserLines> lines;
    for (const transaction::SnapshotFile& file : f.manifest.files) {
      if (file.id == transaction::kRuntimeStateId && file.existed) {
        auto text = backup_text(f, file);
        auto state = text ? parse_state(*text) : Result<InstallState>(err("no state"));
        if (!state) continue;
        add_provider_id(entries, state->provider_id);
        if (state->codex_user_lines) lines = state->codex_user_lines;
      }
    }
    for (const transaction::SnapshotFile& file : f.manifest.files) {
      if (lines || file.id != transaction::kCodexConfigId) continue;
      if (!file.existed) {
        lines = CodexUserLines();
      } else if (auto text = backup_text(f, file)) {
        lines = user_lines_of(*text, entries);
      }
    }
    if (!entries.kept) entries.kept = std::move(lines);
  }
}

}  // namespace

Result<std::optional<std::string>> undo_codex_config_text(const std::optional<std::string>& begin,
                                                          const std::optional<std::string>& now,
                                                          const ManagedCodexEntries& entries) {
  if (!now || (begin && *begin == *now)) return begin;
  const std::string_view begin_text = begin ? std::string_view(*begin) : std::string_view();
  ManagedCodexEntries at_begin = entries;
  at_begin.kept = top_level_lines(begin_text);
  const Filtered program_at_begin = filter_managed_blocks(begin_text, TopLevelRule::drop, at_begin);
  // Each pair of the program's becomes the file's line for its key at begin, or goes.
  const Filtered undone = filter_managed_blocks(*now, TopLevelRule::give_back, at_begin);
  std::string text = undone.text;
  if (program_at_begin.provider_found) {
    // A clean of this transaction gave the user's kept lines back in place of the program's: they
    // are the program's entries of begin again.
    if (entries.kept) text = replace_top_level_lines(text, *entries.kept, *at_begin.kept);
    // The program's entries of begin come back whole: a pair the text lost since, and the sections.
    if (auto doc = TomlDocument::parse(text)) {
      bool added = false;
      for (std::string_view key : kSetKeys) {
        const std::string* line = kept_line(&*at_begin.kept, key);
        if (line == nullptr || doc->kind(key) != TomlKind::absent) continue;
        if (auto lexed = lex_toml_statement(*line); lexed && lexed->string_value) {
          doc->set(key, *lexed->string_value);
          added = true;
        }
      }
      if (added) text = core::trim(doc->render());
    }
    if (!program_at_begin.provider_sections.empty()) {
      text += (text.empty() ? "" : "\n\n") + program_at_begin.provider_sections;
    }
    // Pairs of the provider in the other forms Codex loads go back where such pairs stand.
    std::string with_pairs = text;
    if (!program_at_begin.provider_table_pairs.empty())
      with_pairs = with_provider_table_pairs(with_pairs, program_at_begin.provider_table_pairs);
    if (!program_at_begin.provider_top_pairs.empty())
      with_pairs = with_top_level_pairs(with_pairs, program_at_begin.provider_top_pairs);
    // Where they cannot, no `model_provider` names a provider that is not there.
    text = without_dangling_provider(parse_toml(with_pairs) ? with_pairs : text, program_at_begin.owned);
    text += '\n';
  } else {
    if (text.empty() && !begin) return std::optional<std::string>();
    std::string_view body = begin_text;
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    const std::optional<CodexFileShape> shape = begin ? shape_of(body) : std::nullopt;
    text = shape ? in_shape(text, *shape) : text + '\n';
  }
  // Nothing but white space between statements differs from begin: no one else wrote a setting.
  if (begin && settings_only(text) == settings_only(*begin)) return begin;
  if (parse_toml(*now) && !parse_toml(text)) {
    auto checked = parse_toml(text);
    return err("撤销本次对 Codex 配置的修改失败: 结果不是有效 TOML: " + checked.error());
  }
  return std::optional<std::string>(std::move(text));
}

namespace {

// The undo of config.toml in every transaction: the edit above, with the program's entries that the
// transaction's files and the state of its begin name.
Result<std::optional<std::string>> undo_codex_config(const std::vector<transaction::ManagedFile>& files,
                                                     const std::optional<std::string>& begin,
                                                     const std::optional<std::string>& now,
                                                     const transaction::BeginText& begin_of) {
  ManagedCodexEntries entries;
  for (const auto& file : files) {
    if (file.id == transaction::kModelCatalogId) entries.catalog_path = transaction::path_text(file.path);
    if (file.id == transaction::kCodexConfigId) entries.codex_home = transaction::path_text(file.path.parent_path());
  }
  // The user's lines the state kept at begin: what a clean of this transaction gave back.
  if (auto state_text = begin_of(transaction::kRuntimeStateId)) {
    if (auto state = parse_state(*state_text)) {
      entries.kept = state->codex_user_lines;
      add_provider_id(entries, state->provider_id);
    }
  }
  return undo_codex_config_text(begin, now, entries);
}

}  // namespace

std::vector<transaction::ManagedFile> managed_configuration_files(const core::InstallerPaths& paths) {
  return transaction::managed_configuration_files(paths, undo_codex_config);
}

ManagedCodexEntries managed_codex_entries(const fs::path& runtime) {
  ManagedCodexEntries entries;
  if (auto state = read_state(runtime)) {
    entries.catalog_path = state->model_catalog_path;
    entries.kept = state->codex_user_lines;
    add_provider_id(entries, state->provider_id);
  } else {
    from_snapshots(runtime, entries);
  }
  if (!entries.catalog_path) entries.catalog_path = transaction::path_text(runtime / transaction::kModelCatalogFile);
  return entries;
}

Result<bool> clean_codex_config(const fs::path& config_path, const ManagedCodexEntries& entries) {
  auto text = read_text(config_path);
  if (!text) return err("读取 Codex 配置失败: " + text.error());
  if (!*text) return false;

  const std::optional<CodexUserLines>& kept = entries.kept;
  std::string filtered =
      filter_managed_blocks(**text, kept ? TopLevelRule::give_back : TopLevelRule::drop, in_home(entries, config_path))
          .text;
  if (filtered == core::trim_view(**text)) return false;
  // A file the user kept without any setting (empty, or blank lines only) stays as they had it.
  const bool users_file = kept && kept->shape;
  if (!filtered.empty() || users_file) {
    filtered = users_file ? in_shape(filtered, *kept->shape) : filtered + '\n';
    if (auto written = transaction::managed_write(config_path, filtered, {.follow_link = true}); !written) {
      return err("重写 Codex 配置失败: " + written.error());
    }
    return true;
  }
  // A link at the path is the user's: it stays, the file behind it goes.
  if (int e = transaction::fsops::remove_file(config_path, /*follow_link=*/true))
    return err("删除 Codex 配置失败: " + os_error_text(e));
  // Succeeds only when the directory is empty.
  ::rmdir(config_path.parent_path().c_str());
  return true;
}

namespace {

// The text of config.toml in the oldest transaction snapshot of `runtime`, its backup holding the
// bytes of its digest; none without one, or when config.toml did not exist then.
std::optional<std::pair<std::string, fs::path>> oldest_snapshot_config(const fs::path& runtime) {
  const fs::path folder = transaction::snapshots_dir(runtime);
  std::vector<std::string> names;
  if (files::list_dir(folder, names) != 0) return std::nullopt;
  std::optional<std::pair<fs::path, transaction::TransactionManifest>> oldest;
  auto order = [](const transaction::TransactionManifest& m) {
    return std::make_tuple(m.created_order.size(), std::string_view(m.created_order), std::string_view(m.created_at));
  };
  for (const std::string& name : names) {
    auto manifest =
        transaction::read_json<transaction::TransactionManifest>(folder / name / transaction::kManifestName);
    if (manifest && (!oldest || order(*manifest) < order(oldest->second)))
      oldest.emplace(folder / name, std::move(manifest).value());
  }
  if (!oldest) return std::nullopt;
  for (const transaction::SnapshotFile& file : oldest->second.files) {
    if (file.id != transaction::kCodexConfigId || !file.existed || !file.backup_file || !file.sha256) continue;
    if (file.backup_file->find('/') != std::string::npos || *file.backup_file == "..") return std::nullopt;
    const fs::path backup = oldest->first / *file.backup_file;
    auto text = read_text(backup);
    if (!text || !*text || core::sha256_hex(**text) != *file.sha256) return std::nullopt;
    return std::pair(std::move(**text), backup);
  }
  return std::nullopt;
}

}  // namespace

TakenProviders providers_taken_earlier(const fs::path& runtime, const std::optional<std::string>& now) {
  TakenProviders taken;
  auto first = oldest_snapshot_config(runtime);
  if (!first) return taken;
  // Only a file that held nothing of the program's is from before its first change.
  if (filter_managed_blocks(first->first, TopLevelRule::drop, {}).program_found) return taken;
  auto current = parse_toml(now.value_or(""));
  if (!current) return taken;
  const toml::table* current_providers = (*current)["model_providers"].as_table();
  for (auto id : kRemovedProviderIds) {
    if (id == kProviderId) continue;
    if (current_providers != nullptr && current_providers->contains(id)) continue;
    ManagedCodexEntries as_owned;
    as_owned.provider_ids = {std::string(id)};
    const Filtered f = filter_managed_blocks(first->first, TopLevelRule::drop, as_owned);
    if (f.provider_sections.empty() && f.provider_table_pairs.empty() && f.provider_top_pairs.empty()) continue;
    taken.ids.emplace_back(id);
    auto join = [](std::string& to, const std::string& more) {
      if (!more.empty()) to += (to.empty() ? "" : "\n") + more;
    };
    join(taken.sections, f.provider_sections);
    join(taken.table_pairs, f.provider_table_pairs);
    join(taken.top_pairs, f.provider_top_pairs);
  }
  if (!taken.ids.empty()) taken.original = first->second;
  return taken;
}

Result<TakenProviders> give_back_taken_providers(const fs::path& config_path, const fs::path& runtime,
                                                 const ManagedCodexEntries& entries) {
  TakenProviders given;
  TESSALY_TRY(transaction::change_unraced(config_path, [&]() -> core::Status {
    given = {};
    auto now = read_text(config_path);
    if (!now) return err("读取 Codex 配置失败: " + now.error());
    TakenProviders taken = providers_taken_earlier(runtime, *now);
    if (taken.ids.empty()) return {};
    const std::string current = now->value_or("");
    std::string_view body = current;
    const bool bom = body.starts_with(kBom);
    if (bom) body.remove_prefix(kBom.size());
    std::string text = core::trim(normalize_line_ends(body));
    if (!taken.sections.empty()) text += (text.empty() ? "" : "\n\n") + taken.sections;
    if (!taken.table_pairs.empty()) text = with_provider_table_pairs(text, taken.table_pairs);
    if (!taken.top_pairs.empty()) text = with_top_level_pairs(text, taken.top_pairs);
    // Where they no longer fit the file, or an id of theirs is the program's now (they would count
    // as its entries), they are named and left where they are kept.
    const bool named_by_program = std::any_of(taken.ids.begin(), taken.ids.end(), [&](const std::string& id) {
      return std::find(entries.provider_ids.begin(), entries.provider_ids.end(), id) != entries.provider_ids.end();
    });
    if (named_by_program || !parse_toml(text)) {
      taken.given_back = false;
      given = std::move(taken);
      return {};
    }
    const std::optional<CodexFileShape> shape = *now ? shape_of(body) : std::nullopt;
    text = (bom ? std::string(kBom) : std::string()) + (shape ? in_shape(text, *shape) : text + '\n');
    // A file the clean removed comes back no more readable than the user's was.
    struct stat st {};
    const unsigned mode =
        !*now && ::stat(taken.original.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode) & 0666u : 0666u;
    if (auto written = transaction::managed_write(config_path, text, {.mode = mode, .follow_link = true}); !written) {
      return err("重写 Codex 配置失败: " + written.error());
    }
    taken.given_back = true;
    given = std::move(taken);
    return {};
  }));
  return given;
}

Result<bool> clean_codex_config_unraced(const fs::path& config_path, const ManagedCodexEntries& entries) {
  bool changed = false;
  TESSALY_TRY(transaction::change_unraced(config_path, [&]() -> core::Status {
    TESSALY_TRY_ASSIGN(changed, clean_codex_config(config_path, entries));
    return {};
  }));
  return changed;
}

}  // namespace tessaly::setup
