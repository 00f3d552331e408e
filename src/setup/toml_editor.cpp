#include "setup/toml_editor.hpp"

#include <algorithm>
#include <cstdio>

#include "setup/toml_chars.hpp"

namespace tessaly::setup {

using core::err;
using core::Result;
using core::Status;

namespace {

using Type = TomlStatement::Type;

using toml_chars::is_bare_key_char;
using toml_chars::is_digit;
using toml_chars::is_local_date;
using toml_chars::is_scalar_char;
bool is_header(const TomlStatement& st) { return st.type == Type::table || st.type == Type::array_table; }

bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

struct Value {
  TomlKind kind = TomlKind::absent;
  std::string text;  // decoded, for strings
};

class Lexer {
 public:
  Lexer(std::string_view s, std::size_t pos) : s_(s), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  bool eof() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  bool at(std::string_view lit) const { return pos_ <= s_.size() && s_.substr(pos_, lit.size()) == lit; }
  void advance(std::size_t n) { pos_ += n; }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }
  void skip_newline() { pos_ += peek() == '\r' ? 2 : 1; }
  void skip_to_line_end() {
    while (!eof() && !at_newline()) ++pos_;
  }
  // White space, line ends and comments, as allowed between the elements of an array.
  void skip_blank_space() {
    for (;;) {
      skip_ws();
      if (at_newline()) {
        skip_newline();
      } else if (peek() == '#') {
        skip_to_line_end();
      } else {
        return;
      }
    }
  }

  core::Error fail(std::string_view what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return err(std::string(what) + " at line " + std::to_string(line) + ", column " + std::to_string(column));
  }

  // After a statement: white space, an optional comment, then a line end or the end of the text.
  Status line_end() {
    skip_ws();
    if (peek() == '#') skip_to_line_end();
    if (eof()) return {};
    if (!at_newline()) return fail("expected the end of the line");
    skip_newline();
    return {};
  }

  Result<std::vector<std::string>> key() {
    std::vector<std::string> parts;
    for (;;) {
      skip_ws();
      TESSALY_TRY_ASSIGN(std::string part, simple_key());
      parts.push_back(std::move(part));
      skip_ws();
      if (peek() != '.') return parts;
      ++pos_;
    }
  }

  // Collects into `found` every value lexed at the full key path `path`; `at` is where the next
  // value lies.
  void watch(const std::vector<std::string>* path, std::vector<TomlFoundValue>* found) {
    want_ = path;
    found_ = found;
  }
  void set_at(std::vector<std::string> at) { at_ = std::move(at); }

  Result<Value> value() {
    TESSALY_TRY_ASSIGN(Value v, unwatched_value());
    if (want_ != nullptr && in_array_ == 0 && at_ == *want_) {
      found_->push_back(TomlFoundValue{v.kind, v.kind == TomlKind::string ? std::optional(v.text) : std::nullopt});
    }
    return v;
  }

 private:
  Result<Value> unwatched_value() {
    if (eof()) return fail("expected a value");
    char c = peek();
    if (c == '"') {
      TESSALY_TRY_ASSIGN(std::string text, at("\"\"\"") ? multiline('"') : basic());
      return Value{TomlKind::string, std::move(text)};
    }
    if (c == '\'') {
      TESSALY_TRY_ASSIGN(std::string text, at("'''") ? multiline('\'') : literal());
      return Value{TomlKind::string, std::move(text)};
    }
    if (c == '[' || c == '{') {
      // Each level is a call frame; toml++ refuses the same depth.
      if (depth_ == kMaxNesting) return fail("values nested too deeply");
      ++depth_;
      if (c == '[') ++in_array_;
      Status nested = c == '[' ? array() : inline_table();
      if (c == '[') --in_array_;
      --depth_;
      TESSALY_TRY(std::move(nested));
      return Value{c == '[' ? TomlKind::array : TomlKind::inline_table, {}};
    }
    return scalar();
  }

  Result<std::string> simple_key() {
    if (peek() == '"') return basic();
    if (peek() == '\'') return literal();
    std::size_t start = pos_;
    while (!eof() && is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) return fail("expected a key");
    return std::string(s_.substr(start, pos_ - start));
  }

  Status escape(std::string& out) {
    if (const char* fault = toml_chars::decode_escape(s_, pos_, out)) return fail(fault);
    return {};
  }

