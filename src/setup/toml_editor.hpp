#pragma once

// A TOML document editor that works on the text itself, so that everything it does not touch keeps
// its bytes: comments, blank lines, quoting, spacing and line ends. The document is lexed as Codex
// reads TOML 1.1 (the escapes `\e` and `\xHH`, times without seconds, inline tables over several
// lines with comments and a trailing comma, as toml_1_1.hpp says) into statements: blank lines,
// comment lines, key/value pairs (a value that runs over several lines belongs to its statement)
// and table headers. Edits splice whole statements or a value's span.
//
// The lexer checks the syntax only; the semantic rules (duplicate keys, tables defined twice) are
// left to a full parser, which the callers run on the input and on every result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tessaly::setup {

enum class TomlKind {
  absent,
  string,
  integer,
  floating,
  boolean,
  datetime,
  array,
  inline_table,
  table,            // a standard table: a [header], a sub-table's header or dotted keys
  array_of_tables,  // [[header]]
};

// The values the editor writes: a basic string, an integer or an array of basic strings.
using TomlValue = std::variant<std::string, std::int64_t, std::vector<std::string>>;

// `text` as a TOML basic string, quotes included, with every character that needs it escaped.
std::string toml_basic_string(std::string_view text);
// A key as written: bare when it may be, otherwise a basic string.
std::string toml_key(std::string_view key);
std::string render_toml_value(const TomlValue& value);

// A standard table to append: its full key path and its key/value pairs in order.
struct TomlTable {
  std::vector<std::string> path;
  std::vector<std::pair<std::string, TomlValue>> entries;
};

// One lexed statement. `text` holds its lines with their line ends (the last line of the document
// may have none).
struct TomlStatement {
  enum class Type { blank, comment, key_value, table, array_table };
  Type type = Type::blank;
  std::string text;
  std::vector<std::string> key;  // decoded key path; the header's path for tables
  std::size_t value_begin = 0;   // the value's span within `text` (key_value only)
  std::size_t value_end = 0;
  TomlKind value_kind = TomlKind::absent;
};

class TomlDocument {
 public:
  TomlDocument() = default;

  // Lexes a document; the error names the line and column.
  static core::Result<TomlDocument> parse(std::string_view text);

  // What the top-level key `key` is.
  TomlKind kind(std::string_view key) const;
  // The decoded value of a top-level key when it is a string.
  std::optional<std::string> string_value(std::string_view key) const;

  // Sets a top-level key. A key/value pair already at the top level keeps its place, its
  // indentation and its same-line comment, and is rewritten in the plain form `key = value`. Any other form of the key
  // (a table, dotted keys) is removed, and the new pair goes after the last top-level pair.
  void set(std::string_view key, const TomlValue& value);

  // Removes the entry at `path` in every form: key/value pairs at the top level or in a standard
  // table whose full path begins with `path` (plain, dotted or with an inline table as value), and
  // every table or array-of-tables section whose header begins with `path`, with all of its body.
  // An entry inside an inline table further up is not reached.
  void remove(const std::vector<std::string>& path);

  // Appends standard tables, one after the other, at the end of the document, so that no
  // comment or table of the user's falls between them and the next table's header.
  void append_tables(const std::vector<TomlTable>& tables);

  std::string render() const;

  const std::vector<TomlStatement>& statements() const { return statements_; }

 private:
  void insert_statements(std::size_t at, std::string_view text);

  std::string prefix_;  // a byte-order mark
  std::vector<TomlStatement> statements_;
};

// Whether `line` is a table or array-of-tables header, optionally followed by a comment.
bool is_toml_table_header(std::string_view line);

// A value found at a key path: its kind, and the decoded text of a string.
struct TomlFoundValue {
  TomlKind kind = TomlKind::absent;
  std::optional<std::string> string_value;
};
// Every value at the full key path `path` of a document, in each form a TOML reader puts there: a
// pair under a table header, dotted keys, or a key of an inline table at any depth. Nothing inside
// an array or under an array of tables is at a path. The error is the lexer's, as `parse` gives it.
core::Result<std::vector<TomlFoundValue>> toml_values_at(std::string_view text, const std::vector<std::string>& path);

// One statement of a text that need not be valid TOML as a whole, read by the same lexer: a table or
// array-of-tables header, or a key/value pair, with its decoded key path and, for a pair whose value
// is a string, the decoded string. `text` is the statement's lines (a value may run over several),
// joined with LF. None for a blank line, a comment or a statement that does not lex.
struct TomlStatementKey {
  TomlStatement::Type type = TomlStatement::Type::key_value;
  std::vector<std::string> key;
  std::optional<std::string> string_value;
};
std::optional<TomlStatementKey> lex_toml_statement(std::string_view text);

// A lenient line-by-line view of text that need not be valid TOML, for filters that work on lines.
struct TomlLineScan {
  // The line continues the statement of an earlier line (it lies inside a multi-line string or a
  // value's brackets).
  bool continuation = false;
  // Offset of the comment's '#' on this line, if any.
  std::size_t comment_at = std::string_view::npos;
};
// `lines` are the text's lines without their line feeds. A multi-line string or bracketed value
// that never closes is taken to end on its own first line.
std::vector<TomlLineScan> scan_toml_lines(const std::vector<std::string_view>& lines);

}  // namespace tessaly::setup
