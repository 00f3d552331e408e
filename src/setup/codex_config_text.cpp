/*
 * Turns the text of a Codex config file into what the filter and the line edits work on, and back
 * into text. Reading keeps an absent file apart from a failed read, and parsing reports failures
 * at places in the text as given. Lines and statements are views into the caller's text, so that
 * text must outlive them. `shape_of` records the white space and line ends that trimming and LF
 * conversion lose, and `in_shape` puts them back.
 */
#include "setup/codex_config_text.hpp"

#include <cerrno>
#include <tuple>

#include "core/text.hpp"
#include "setup/toml_1_1.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::setup {

namespace fs = std::filesystem;
using core::err;
using core::Result;
using files::os_error_text;

Result<std::optional<std::string>> read_text(const fs::path& path) {
  std::string text;
  if (int e = files::read_file(path, text)) {
    // An absent file is a success without a value, which callers can tell from an empty file.
    if (e == ENOENT) return std::optional<std::string>();
    return err(os_error_text(e));
  }
  if (!core::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

std::variant<toml::table, TomlParseFailure> parse_toml_as_codex(std::string_view text) {
  // One byte-order mark may open the text; toml++ would pass over a second one as well.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (text.starts_with(kBom)) return TomlParseFailure{"unexpected byte-order mark", 1, 1};
  const std::optional<TomlOneZeroForm> form = toml_1_0_form(text);
  try {
    return toml::parse(form ? std::string_view(form->text) : text);
  } catch (const toml::parse_error& e) {
    TomlParseFailure failure{std::string(e.description()), e.source().begin.line, e.source().begin.column};
    // When a rewritten form was parsed, toml++ counts in that form, so the place is mapped back to
    // `text`.
    if (form) std::tie(failure.line, failure.column) = source_place(*form, text, failure.line, failure.column);
    return failure;
  }
}

Result<toml::table> parse_toml(std::string_view text) {
  auto parsed = parse_toml_as_codex(text);
  if (auto* table = std::get_if<toml::table>(&parsed)) return std::move(*table);
  const TomlParseFailure& failure = std::get<TomlParseFailure>(parsed);
  return err(failure.description + " at line " + std::to_string(failure.line) + ", column " +
             std::to_string(failure.column));
}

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
      // Skips the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc" with no blank line added.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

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

// Does no trimming itself: a space before "[" or after "]" defeats the bracket test.
bool header_like(std::string_view t) { return (t.starts_with('[') && t.ends_with(']')) || is_toml_table_header(t); }

std::vector<Statement> statements_of(const std::vector<std::string_view>& lines) {
  const std::vector<TomlLineScan> scans = scan_toml_lines(lines);
  std::vector<Statement> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    Statement st;
    st.first = i;
    // Starting one past the first line gives each statement at least one line, so the outer loop
    // always advances.
    st.end = i + 1;
    while (st.end < lines.size() && scans[st.end].continuation) ++st.end;
    st.trimmed = core::trim_view(lines[i]);
    const std::string_view& last = lines[st.end - 1];
    // Spans from the first line's start to the last line's end, line ends between them included.
    // This needs `lines` to be views of one buffer in order, as `split_lines` returns them.
    st.lexed = lex_toml_statement(std::string_view(lines[i].data(), last.data() + last.size() - lines[i].data()));
    i = st.end;
    out.push_back(std::move(st));
  }
  return out;
}

std::string_view statement_text(const Statement& st, const std::vector<std::string_view>& lines) {
  const std::string_view& last = lines[st.end - 1];
  return std::string_view(lines[st.first].data(), last.data() + last.size() - lines[st.first].data());
}

std::optional<CodexFileShape> shape_of(std::string_view body) {
  CodexFileShape shape;
  bool lf = false;
  bool bare_lf = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && (i + 1 == body.size() || body[i + 1] != '\n')) return std::nullopt;
    if (body[i] != '\n') continue;
    lf = true;
    // A single LF without a CR before it makes `crlf` false for the whole file.
    bare_lf = bare_lf || i == 0 || body[i - 1] != '\r';
  }
  shape.crlf = lf && !bare_lf;
  const std::string_view text = core::trim_view(body);
  if (text.empty()) {
    // Text that is all white space goes to the tail alone; filling the head too would write it
    // twice.
    shape.tail = std::string(body);
  } else {
    shape.head = std::string(body.substr(0, static_cast<std::size_t>(text.data() - body.data())));
    shape.tail = std::string(body.substr(static_cast<std::size_t>(text.data() - body.data()) + text.size()));
  }
  return shape;
}

// `filtered` (trimmed, LF line ends, any byte-order mark first) given the user's beginning, end and

std::string in_shape(std::string_view filtered, const CodexFileShape& shape) {
  std::string out;
  out.reserve(filtered.size() * 2 + shape.head.size() + shape.tail.size());
  if (filtered.starts_with(kBom)) {
    out += kBom;
    // The mark has to stay in front of the head, which would otherwise land before it.
    filtered.remove_prefix(kBom.size());
  }
  out += shape.head;
  for (char c : filtered) {
    // Only `filtered` is converted, since head and tail still hold their own CRs. A CR already
    // before an LF here would be doubled.
    if (c == '\n' && shape.crlf) out += '\r';
    out += c;
  }
  out += shape.tail;
  return out;
}

const std::string* kept_line(const CodexUserLines* kept, std::string_view key) {
  if (kept == nullptr) return nullptr;
  auto it = kept->find(std::string(key));
  // Points into `*kept`, so it is valid only while that entry exists.
  return it == kept->end() ? nullptr : &it->second;
}

}  // namespace tessaly::setup
