#pragma once

// What the files on Codex's config.toml in this folder share: the ids and keys the program writes, the
// statements of the text as the filter reads them, the filter itself and the line edits. Not for use outside them.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "core/result.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/install_state.hpp"
#include "setup/toml_editor.hpp"

namespace tessaly::setup {

constexpr std::array<std::string_view, 6> kRemovedProviderIds = {
    "tessaly_router", "local_lmstudio", "local_ollama", "orvane_gateway", "custom_noauth", "orvane",
};
constexpr std::string_view kWrittenEffort = "medium";
constexpr std::array<std::string_view, 4> kSetKeys = {"model", "model_provider", "model_reasoning_effort",
                                                      "model_catalog_json"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  for (auto item : set) {
    if (text == item) return true;
  }
  return false;
}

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

// codex_config_text.cpp

// The file's text; none when it does not exist. The error is the system's text.
core::Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// Why a text is not TOML as Codex reads it: toml++'s words and the place in the text (columns in
// code points).
struct TomlParseFailure {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;
};

// `text` as Codex reads it, TOML 1.1 (toml_1_1.hpp), or why it cannot be read.
std::variant<toml::table, TomlParseFailure> parse_toml_as_codex(std::string_view text);

// parse_toml_as_codex, its failure as "{why} at line {}, column {}".
core::Result<toml::table> parse_toml(std::string_view text);

// The node's text; none when it is absent or not a string.
std::optional<std::string> string_of(const toml::node* node);

std::string normalize_line_ends(std::string_view text);

// Lines at LF; a final LF starts no extra line.
std::vector<std::string_view> split_lines(std::string_view text);

// A table header as the filter sees it: "[...]", or a header followed by a comment.
bool header_like(std::string_view t);

std::vector<Statement> statements_of(const std::vector<std::string_view>& lines);

// The statement's text, all its lines.
std::string_view statement_text(const Statement& st, const std::vector<std::string_view>& lines);

// How `body` (a file's text after any byte-order mark) begins and ends: the white space the clean
// trims, and whether every line ends in CR LF. None for a file with lines ended by a lone CR, which
// the clean gives LF line ends as before.
std::optional<CodexFileShape> shape_of(std::string_view body);

// `filtered` (trimmed, LF line ends, any byte-order mark first) given the user's beginning, end and
// line ends again.
std::string in_shape(std::string_view filtered, const CodexFileShape& shape);

const std::string* kept_line(const CodexUserLines* kept, std::string_view key);

// codex_config_filter.cpp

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

Filtered filter_managed_blocks(std::string_view text, TopLevelRule rule, const ManagedCodexEntries& entries);

// `entries` with the Codex home of the file at `config_path`.
ManagedCodexEntries in_home(ManagedCodexEntries entries, const std::filesystem::path& config_path);

// codex_config_lines.cpp

// The top-level pairs of the four keys, each as written (a value may run over several lines), read
// leniently; the first of a key counts.
CodexUserLines top_level_lines(std::string_view text);

// `text` (LF line ends) with each top-level pair whose text is exactly `from`'s line for its key
// replaced by `to`'s line for that key, when `to` has one.
std::string replace_top_level_lines(std::string_view text, const CodexUserLines& from, const CodexUserLines& to);

// `text` (LF line ends) with `pairs` at the end of the first standard table `[model_providers]`
// (after its last statement other than blank and comment lines), or in a new one at the end.
std::string with_provider_table_pairs(const std::string& text, const std::string& pairs);

// `text` (LF line ends) with `pairs` after its last top-level pair, or at its start.
std::string with_top_level_pairs(const std::string& text, const std::string& pairs);

// `text` without a top-level `model_provider` that names one of `ids` when that provider is not a
// table of the parsed text (also when the text does not parse), which Codex would refuse to load.
std::string without_dangling_provider(const std::string& text, const std::vector<std::string_view>& ids);

// The line of `users` (from 1) that line `line` of `written` is kept as, unchanged, in a shortest
// line edit from the one text to the other (byte-order mark and line ends aside); none when that
// line is not one of `users`'s, or the two differ in more than a thousand lines.
std::optional<std::size_t> users_line_of(std::string_view written, std::size_t line, std::string_view users);

// The text's statements without blank lines, BOM and line-end differences, each line trimmed at its
// end: what two texts that differ only in white space between statements have alike.
std::string settings_only(std::string_view text);

// codex_user_lines.cpp

void add_provider_id(ManagedCodexEntries& entries, const std::string& id);

}  // namespace tessaly::setup
