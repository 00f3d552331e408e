/*
 * Edits config.toml as text, one statement at a time, so that comments, spacing and order outside
 * the edited statements survive, which writing out a parsed table would lose. The editing
 * functions split the text into lines, group these into statements that may span several lines,
 * and treat everything before the first header as the top level. A second part works on plain
 * lines: it traces a line number of one text to another through a line diff, and reduces a text to
 * its non-blank lines.
 */
#include "setup/codex_config_text.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "setup/toml_editor.hpp"

namespace tessaly::setup {

CodexUserLines top_level_lines(std::string_view text) {
  CodexUserLines out;
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // The lines are views into this string, so it has to outlive them and the statements.
  const std::string normalized = normalize_line_ends(text);
  const std::vector<std::string_view> lines = split_lines(normalized);
  for (const Statement& st : statements_of(lines)) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) break;
    // A dotted key such as `model.x = 1` has two parts and is not one of the set keys.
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
    // The loop goes on past the first header, since the tables still have to be copied to the
    // result.
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) top_level = false;
    std::string statement;
    for (std::size_t j = st.first; j < st.end; ++j) {
      if (j != st.first) statement += '\n';
      statement.append(lines[j]);
    }
    if (top_level && st.pair() && st.lexed->key.size() == 1) {
      const std::string* given = kept_line(&from, st.lexed->key[0]);
      const std::string* wanted = kept_line(&to, st.lexed->key[0]);
      // Only an exact match is replaced, comment and spacing included: with `model = "a"` in
      // `from`, a line `model = "a" # mine` stays as it is.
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
    // `pairs` carries no line end of its own: lines a and b with `at` 0 and pairs p give a, p, b.
    // An `at` past the last line would lose the pairs.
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
      // The pairs are relative to `model_providers`, so a subtable such as `[model_providers.x]`
      // is no place for them.
      inside = st.header() && st.lexed->type == TomlStatement::Type::table &&
               st.lexed->key == std::vector<std::string>{"model_providers"};
      // Starting at the header itself puts the pairs right below it when the table is empty.
      if (inside) at = st.end - 1;
    } else if (inside && !st.trimmed.empty() && !st.trimmed.starts_with('#')) {
      // Blank and comment lines do not move the place, so those that lead up to the next header
      // stay next to it.
      at = st.end - 1;
    }
  }
  // TOML allows a parent table after its subtables, so the new header can go at the end even when
  // `[model_providers.x]` stands above.
  if (!at) return text + (text.empty() ? "" : "\n\n") + "[model_providers]\n" + pairs;
  return with_lines_after(lines, *at, pairs);
}

std::string with_top_level_pairs(const std::string& text, const std::string& pairs) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::optional<std::size_t> at;
  for (const Statement& st : statements_of(lines)) {
    if (st.trimmed.starts_with('[') && header_like(st.trimmed)) break;
    // The end of the statement, not its start, keeps the pairs out of a multi-line value.
    if (st.pair()) at = st.end - 1;
  }
  // Without a top-level pair they go to the front, because after a header they would belong to
  // that table.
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
      // A provider table in inline form also keeps the line. A text that does not parse counts as
      // having no providers, so the line goes.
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

