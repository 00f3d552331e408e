#include "setup/codex_config_scan.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif
#endif

#include "setup/toml_chars.hpp"

namespace tessaly::setup {

namespace {

constexpr std::string_view kProviders = "model_providers";
constexpr std::size_t kMaxNesting = 256;

// Where a skipped key may end or a quoted part begin, looked up.
struct KeyStops {
  bool stop[256] = {};
  constexpr KeyStops() {
    for (unsigned char c : {'=', '\n', '"', '\''}) stop[c] = true;
  }
};
constexpr KeyStops kKeyStops;

using toml_chars::is_bare_key_char;
using toml_chars::is_digit;
using toml_chars::is_local_date;
using toml_chars::is_scalar_char;

// ---- lines passed over in bulk
//
// Under a table of no provider every line is skipped to its line feed unless it can reach past it
// or change the table: a line with a '[', '{' or '\\' (a value that may span lines, a header, an
// escape that may pass a line feed) or two quotes side by side (a multi-line string may begin). A
// '[' right after a line feed and before a lower-case letter other than 'm' begins a header whose
// first key is bare and is not model_providers: it only changes to another table of no provider, so
// it does not count. A line that holds none of those bytes is passed over without being lexed; the
// rest go to the lexer. The bytes are judged a block at a time, each with the bytes beside it.

constexpr std::size_t kBlock = 64;

[[maybe_unused]] bool is_lower_not_m(unsigned char c) { return c >= 'a' && c <= 'z' && c != 'm'; }

// Bit i: byte i of the 64 at `p` sends its line to the lexer. p[-1] and p[64] are read.
[[maybe_unused]] inline std::uint64_t events_scalar(const unsigned char* p) {
  std::uint64_t events = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const unsigned char c = p[i], before = p[i - 1];
    const bool quote = c == '"' || c == '\'', quote_before = before == '"' || before == '\'';
    if (c == '{' || c == '\\' || (quote && quote_before) || (c == '[' && !(before == '\n' && is_lower_not_m(p[i + 1]))))
      events |= std::uint64_t{1} << i;
  }
  return events;
}

#if defined(__SSE2__)
inline std::uint64_t events_sse2(const unsigned char* p) {
  const __m128i newline = _mm_set1_epi8('\n'), bracket = _mm_set1_epi8('['), brace = _mm_set1_epi8('{'),
                backslash = _mm_set1_epi8('\\'), dquote = _mm_set1_epi8('"'), squote = _mm_set1_epi8('\''),
                em = _mm_set1_epi8('m'), to_signed = _mm_set1_epi8(static_cast<char>(128 - 'a')),
                past_z = _mm_set1_epi8(static_cast<char>(-128 + 26));
  std::uint64_t events = 0;
#pragma GCC unroll 4
  for (std::size_t k = 0; k < kBlock; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 1));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
    // 'a'..'z' moved to -128..-103, where a signed compare finds them.
    const __m128i lower_after =
        _mm_andnot_si128(_mm_cmpeq_epi8(after, em), _mm_cmplt_epi8(_mm_add_epi8(after, to_signed), past_z));
    const __m128i table = _mm_and_si128(_mm_cmpeq_epi8(before, newline), lower_after);
    const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(v, dquote), _mm_cmpeq_epi8(v, squote));
    const __m128i quote_before = _mm_or_si128(_mm_cmpeq_epi8(before, dquote), _mm_cmpeq_epi8(before, squote));
    const __m128i e = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, brace), _mm_cmpeq_epi8(v, backslash)),
        _mm_or_si128(_mm_and_si128(quote, quote_before), _mm_andnot_si128(table, _mm_cmpeq_epi8(v, bracket))));
    events |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(e))) << k;
  }
  return events;
}