  Result<std::string> basic() {
    ++pos_;
    std::string out;
    for (;;) {
      if (eof() || peek() == '\n' || peek() == '\r') return fail("unterminated string");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      ++pos_;
      if (c == '\\') {
        TESSALY_TRY(escape(out));
      } else {
        out += c;
      }
    }
  }

  Result<std::string> literal() {
    ++pos_;
    std::size_t start = pos_;
    for (;;) {
      if (eof() || peek() == '\n' || peek() == '\r') return fail("unterminated string");
      if (peek() == '\'') break;
      ++pos_;
    }
    std::string out(s_.substr(start, pos_ - start));
    ++pos_;
    return out;
  }

  // At a run of `q` that may close a multi-line string: the closing delimiter is the last three of a
  // run of three to five, the ones before it belong to the content. Returns false when the run is
  // shorter than three.
  Result<bool> close_multiline(char q, std::string& out) {
    std::size_t run = 0;
    while (peek(run) == q) ++run;
    if (run < 3) return false;
    if (run > 5) return fail("too many quotes at the end of a multi-line string");
    out.append(run - 3, q);
    pos_ += run;
    return true;
  }

  // A multi-line string opened by three `q`; escapes apply only to basic (`"`) strings.
  Result<std::string> multiline(char q) {
    pos_ += 3;
    if (at_newline()) skip_newline();
    std::string out;
    for (;;) {
      if (eof()) return fail("unterminated multi-line string");
      char c = peek();
      if (c == q) {
        TESSALY_TRY_ASSIGN(bool closed, close_multiline(q, out));
        if (closed) return out;
        out += c;
        ++pos_;
      } else if (q == '"' && c == '\\') {
        ++pos_;
        std::size_t after = pos_;
        skip_ws();
        if (at_newline()) {
          // A line-ending backslash drops the white space and line ends that follow.
          while (at_newline() || peek() == ' ' || peek() == '\t') {
            if (at_newline())
              skip_newline();
            else
              ++pos_;
          }
          continue;
        }
        pos_ = after;
        TESSALY_TRY(escape(out));
      } else if (at_newline()) {
        out += '\n';
        skip_newline();
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  Status array() {
    ++pos_;
    for (;;) {
      skip_blank_space();
      if (peek() == ']') break;
      TESSALY_TRY(value());
      skip_blank_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      return fail("expected ',' or ']' in an array");
    }
    ++pos_;
    return {};
  }

  Status inline_table() {
    ++pos_;
    skip_blank_space();
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      // Codex takes line ends and comments for white space here, but inside a dotted key.
      skip_blank_space();
      if (peek() == '}') break;
      TESSALY_TRY_ASSIGN(std::vector<std::string> parts, key());
      skip_blank_space();
      if (peek() != '=') return fail("expected '=' in an inline table");
      ++pos_;
      skip_blank_space();
      const std::size_t outer = at_.size();
      if (want_ != nullptr) at_.insert(at_.end(), parts.begin(), parts.end());
      auto inner = value();
      at_.resize(outer);
      TESSALY_TRY(std::move(inner));
      skip_blank_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') break;
      return fail("expected ',' or '}' in an inline table");
    }
    ++pos_;
    return {};
  }

  Result<Value> scalar() {
    std::size_t start = pos_;
    while (!eof() && is_scalar_char(peek())) ++pos_;
    if (is_local_date(s_.substr(start, pos_ - start)) && peek() == ' ' && is_digit(peek(1))) {
      ++pos_;
      while (!eof() && is_scalar_char(peek())) ++pos_;
    }
    std::string_view t = s_.substr(start, pos_ - start);
    if (t == "true" || t == "false") return Value{TomlKind::boolean, {}};
    std::string_view unsigned_t = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? t.substr(1) : t;
    if (unsigned_t == "inf" || unsigned_t == "nan") return Value{TomlKind::floating, {}};
    if (unsigned_t.empty() || !is_digit(unsigned_t[0])) {
      pos_ = start;
      return fail("invalid value");
    }
    if (t.size() >= 3 && t[2] == ':' && is_digit(t[0])) return Value{TomlKind::datetime, {}};
    if (t.size() >= 10 && is_local_date(t.substr(0, 10))) return Value{TomlKind::datetime, {}};
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) return Value{TomlKind::integer, {}};
    if (t.find_first_of(".eE") != std::string_view::npos) return Value{TomlKind::floating, {}};
    return Value{TomlKind::integer, {}};
  }

  static constexpr std::size_t kMaxNesting = 256;

  std::string_view s_;
  std::size_t pos_;
  std::size_t depth_ = 0;
  const std::vector<std::string>* want_ = nullptr;
  std::vector<TomlFoundValue>* found_ = nullptr;
  std::vector<std::string> at_;
  std::size_t in_array_ = 0;
};

// The document's statements; with `want`, also every value at that full key path into `found`
// (nothing under an array of tables is at a path).
Result<std::vector<TomlStatement>> lex_statements(std::string_view s, const std::vector<std::string>* want = nullptr,
                                                  std::vector<TomlFoundValue>* found = nullptr) {
  std::vector<TomlStatement> out;
  Lexer lx(s, 0);
  lx.watch(want, found);
  std::optional<std::vector<std::string>> table = std::vector<std::string>();
  while (!lx.eof()) {
    std::size_t begin = lx.pos();
    TomlStatement st;
    lx.skip_ws();
    if (lx.eof() || lx.at_newline()) {
      if (!lx.eof()) lx.skip_newline();
      st.type = Type::blank;
    } else if (lx.peek() == '#') {
      TESSALY_TRY(lx.line_end());
      st.type = Type::comment;
    } else if (lx.peek() == '[') {
      // "[[" must be adjacent for an array of tables.
      bool array = lx.at("[[");
      lx.advance(array ? 2 : 1);
      TESSALY_TRY_ASSIGN(st.key, lx.key());
      lx.skip_ws();
      if (!lx.at(array ? "]]" : "]")) return lx.fail(array ? "expected ']]'" : "expected ']'");
      lx.advance(array ? 2 : 1);
      TESSALY_TRY(lx.line_end());
      st.type = array ? Type::array_table : Type::table;
      if (want) table = array ? std::nullopt : std::optional(st.key);
    } else {
      TESSALY_TRY_ASSIGN(st.key, lx.key());
      lx.skip_ws();
      if (lx.peek() != '=') return lx.fail("expected '=' after a key");
      lx.advance(1);
      lx.skip_ws();
      if (want) {
        // Under an array of tables a pair is at no path; a NUL key stands for that.
        std::vector<std::string> at = table ? *table : std::vector<std::string>{std::string(1, '\0')};
        at.insert(at.end(), st.key.begin(), st.key.end());
        lx.set_at(std::move(at));
      }
      st.value_begin = lx.pos() - begin;
      TESSALY_TRY_ASSIGN(Value v, lx.value());
      st.value_end = lx.pos() - begin;
      st.value_kind = v.kind;
      TESSALY_TRY(lx.line_end());
      st.type = Type::key_value;
    }
    st.text = std::string(s.substr(begin, lx.pos() - begin));
    out.push_back(std::move(st));
  }
  return out;
}

TomlKind kind_of(const TomlValue& value) {
  if (std::holds_alternative<std::string>(value)) return TomlKind::string;
  if (std::holds_alternative<std::int64_t>(value)) return TomlKind::integer;
  return TomlKind::array;
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  return toml_basic_string(key);
}

std::string render_toml_value(const TomlValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return toml_basic_string(*s);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  std::string out = "[";
  const auto& items = std::get<std::vector<std::string>>(value);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_basic_string(items[i]);
  }
  out += ']';
  return out;
}

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  TomlDocument doc;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) {
    doc.prefix_ = std::string(kBom);
    text.remove_prefix(kBom.size());
  }
  TESSALY_TRY_ASSIGN(doc.statements_, lex_statements(text));
  return doc;
}