namespace {

// The lines of a text, its byte-order mark and line ends aside.
std::vector<std::string> lines_of(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const std::string normalized = normalize_line_ends(text);
  std::vector<std::string> out;
  // Copies, because the views point into `normalized`, which ends with this call.
  for (std::string_view line : split_lines(normalized)) out.emplace_back(line);
  return out;
}

// Of a shortest edit from `a` to `b` (Myers), the line of `b` that line `target` of `a` is kept as;
// none when it is removed, or the edit is longer than `max_edit` lines.
std::optional<std::size_t> kept_as(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                   std::size_t target, std::size_t max_edit) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  // Removing all of `a` and adding all of `b` takes n + m edits, so a search that fails was
  // stopped by `max_edit`.
  const long cap = std::min<long>(static_cast<long>(max_edit), n + m);
  const long off = cap + 1;
  std::vector<long> v(static_cast<std::size_t>(2 * cap + 3), 0);
  // trace[d] holds v[-d..d] after step d.
  std::vector<std::vector<long>> trace;
  const auto at = [&](long k) -> long& { return v[static_cast<std::size_t>(off + k)]; };
  bool done = false;
  for (long d = 0; d <= cap && !done; ++d) {
    // Diagonal k is x - y. Step d writes only diagonals of its own parity and reads their
    // neighbours, which still hold step d - 1, so one array is enough.
    for (long k = -d; k <= d; k += 2) {
      // Coming from k + 1 adds a line of `b`, coming from k - 1 removes a line of `a`; the one
      // further along wins, and a tie removes. Step 0 reads the zero at diagonal 1 and so starts
      // at x = 0.
      long x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) ++x, ++y;
      at(k) = x;
      if (x >= n && y >= m) {
        done = true;
        break;
      }
    }
    // The last row may be half updated when the end is reached; the walk back reads only the rows
    // before it.
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
  }
  if (!done) return std::nullopt;
  long x = n;
  long y = m;
  for (long d = static_cast<long>(trace.size()) - 1; d >= 0; --d) {
    const long k = x - y;
    long prev_x = 0;
    long prev_y = 0;
    if (d > 0) {
      const std::vector<long>& prev = trace[static_cast<std::size_t>(d - 1)];
      // The row of step d - 1 begins at diagonal -(d - 1), hence the shift.
      const auto before = [&](long kk) { return prev[static_cast<std::size_t>(kk + d - 1)]; };
      // This has to choose as the forward pass did, ties included, or the walk leaves the recorded
      // path.
      const long prev_k = (k == -d || (k != d && before(k - 1) < before(k + 1))) ? k + 1 : k - 1;
      prev_x = before(prev_k);
      prev_y = prev_x - prev_k;
    }
    while (x > prev_x && y > prev_y) {
      --x;
      --y;
      // Only lines on a matched run are tested, so a removed target is never met and the answer is
      // none.
      if (static_cast<std::size_t>(x) == target) return static_cast<std::size_t>(y);
    }
    x = prev_x;
    y = prev_y;
  }
  return std::nullopt;
}

}  // namespace

// Line numbers count from 1, in and out. A line in the common head or tail is answered by
// arithmetic, and only the middle goes through the diff.
std::optional<std::size_t> users_line_of(std::string_view written, std::size_t line, std::string_view users) {
  const std::vector<std::string> written_lines = lines_of(written);
  const std::vector<std::string> users_lines = lines_of(users);
  if (line == 0 || line > written_lines.size()) return std::nullopt;
  // What both begin and end with is kept as it is; the setup's changes lie between.
  std::size_t head = 0;
  while (head < written_lines.size() && head < users_lines.size() && written_lines[head] == users_lines[head]) ++head;
  if (line - 1 < head) return line;
  std::size_t tail = 0;
  while (tail < written_lines.size() - head && tail < users_lines.size() - head &&
         written_lines[written_lines.size() - 1 - tail] == users_lines[users_lines.size() - 1 - tail])
    ++tail;
  if (line - 1 >= written_lines.size() - tail) return line - written_lines.size() + users_lines.size();
  const std::vector<std::string_view> a(written_lines.begin() + static_cast<std::ptrdiff_t>(head),
                                        written_lines.end() - static_cast<std::ptrdiff_t>(tail));
  const std::vector<std::string_view> b(users_lines.begin() + static_cast<std::ptrdiff_t>(head),
                                        users_lines.end() - static_cast<std::ptrdiff_t>(tail));
  // The trace grows with the square of the edit: 1000 steps keep up to 1001 * 1001 numbers.
  constexpr std::size_t kMaxEdit = 1000;
  const auto kept = kept_as(a, b, line - 1 - head, kMaxEdit);
  if (!kept) return std::nullopt;
  return *kept + head + 1;
}

// Texts that differ only in blank lines, trailing blanks, line ends or a byte-order mark give the
// same result. Comments and indentation stay. It goes by line, so blank lines inside a multi-line
// value are dropped too.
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