__attribute__((target("avx2"))) inline std::uint64_t events_avx2(const unsigned char* p) {
  const __m256i newline = _mm256_set1_epi8('\n'), bracket = _mm256_set1_epi8('['), brace = _mm256_set1_epi8('{'),
                backslash = _mm256_set1_epi8('\\'), dquote = _mm256_set1_epi8('"'), squote = _mm256_set1_epi8('\''),
                em = _mm256_set1_epi8('m'), to_signed = _mm256_set1_epi8(static_cast<char>(128 - 'a')),
                past_z = _mm256_set1_epi8(static_cast<char>(-128 + 26));
  std::uint64_t events = 0;
#pragma GCC unroll 2
  for (std::size_t k = 0; k < kBlock; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
    const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
    const __m256i lower_after =
        _mm256_andnot_si256(_mm256_cmpeq_epi8(after, em), _mm256_cmpgt_epi8(past_z, _mm256_add_epi8(after, to_signed)));
    const __m256i table = _mm256_and_si256(_mm256_cmpeq_epi8(before, newline), lower_after);
    const __m256i quote = _mm256_or_si256(_mm256_cmpeq_epi8(v, dquote), _mm256_cmpeq_epi8(v, squote));
    const __m256i quote_before = _mm256_or_si256(_mm256_cmpeq_epi8(before, dquote), _mm256_cmpeq_epi8(before, squote));
    const __m256i e = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, brace), _mm256_cmpeq_epi8(v, backslash)),
                                      _mm256_or_si256(_mm256_and_si256(quote, quote_before),
                                                      _mm256_andnot_si256(table, _mm256_cmpeq_epi8(v, bracket))));
    events |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(e))) << k;
  }
  return events;
}
#endif

// From a line's start under a table of no provider (not the text's first byte): the start of the
// first line from there that needs the lexer, or the end of the text.
// The last block judged that held an event: where lines dense with them are lexed one after
// another, each pass starts in it.
struct EventBlock {
  std::size_t at = SIZE_MAX;
  std::uint64_t events = 0;
};

template <std::uint64_t (*events_of)(const unsigned char*)>
inline std::size_t skip_plain_lines_with(std::string_view s, std::size_t from, EventBlock& last) {
  const auto* text = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t at = from;
  std::uint64_t events = 0;
  if (last.at <= from && from - last.at < kBlock) {
    at = last.at;
    events = last.events & (~std::uint64_t{0} << (from - last.at));
    if (events == 0) at += kBlock;
  }
  if (events == 0) {
    // Whole blocks with the byte after them, then the rest from a copy padded with zeros (in no
    // class).
    for (; at < s.size() && s.size() - at > kBlock; at += kBlock)
      if ((events = events_of(text + at)) != 0) break;
    if (events == 0 && at < s.size()) {
      unsigned char padded[1 + kBlock + 1] = {};
      padded[0] = text[at - 1];
      std::memcpy(padded + 1, text + at, s.size() - at);
      events = events_of(padded + 1) & (~std::uint64_t{0} >> (kBlock - (s.size() - at)));
    }
    if (events == 0) return s.size();
    last = EventBlock{at, events};
  }
  std::size_t line = at + static_cast<std::size_t>(__builtin_ctzll(events));
  while (line > from && s[line - 1] != '\n') --line;
  return line;
}

#if defined(__SSE2__)
__attribute__((target("avx2"), flatten)) std::size_t skip_plain_lines_avx2(std::string_view s, std::size_t from,
                                                                           EventBlock& last) {
  return skip_plain_lines_with<events_avx2>(s, from, last);
}
__attribute__((flatten)) std::size_t skip_plain_lines_sse2(std::string_view s, std::size_t from, EventBlock& last) {
  return skip_plain_lines_with<events_sse2>(s, from, last);
}
#endif

std::size_t skip_plain_lines(std::string_view s, std::size_t from, EventBlock& last) {
#if defined(__SSE2__)
#if defined(CPU_FEATURE_ACTIVE)
  // From what the C library found at start-up (the compiler's own check runs CPUID in every process).
  static const bool avx2 = CPU_FEATURE_ACTIVE(AVX2);
#else
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  return avx2 ? skip_plain_lines_avx2(s, from, last) : skip_plain_lines_sse2(s, from, last);
#else
  return skip_plain_lines_with<events_scalar>(s, from, last);
#endif
}

using Path = std::vector<std::string>;

// What a value read in full is.
enum class Kind { string, table, array, other };