TomlKind TomlDocument::kind(std::string_view key) const {
  bool root = true;
  for (const auto& st : statements_) {
    if (is_header(st)) {
      root = false;
      if (st.key.front() == key) {
        return st.type == Type::array_table && st.key.size() == 1 ? TomlKind::array_of_tables : TomlKind::table;
      }
    } else if (root && st.type == Type::key_value && st.key.front() == key) {
      return st.key.size() == 1 ? st.value_kind : TomlKind::table;
    }
  }
  return TomlKind::absent;
}

std::optional<std::string> TomlDocument::string_value(std::string_view key) const {
  for (const auto& st : statements_) {
    if (is_header(st)) break;
    if (st.type != Type::key_value || st.key.size() != 1 || st.key.front() != key) continue;
    if (st.value_kind != TomlKind::string) return std::nullopt;
    Lexer lx(st.text, st.value_begin);
    auto value = lx.value();
    if (!value) return std::nullopt;
    return std::move(value->text);
  }
  return std::nullopt;
}

void TomlDocument::set(std::string_view key, const TomlValue& value) {
  std::string rendered = render_toml_value(value);
  for (auto& st : statements_) {
    if (is_header(st)) break;
    if (st.type == Type::key_value && st.key.size() == 1 && st.key.front() == key) {
      // Rewritten as `key = value` after the pair's indentation; what follows the value stays.
      std::size_t indent = st.text.find_first_not_of(" \t");
      if (indent == std::string::npos || indent > st.value_begin) indent = 0;
      std::string head = st.text.substr(0, indent) + toml_key(key) + " = ";
      st.text.replace(0, st.value_end, head + rendered);
      st.value_begin = head.size();
      st.value_end = st.value_begin + rendered.size();
      st.value_kind = kind_of(value);
      return;
    }
  }
  remove({std::string(key)});

  std::size_t first_header = statements_.size();
  std::optional<std::size_t> last_pair;
  for (std::size_t i = 0; i < statements_.size(); ++i) {
    if (is_header(statements_[i])) {
      first_header = i;
      break;
    }
    if (statements_[i].type == Type::key_value) last_pair = i;
  }
  std::string line = toml_key(key) + " = " + rendered + "\n";
  if (last_pair) {
    insert_statements(*last_pair + 1, line);
    return;
  }
  // No top-level pair yet: before the first table, and before the comments that lead into it.
  std::size_t at = first_header;
  if (first_header < statements_.size()) {
    while (at > 0 && statements_[at - 1].type == Type::comment) --at;
    line += "\n";
  }
  insert_statements(at, line);
}