// How a key/value pair is read: skipped by its extent, read with a fault noted as no value, or read
// with a fault the scan's error.
enum class Reading { skip, lenient, strict };

class Scanner {
 public:
  Scanner(std::string_view s, std::string_view managed) : s_(s), managed_(managed) {}

  core::Result<ProviderScan> run() {
    while (pos_ < s_.size()) {
      // Under a table of no provider, most lines are passed over a block at a time.
      if (table_ == Table::other && pos_ > 0 && s_[pos_ - 1] == '\n') {
        pos_ = skip_plain_lines(s_, pos_, event_block_);
        if (eof()) break;
      }
      skip_ws();
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        to_next_line();
      } else if (c == '[') {
        if (!header()) return error();
      } else if (!pair()) {
        return error();
      }
    }
    return std::move(out_);
  }

 private:
  // ---- positions and faults

  bool eof() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  bool at(std::string_view lit) const {
    if (s_.size() - pos_ < lit.size()) return false;
    for (std::size_t i = 0; i < lit.size(); ++i)
      if (s_[pos_ + i] != lit[i]) return false;
    return true;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_newline() { pos_ += peek() == '\r' ? 2 : 1; }
  // Past the next line feed, or to the end.
  void to_next_line() {
    const void* nl = pos_ < s_.size() ? std::memchr(s_.data() + pos_, '\n', s_.size() - pos_) : nullptr;
    pos_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) + 1 : s_.size();
  }
  // White space, line ends and comments, as between the elements of an array.
  void skip_blank_space() {
    for (;;) {
      skip_ws();
      if (at_newline()) {
        skip_newline();
      } else if (peek() == '#') {
        while (!eof() && !at_newline()) ++pos_;
      } else {
        return;
      }
    }
  }

  bool fail(const char* what) {
    if (why_ == nullptr) {
      why_ = what;
      why_at_ = pos_;
    }
    return false;
  }
  void forget_fault() { why_ = nullptr; }
  core::Error error() const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < why_at_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return core::err(std::string(why_) + " at line " + std::to_string(line) + ", column " +
                     std::to_string(why_at_ - line_start + 1));
  }

  bool line_end() {
    skip_ws();
    if (peek() == '#') {
      while (!eof() && !at_newline()) ++pos_;
    }
    if (eof()) return true;
    if (!at_newline()) return fail("expected the end of the line");
    skip_newline();
    return true;
  }

  // ---- statements

  bool header() {
    const std::size_t start = pos_;
    const bool array = at("[[");
    pos_ += array ? 2 : 1;
    skip_ws();
    bool ok = first_key(first_);
    if (ok && first_ != kProviders) {
      // A table of no provider: its pairs are skipped by their extent.
      table_ = Table::other;
      to_next_line();
      return true;
    }
    Path parts;
    if (ok) parts.emplace_back(first_);
    if (ok) ok = key_rest(parts);
    if (ok) {
      skip_ws();
      if (!at(array ? "]]" : "]")) {
        ok = fail(array ? "expected ']]'" : "expected ']'");
      } else {
        pos_ += array ? 2 : 1;
        ok = line_end();
      }
    }
    if (!ok) {
      if (touches_managed(parts)) return false;
      forget_fault();
      pos_ = start;
      table_ = Table::other;
      to_next_line();
      return true;
    }
    if (array) {
      table_ = Table::other;
      return true;
    }
    table_ = Table::providers;
    table_path_ = std::move(parts);
    note(table_path_, Kind::table, nullptr);
    return true;
  }

  bool pair() {
    const std::size_t start = pos_;
    if (table_ == Table::other) return skip_pair(start);
    Path path;
    bool ok = true;
    if (table_path_.empty()) {
      // At the root: only a key that begins with model_providers is read further.
      ok = first_key(first_);
      if (ok && first_ != kProviders) return skip_pair(start);
      if (ok) path.emplace_back(first_);
    } else {
      path = table_path_;
      ok = key(path, /*whole=*/false);
    }
    if (ok) ok = key_rest(path);
    if (ok) {
      skip_ws();
      if (peek() != '=') ok = fail("expected '=' after a key");
    }
    if (!ok) {
      if (touches_managed(path)) return false;
      forget_fault();
      return skip_pair(start);
    }
    ++pos_;
    skip_ws();
    const Reading reading = reading_of(path);
    if (reading == Reading::skip) return skip_value_to_line_end();
    const std::size_t value_start = pos_;
    bool read = value(path, /*at_path=*/true) && line_end();
    if (read) return true;
    if (reading == Reading::strict) return false;
    // Another provider's line that does not read: what it would set is not known.
    forget_fault();
    pos_ = value_start;
    note_unreadable(path);
    return skip_value_to_line_end();
  }

  // Whether a path (of a header or a pair, whole or as far as it read) lies at the managed provider.
  bool touches_managed(const Path& path) const {
    return path.size() >= 2 && path[0] == kProviders && path[1] == managed_;
  }

  Reading reading_of(const Path& path) const {
    if (path.size() == 1 || path[1] == managed_) return Reading::strict;
    if (path.size() == 2 || path[2] == "base_url" || path[2] == "auth") return Reading::lenient;
    return Reading::skip;
  }

  // ---- what a provider's lines set

  void note(const Path& path, Kind kind, const std::string* text) {
    if (path.size() < 3 || path[0] != kProviders) return;
    const std::string& part = path[2];
    if (part == "base_url") {
      // A key below base_url (a header, dotted keys) makes it a table: no string either.
      out_.providers[path[1]].base_urls.push_back(path.size() == 3 && kind == Kind::string ? ScannedValue(*text)
                                                                                           : std::nullopt);
    } else if (part == "auth") {
      if ((path.size() == 3 && kind != Kind::table) ||
          (path.size() >= 4 && (path[3] == "command" || path[3] == "args")))
        out_.providers[path[1]].auth_command_set = true;
    }
  }

  void note_unreadable(const Path& path) {
    if (path.size() < 3) return;
    if (path[2] == "base_url") {
      out_.providers[path[1]].base_urls.push_back(std::nullopt);
    } else if (path[2] == "auth") {
      auto& provider = out_.providers[path[1]];
      provider.auth_command_set = true;
      provider.auth_args.push_back({std::nullopt});
    }
  }

  static bool is_args_path(const Path& path) {
    return path.size() == 4 && path[0] == kProviders && path[2] == "auth" && path[3] == "args";
  }

  // ---- keys

  // The parts of a dotted key into `parts`, the first only unless `whole`.
  bool key(Path& parts, bool whole) {
    skip_ws();
    std::string part;
    if (!simple_key(part)) return false;
    parts.push_back(std::move(part));
    return whole ? key_rest(parts) : true;
  }
  bool key_rest(Path& parts) {
    for (;;) {
      skip_ws();
      if (peek() != '.') return true;
      ++pos_;
      skip_ws();
      std::string part;
      if (!simple_key(part)) return false;
      parts.push_back(std::move(part));
    }
  }
  // A key's first part, as a view of the text when bare (the usual case, and no copy).
  bool first_key(std::string_view& out) {
    if (peek() == '"' || peek() == '\'') {
      first_text_.clear();
      if (!simple_key(first_text_)) return false;
      out = first_text_;
      return true;
    }
    const std::size_t start = pos_;
    while (!eof() && is_bare_key_char(s_[pos_])) ++pos_;
    if (pos_ == start) return fail("expected a key");
    out = s_.substr(start, pos_ - start);
    return true;
  }

  bool simple_key(std::string& out) {
    if (peek() == '"') return basic(out);
    if (peek() == '\'') return literal(out);
    const std::size_t start = pos_;
    while (!eof() && is_bare_key_char(s_[pos_])) ++pos_;
    if (pos_ == start) return fail("expected a key");
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // ---- values read in full (TOML 1.1)

  bool escape(std::string& out) {
    if (const char* fault = toml_chars::decode_escape(s_, pos_, out)) return fail(fault);
    return true;
  }

  bool basic(std::string& out) {
    ++pos_;
    for (;;) {
      if (eof() || s_[pos_] == '\n' || s_[pos_] == '\r') return fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else {
        out += c;
      }
    }
  }

  bool literal(std::string& out) {
    ++pos_;
    const std::size_t start = pos_;
    while (!eof() && s_[pos_] != '\'') {
      if (s_[pos_] == '\n' || s_[pos_] == '\r') return fail("unterminated string");
      ++pos_;
    }
    if (eof()) return fail("unterminated string");
    out.assign(s_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

  // At a run of `q` that may close a multi-line string: the delimiter is the last three of a run of
  // three to five, the ones before it are content. Sets `closed` when it closes.
  bool close_multiline(char q, std::string& out, bool& closed) {
    std::size_t run = 0;
    while (peek(run) == q) ++run;
    closed = run >= 3;
    if (!closed) return true;
    if (run > 5) return fail("too many quotes at the end of a multi-line string");
    out.append(run - 3, q);
    pos_ += run;
    return true;
  }

  bool multiline(char q, std::string& out) {
    pos_ += 3;
    if (at_newline()) skip_newline();
    for (;;) {
      if (eof()) return fail("unterminated multi-line string");
      char c = s_[pos_];
      if (c == q) {
        bool closed = false;
        if (!close_multiline(q, out, closed)) return false;
        if (closed) return true;
        out += c;
        ++pos_;
      } else if (q == '"' && c == '\\') {
        ++pos_;
        const std::size_t after = pos_;
        skip_ws();
        if (at_newline()) {
          while (at_newline() || peek() == ' ' || peek() == '\t') {
            if (at_newline())
              skip_newline();
            else
              ++pos_;
          }
          continue;
        }
        pos_ = after;
        if (!escape(out)) return false;
      } else if (at_newline()) {
        out += '\n';
        skip_newline();
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  // A value at `path` when `at_path` (nothing inside an array is), with its kind and a string's text.
  bool value(Path& path, bool at_path, Kind* kind_out = nullptr, std::string* text_out = nullptr) {
    if (eof()) return fail("expected a value");
    char c = s_[pos_];
    Kind kind = Kind::other;
    std::string text;
    if (c == '"' || c == '\'') {
      const bool triple = at(c == '"' ? "\"\"\"" : "'''");
      if (!(triple ? multiline(c, text) : c == '"' ? basic(text) : literal(text))) return false;
      kind = Kind::string;
    } else if (c == '[' || c == '{') {
      if (depth_ == kMaxNesting) return fail("values nested too deeply");
      ++depth_;
      bool nested = c == '[' ? array(path, at_path && is_args_path(path)) : inline_table(path, at_path);
      --depth_;
      if (!nested) return false;
      kind = c == '[' ? Kind::array : Kind::table;
    } else if (!scalar()) {
      return false;
    }
    if (at_path) note(path, kind, &text);
    if (kind_out) *kind_out = kind;
    if (text_out) *text_out = std::move(text);
    return true;
  }

  bool array(Path& path, bool collect) {
    ++pos_;
    std::vector<ScannedValue> elements;
    for (;;) {
      skip_blank_space();
      if (peek() == ']') break;
      Kind kind = Kind::other;
      std::string text;
      if (!value(path, /*at_path=*/false, &kind, &text)) return false;
      if (collect) elements.push_back(kind == Kind::string ? ScannedValue(std::move(text)) : std::nullopt);
      skip_blank_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      return fail("expected ',' or ']' in an array");
    }
    ++pos_;
    if (collect) out_.providers[path[1]].auth_args.push_back(std::move(elements));
    return true;
  }

  // TOML 1.1: line ends and comments between the pairs, and a comma after the last.
  bool inline_table(Path& path, bool at_path) {
    ++pos_;
    for (;;) {
      skip_blank_space();
      if (peek() == '}') break;
      const std::size_t outer = path.size();
      if (!key(path, /*whole=*/true)) return false;
      skip_ws();
      if (peek() != '=') return fail("expected '=' in an inline table");
      ++pos_;
      skip_ws();
      bool inner = value(path, at_path);
      path.resize(outer);
      if (!inner) return false;
      skip_blank_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') break;
      return fail("expected ',' or '}' in an inline table");
    }
    ++pos_;
    return true;
  }

  // A number, boolean, date or time (TOML 1.1 times may lack seconds), by its characters.
  bool scalar() {
    const std::size_t start = pos_;
    while (!eof() && is_scalar_char(s_[pos_])) ++pos_;
    if (is_local_date(s_.substr(start, pos_ - start)) && peek() == ' ' && is_digit(peek(1))) {
      ++pos_;
      while (!eof() && is_scalar_char(s_[pos_])) ++pos_;
    }
    std::string_view t = s_.substr(start, pos_ - start);
    if (t == "true" || t == "false") return true;
    std::string_view unsigned_t = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? t.substr(1) : t;
    if (unsigned_t == "inf" || unsigned_t == "nan") return true;
    if (unsigned_t.empty() || !is_digit(unsigned_t[0])) {
      pos_ = start;
      return fail("invalid value");
    }
    return true;
  }

  // ---- statements skipped by their extent: whatever their form, only where they end counts

  bool skip_pair(std::size_t start) {
    pos_ = start;
    // The key, to its '=': quoted parts may hold one.
    for (;;) {
      while (pos_ < s_.size() && !kKeyStops.stop[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      if (eof() || s_[pos_] == '=' || s_[pos_] == '\n') break;
      const char q = s_[pos_++];
      while (!eof() && s_[pos_] != q && s_[pos_] != '\n') pos_ += (q == '"' && s_[pos_] == '\\') ? 2 : 1;
      if (!eof() && s_[pos_] == q) ++pos_;
    }
    if (eof() || s_[pos_] == '\n') {
      to_next_line();
      return true;
    }
    ++pos_;
    skip_ws();
    return skip_value_to_line_end();
  }

  // Past the line on which the value that starts here ends.
  bool skip_value_to_line_end() {
    char c = peek();
    if ((c == '"' || c == '\'') && at(c == '"' ? "\"\"\"" : "'''")) {
      skip_multiline(c);
    } else if (c == '[' || c == '{') {
      skip_brackets();
    }
    to_next_line();
    return true;
  }

  void skip_multiline(char q) {
    pos_ += 3;
    for (;;) {
      const void* hit = pos_ < s_.size() ? std::memchr(s_.data() + pos_, q, s_.size() - pos_) : nullptr;
      if (hit == nullptr) {
        pos_ = s_.size();
        return;
      }
      std::size_t at_q = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
      if (q == '"') {
        // A quote after an odd run of backslashes is escaped.
        std::size_t slashes = 0;
        while (at_q - slashes > pos_ && s_[at_q - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 1) {
          pos_ = at_q + 1;
          continue;
        }
      }
      std::size_t run = 0;
      while (at_q + run < s_.size() && s_[at_q + run] == q) ++run;
      pos_ = at_q + run;
      if (run >= 3) return;
    }
  }

  // Past the bracket or brace that closes the one here, over strings and comments.
  void skip_brackets() {
    std::size_t depth = 0;
    while (!eof()) {
      char c = s_[pos_];
      if (c == '"' || c == '\'') {
        if (at(c == '"' ? "\"\"\"" : "'''")) {
          skip_multiline(c);
        } else {
          ++pos_;
          while (!eof() && s_[pos_] != c && s_[pos_] != '\n') pos_ += (c == '"' && s_[pos_] == '\\') ? 2 : 1;
          if (!eof() && s_[pos_] == c) ++pos_;
        }
        continue;
      }
      if (c == '#') {
        while (!eof() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      ++pos_;
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return;
      }
    }
  }

  enum class Table { providers, other };

  std::string_view s_;
  std::string_view managed_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  Table table_ = Table::providers;  // the root: pairs at their own key
  Path table_path_;                 // empty at the root
  std::string_view first_;          // a key's first part, before it is known to matter
  std::string first_text_;
  const char* why_ = nullptr;
  std::size_t why_at_ = 0;
  EventBlock event_block_;
  ProviderScan out_;
};

}  // namespace

core::Result<ProviderScan> scan_codex_providers(std::string_view text, std::string_view managed_id) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return Scanner(text, managed_id).run();
}

}  // namespace tessaly::setup