void TomlDocument::remove(const std::vector<std::string>& path) {
  std::vector<bool> drop(statements_.size(), false);
  const TomlStatement* section = nullptr;
  bool section_dropped = false;
  for (std::size_t i = 0; i < statements_.size(); ++i) {
    const auto& st = statements_[i];
    if (is_header(st)) {
      section = &st;
      section_dropped = starts_with_path(st.key, path);
      drop[i] = section_dropped;
      continue;
    }
    if (section_dropped) {
      drop[i] = true;
      continue;
    }
    if (st.type != Type::key_value) continue;
    if (section == nullptr) {
      drop[i] = starts_with_path(st.key, path);
    } else if (section->type == Type::table) {
      std::vector<std::string> full = section->key;
      full.insert(full.end(), st.key.begin(), st.key.end());
      drop[i] = starts_with_path(full, path);
    }
  }
  std::vector<TomlStatement> kept;
  kept.reserve(statements_.size());
  for (std::size_t i = 0; i < statements_.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(statements_[i]));
  }
  statements_ = std::move(kept);
}

void TomlDocument::append_tables(const std::vector<TomlTable>& tables) {
  if (tables.empty()) return;
  const std::size_t at = statements_.size();

  std::string text;
  if (at > 0 && statements_[at - 1].type != Type::blank) text += "\n";
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (t > 0) text += "\n";
    text += "[";
    for (std::size_t k = 0; k < tables[t].path.size(); ++k) {
      if (k > 0) text += ".";
      text += toml_key(tables[t].path[k]);
    }
    text += "]\n";
    for (const auto& [key, value] : tables[t].entries) text += toml_key(key) + " = " + render_toml_value(value) + "\n";
  }
  insert_statements(at, text);
}

void TomlDocument::insert_statements(std::size_t at, std::string_view text) {
  if (at > 0) {
    auto& before = statements_[at - 1].text;
    if (!before.empty() && before.back() != '\n') before += '\n';
  }
  // The text is ours and well-formed; lexing it gives the statements with their keys.
  auto lexed = lex_statements(text);
  if (!lexed) return;
  statements_.insert(statements_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(lexed->begin()),
                     std::make_move_iterator(lexed->end()));
}

std::string TomlDocument::render() const {
  std::string out = prefix_;
  for (const auto& st : statements_) out += st.text;
  return out;
}

Result<std::vector<TomlFoundValue>> toml_values_at(std::string_view text, const std::vector<std::string>& path) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<TomlFoundValue> found;
  TESSALY_TRY(lex_statements(text, &path, &found));
  return found;
}

std::optional<TomlStatementKey> lex_toml_statement(std::string_view text) {
  Lexer lx(text, 0);
  lx.skip_ws();
  TomlStatementKey out;
  if (lx.eof() || lx.at_newline() || lx.peek() == '#') return std::nullopt;
  if (lx.peek() == '[') {
    bool array = lx.at("[[");
    lx.advance(array ? 2 : 1);
    auto key = lx.key();
    if (!key) return std::nullopt;
    lx.skip_ws();
    if (!lx.at(array ? "]]" : "]")) return std::nullopt;
    lx.advance(array ? 2 : 1);
    out.type = array ? Type::array_table : Type::table;
    out.key = std::move(*key);
  } else {
    auto key = lx.key();
    if (!key) return std::nullopt;
    lx.skip_ws();
    if (lx.peek() != '=') return std::nullopt;
    lx.advance(1);
    lx.skip_ws();
    auto value = lx.value();
    if (!value) return std::nullopt;
    out.key = std::move(*key);
    if (value->kind == TomlKind::string) out.string_value = std::move(value->text);
  }
  if (!lx.line_end() || !lx.eof()) return std::nullopt;
  return out;
}

bool is_toml_table_header(std::string_view line) {
  auto statement = lex_toml_statement(line);
  return statement && statement->type != Type::key_value;
}

namespace {

enum class ScanState { normal, basic, literal, multiline_basic, multiline_literal };

// Scans the statement that starts on line `first`, at most up to line `limit`. Records the comments
// of the lines it passes. Returns the line on which the statement ends, or npos when it is still open
// after `limit`.
std::size_t scan_statement(const std::vector<std::string_view>& lines, std::size_t first, std::size_t limit,
                           std::vector<TomlLineScan>& out) {
  constexpr auto npos = std::string_view::npos;
  ScanState state = ScanState::normal;
  std::size_t depth = 0;
  std::string_view head = lines[first];
  std::size_t lead = head.find_first_not_of(" \t");
  bool header = lead != npos && head[lead] == '[';
  for (std::size_t j = first; j <= limit; ++j) {
    std::string_view line = lines[j];
    out[j].comment_at = npos;
    for (std::size_t k = 0; k < line.size(); ++k) {
      char c = line[k];
      switch (state) {
        case ScanState::normal:
          if (c == '#') {
            out[j].comment_at = k;
            k = line.size();
          } else if (c == '"' || c == '\'') {
            bool triple = line.substr(k, 3) == std::string(3, c);
            state = c == '"' ? (triple ? ScanState::multiline_basic : ScanState::basic)
                             : (triple ? ScanState::multiline_literal : ScanState::literal);
            if (triple) k += 2;
          } else if (!(header && j == first)) {
            if (c == '[' || c == '{') {
              ++depth;
            } else if ((c == ']' || c == '}') && depth > 0) {
              --depth;
            }
          }
          break;
        case ScanState::basic:
          if (c == '\\') {
            ++k;
          } else if (c == '"') {
            state = ScanState::normal;
          }
          break;
        case ScanState::literal:
          if (c == '\'') state = ScanState::normal;
          break;
        case ScanState::multiline_basic:
        case ScanState::multiline_literal: {
          char q = state == ScanState::multiline_basic ? '"' : '\'';
          if (q == '"' && c == '\\') {
            ++k;
          } else if (c == q) {
            std::size_t run = 0;
            while (k + run < line.size() && line[k + run] == q) ++run;
            if (run >= 3) {
              state = ScanState::normal;
              k += std::min<std::size_t>(run, 5) - 1;
            } else {
              k += run - 1;
            }
          }
          break;
        }
      }
    }
    if (state == ScanState::basic || state == ScanState::literal) state = ScanState::normal;
    if (state == ScanState::normal && depth == 0) return j;
  }
  return npos;
}

}  // namespace

std::vector<TomlLineScan> scan_toml_lines(const std::vector<std::string_view>& lines) {
  std::vector<TomlLineScan> out(lines.size());
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t end = scan_statement(lines, i, lines.size() - 1, out);
    if (end == std::string_view::npos) {
      for (std::size_t j = i + 1; j < lines.size(); ++j) out[j] = TomlLineScan{};
      scan_statement(lines, i, i, out);
      end = i;
    }
    for (std::size_t j = i + 1; j <= end; ++j) out[j].continuation = true;
    i = end + 1;
  }
  return out;
}

}  // namespace tessaly::setup
