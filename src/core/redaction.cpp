#include "core/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/base64.hpp"

namespace tessaly::core {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Length of the code point at `i` when it is Unicode White_Space, else 0. Bytes that do not
// start a valid sequence count as ordinary characters.
std::size_t white_space_length(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return (b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20 ? 1 : 0;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (b0 == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;  // NEL, NBSP
  if (b0 == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    unsigned b1 = at(1), b2 = at(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (b0 == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

bool ends_value(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '"':
    case '&':
    case '\'':
    case ',':
    case ';': return true;
    default: return white_space_length(s, i) > 0;
  }
}

bool ascii_iequal_at(std::string_view text, std::size_t pos, std::string_view lower_needle) {
  for (std::size_t k = 0; k < lower_needle.size(); ++k) {
    char c = text[pos + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_needle[k]) return false;
  }
  return true;
}

std::size_t find_marker(std::string_view text, std::string_view lower_marker, std::size_t from) {
  if (text.size() < lower_marker.size()) return std::string_view::npos;
  for (std::size_t i = from; i + lower_marker.size() <= text.size(); ++i)
    if (ascii_iequal_at(text, i, lower_marker)) return i;
  return std::string_view::npos;
}

struct Rule {
  const char* pattern;
  const char* replacement;
};

// Applied in this order after the bearer rule; each replaces every non-overlapping match in the
// previous output.
constexpr std::array<Rule, 8> kRules{{
    {R"re((?i)\b(access[_-]?key|api[_-]?key|token|key)=([^&\s,;"']+))re", "$1=[redacted]"},
    {R"re((?i)("(?:access[_-]?key|api[_-]?key|token|key)"\s*:\s*")[^"]+)re", "$1[redacted]"},
    // A chain of key names before the value ("key : api-key :abc") is taken with it, so no name
    // stands in for the value.
    {R"re((?i)\b(access[_-]?key|api[_-]?key|token|key)\s*:\s*(?:(?>access[_-]?key|api[_-]?key|token|key)\s*:\s*)*([^\s,;"']+))re",
     "$1: [redacted]"},
    // User information is dropped whole, so that no placeholder in front of the host reads as a user.
    // It runs to the last "@" of the authority: a user name may itself hold one (an e-mail address).
    {R"re((?i)(https?://)[^/?#\s]+@)re", "$1"},
    // Repeated separators count as one, so no home folder is left in front of a "$HOME".
    {R"re((?i)\b[A-Z]:\\Users\\[\\/]*[^\\\s/:*?"<>|]+)re", "%USERPROFILE%"},
    {R"re(/Users/+[^/\s]+)re", "$$HOME"},
    {R"re(/home/+[^/\s]+)re", "$$HOME"},
    {kVendorTokenPattern, "[redacted]"},
}};

// Where the bearer rule starts: the word Bearer and white space. What follows is scanned by hand.
constexpr const char* kBearerStart = R"re((?i)\bBearer\s+)re";

// Compiled on first use and kept for the life of the process. Invalid UTF-8 in a subject
// never matches and is otherwise kept.
pcre2_code* compile_rule(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  // The JIT handles invalid UTF-8 itself; the interpreter would re-scan the rest of the subject at
  // every match. Without JIT the interpreter still matches.
  if (code != nullptr) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

const std::array<pcre2_code*, kRules.size()>& compiled_rules() {
  static const std::array<pcre2_code*, kRules.size()> codes = [] {
    std::array<pcre2_code*, kRules.size()> out{};
    for (std::size_t i = 0; i < kRules.size(); ++i) out[i] = compile_rule(kRules[i].pattern);
    return out;
  }();
  return codes;
}

// The subject with every match replaced, or none when the engine cannot finish (a match or memory
// limit). The output buffer is left uninitialised: the engine writes every byte it reports.
std::optional<std::string> try_substitute_all(const pcre2_code* code, const char* replacement, std::string_view subject,
                                              pcre2_match_context* limits) {
  std::size_t capacity = subject.size() + subject.size() / 2 + 64;
  std::unique_ptr<PCRE2_UCHAR[]> buffer(new PCRE2_UCHAR[capacity]);
  std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  for (int attempt = 0; attempt < 3; ++attempt) {
    PCRE2_SIZE length = capacity;
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, nullptr,
                              limits, reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED, buffer.get(),
                              &length);
    if (rc == 0) return std::string(subject);
    if (rc > 0) return std::string(reinterpret_cast<const char*>(buffer.get()), length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      capacity = length + 1;
      buffer.reset(new PCRE2_UCHAR[capacity]);
    } else if ((options & PCRE2_NO_JIT) == 0) {
      // The JIT's small stack runs out on a long chain of names before a value; the interpreter
      // keeps its backtracking on the heap.
      options |= PCRE2_NO_JIT;
    } else {
      break;
    }
  }
  return std::nullopt;
}

// Every match replaced. Where the engine cannot finish on the whole text, each line is taken on its
// own, and a line it cannot finish either becomes "[redacted]": nothing is handed back unmasked.
std::string substitute_all(const pcre2_code* code, const char* replacement, std::string subject,
                           pcre2_match_context* limits) {
  if (code == nullptr) return std::string(kRedacted);
  if (auto whole = try_substitute_all(code, replacement, subject, limits)) return std::move(*whole);
  std::string out;
  out.reserve(subject.size());
  const std::string_view text(subject);
  for (std::size_t begin = 0; begin <= text.size();) {
    const std::size_t newline = text.find('\n', begin);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    auto line = end - begin < text.size()
                    ? try_substitute_all(code, replacement, text.substr(begin, end - begin), limits)
                    : std::nullopt;
    out.append(line ? *line : std::string(kRedacted));
    if (newline == std::string_view::npos) break;
    out.push_back('\n');
    begin = newline + 1;
  }
  return out;
}

bool token_character(std::string_view s, std::size_t i) {
  if (i >= s.size() || white_space_length(s, i) > 0) return false;
  return s[i] != ',' && s[i] != ';' && s[i] != '"' && s[i] != '\'';
}

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size())
    if (const std::size_t length = white_space_length(s, i)) {
      i += length;
    } else {
      break;
    }
  return i;
}

// Where the token behind "Bearer " that starts at `at` ends, or npos when there is none. Words before
// the token are taken with it: a run of "Bearer" (a pasted header value) and labels that end in a
// colon ("token: abc", "api-key :abc"), when a token follows. One pass, so the cost stays in
// proportion to the words, however many there are.
std::size_t bearer_token_end(std::string_view s, std::size_t at) {
  for (std::size_t word = at;;) {
    std::size_t end = word;
    while (token_character(s, end)) ++end;
    const std::size_t next = skip_white_space(s, end);
    if (next > end) {
      const bool label = end > 0 && (s[end - 1] == ':' || (end >= 6 && ascii_iequal_at(s, end - 6, "bearer")));
      if (label && token_character(s, next)) {
        word = next;
        continue;
      }
      if (next < s.size() && s[next] == ':') {
        const std::size_t after = skip_white_space(s, next + 1);
        if (token_character(s, after)) {
          word = after;
          continue;
        }
      }
    }
    return end > word ? end : std::string_view::npos;
  }
}

// The word Bearer, white space and the token (with the words before it) become "Bearer [redacted]".
std::string mask_bearer_tokens(std::string text) {
  static pcre2_code* const start = compile_rule(kBearerStart);
  if (start == nullptr) return std::string(kRedacted);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(start, nullptr), &pcre2_match_data_free);
  if (!match) return std::string(kRedacted);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t from = 0; from < text.size();) {
    const int rc =
        pcre2_match(start, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, match.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::string(kRedacted);  // the engine could not finish: nothing left unmasked
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
    const std::size_t end = bearer_token_end(text, range[1]);
    if (end == std::string_view::npos) {
      from = range[1];
      continue;
    }
    out.append(text, copied, range[0] - copied);
    out.append("Bearer [redacted]");
    copied = from = end;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// A character that can continue a file name, so that a home folder followed by it is another path.
bool continues_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The user's actual home folder (USERPROFILE when set, else HOME) becomes "$HOME", wherever it
// lies and whatever it holds (spaces included). A folder that is no absolute path, or the root,
// is left to the patterns.
std::string mask_home_folder(std::string text) {
  const char* value = std::getenv("USERPROFILE");
  if (value == nullptr) value = std::getenv("HOME");
  if (value == nullptr) return text;
  std::string_view home(value);
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.size() < 2 || home.front() != '/') return text;
  static constexpr std::string_view kHome = "$HOME";
  for (std::size_t at = text.find(home); at != std::string::npos;) {
    std::size_t end = at + home.size();
    if (end < text.size() && continues_name(text[end])) {
      at = text.find(home, at + 1);
      continue;
    }
    text.replace(at, home.size(), kHome);
    at = text.find(home, at + kHome.size());
  }
  return text;
}

// Masks the value behind every occurrence of the marker in `text`; a marker that ends in a space
// stands for the word and any run of white space ("Bearer\t"). A marker's letters never end a value,
// so an occurrence inside a value is masked with it and the search goes on at the value's end; only
// a spaced word that ends the value can start another ("Bearer Bearer key"). Each byte is looked at
// a bounded number of times.
std::string mask_marker_values(std::string_view text, std::string_view lower_marker) {
  const bool spaced = lower_marker.ends_with(' ');
  const std::string_view word = spaced ? lower_marker.substr(0, lower_marker.size() - 1) : lower_marker;
  std::vector<std::pair<std::size_t, std::size_t>> values;
  for (std::size_t pos = find_marker(text, word, 0); pos != std::string_view::npos;) {
    std::size_t start = pos + word.size();
    if (spaced) {
      const std::size_t after = skip_white_space(text, start);
      if (after == start) {
        pos = find_marker(text, word, pos + 1);
        continue;
      }
      start = after;
    }
    std::size_t end = start;
    while (end < text.size() && !ends_value(text, end)) ++end;
    values.emplace_back(start, end);
    pos = find_marker(text, word, spaced ? end - word.size() : end);
  }
  std::string out;
  std::size_t copied = 0;
  for (const auto& [start, end] : values) {
    out.append(text.substr(copied, start - copied));
    out.append(kRedacted);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// Secret masking. A text is read in three decodings (as it stands, percent-decoded, JSON-unescaped),
// each with its line breaks dropped; a match in a decoding is masked over the original bytes it came
// from. A decoding keeps only its bytes: where a match came from is found by decoding again.
enum class Decoding { plain, percent, json };

struct Span {
  std::size_t begin;
  std::size_t end;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `count` hex digits at `at`, or -1.
long hex_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  long value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    int digit = hex_value(text[at + k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool high_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The UTF-16 unit of a "\uXXXX" escape at `at`, or -1.
long json_unit_at(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  return hex_at(text, at + 2, 4);
}

// The length of the escape that `decoding` reads at text[at] (%4A; \n, \/, \u00e9, \ud83d\ude00), 0
// where there is none: the one place that says which escapes a decoding takes. A surrogate escape
// counts only as the high half of a pair.
std::size_t escape_length(std::string_view text, std::size_t at, Decoding decoding) {
  if (decoding == Decoding::percent) return text[at] == '%' && hex_at(text, at + 1, 2) >= 0 ? 3 : 0;
  if (decoding != Decoding::json || text[at] != '\\' || at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case 'n':
    case 'r':
    case '/':
    case '"':
    case '\\': return 2;
    case 'u': {
      const long unit = json_unit_at(text, at);
      if (unit < 0) return 0;
      if (!high_surrogate(unit) && !low_surrogate(unit)) return 6;
      return high_surrogate(unit) && low_surrogate(json_unit_at(text, at + 6)) ? 12 : 0;
    }
    default: return 0;
  }
}

// The code point of the "\u" escape (or surrogate pair) of `length` characters at `at`.
long json_code_point(std::string_view text, std::size_t at, std::size_t length) {
  const long unit = json_unit_at(text, at);
  if (length == 6) return unit;
  return 0x10000 + ((unit - 0xD800) << 10) + (json_unit_at(text, at + 6) - 0xDC00);
}

// Calls emit(byte, from, to) for every decoded byte, in order, with the part [from, to) of the text
// it came from; the bytes of a "\u" escape all come from the whole escape.
template <class Emit>
void for_each_decoded(std::string_view text, Decoding decoding, Emit&& emit) {
  auto code_point = [&](long cp, std::size_t from, std::size_t to) {  // no surrogate
    if (cp < 0x80) {
      emit(static_cast<char>(cp), from, to);
    } else if (cp < 0x800) {
      emit(static_cast<char>(0xC0 | (cp >> 6)), from, to);
      emit(static_cast<char>(0x80 | (cp & 0x3F)), from, to);
    } else if (cp < 0x10000) {
      emit(static_cast<char>(0xE0 | (cp >> 12)), from, to);
      emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), from, to);
      emit(static_cast<char>(0x80 | (cp & 0x3F)), from, to);
    } else {
      emit(static_cast<char>(0xF0 | (cp >> 18)), from, to);
      emit(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)), from, to);
      emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), from, to);
      emit(static_cast<char>(0x80 | (cp & 0x3F)), from, to);
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (const std::size_t length = escape_length(text, i, decoding)) {
      if (decoding == Decoding::percent) {
        const long byte = hex_at(text, i + 1, 2);
        if (byte != '\r' && byte != '\n')
          emit(static_cast<char>(byte), i, i + 3);  // an encoded line break gives nothing
      } else if (length >= 6) {
        code_point(json_code_point(text, i, length), i, i + length);
      } else if (text[i + 1] != 'n' && text[i + 1] != 'r') {  // an escaped line break gives nothing
        emit(text[i + 1], i, i + 2);
      }
      i += length;
      continue;
    }
    emit(c, i, i + 1);
    ++i;
  }
}

// Whether the decoding reads the text otherwise than the plain one does.
bool decodes_differently(std::string_view text, Decoding decoding) {
  const char lead = decoding == Decoding::percent ? '%' : '\\';
  for (std::size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1))
    if (escape_length(text, at, decoding) > 0) return true;
  return false;
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The span widened to whole characters of the text: a match of the key's bytes may begin or end
// inside a character that only shares bytes with one of the key's. A UTF-8 character has at most
// three continuation bytes, so nothing beyond them is taken.
Span on_character_boundaries(std::string_view text, Span span) {
  for (int k = 0; k < 3 && span.begin > 0 && span.begin < text.size() && continuation_byte(text[span.begin]); ++k)
    --span.begin;
  for (int k = 0; k < 3 && span.end < text.size() && continuation_byte(text[span.end]); ++k) ++span.end;
  return span;
}

// Adds a match found in increasing order to `spans`, as part of the last one when they overlap, so a
// run of matches keeps one span.
void add_match(std::vector<Span>& spans, Span match) {
  if (!spans.empty() && match.begin >= spans.back().begin && match.begin < spans.back().end) {
    spans.back().end = std::max(spans.back().end, match.end);
  } else {
    spans.push_back(match);
  }
}

// Sorts spans and joins those that overlap, and also those that touch when `touching` holds.
void merge_spans(std::vector<Span>& spans, bool touching) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (kept > 0 && (spans[i].begin < spans[kept - 1].end || (touching && spans[i].begin == spans[kept - 1].end))) {
      spans[kept - 1].end = std::max(spans[kept - 1].end, spans[i].end);
    } else {
      spans[kept++] = spans[i];
    }
  }
  spans.resize(kept);
}

// One decoding of the text: its bytes, held only when they differ from the text's.
class Reading {
 public:
  Reading(std::string_view text, Decoding decoding) : text_(text), decoding_(decoding) {
    identity_ = decoding == Decoding::plain && text.find_first_of("\r\n") == std::string_view::npos;
    if (identity_) return;
    owned_.reserve(text.size());
    for_each_decoded(text, decoding, [this](char byte, std::size_t, std::size_t) { owned_.push_back(byte); });
  }

  std::string_view bytes() const { return identity_ ? text_ : std::string_view(owned_); }

  // The parts of the text that sorted, disjoint spans of the decoded bytes came from.
  std::vector<Span> source_spans(const std::vector<Span>& decoded) const {
    if (identity_ || decoded.empty()) return decoded;
    std::vector<Span> out;
    out.reserve(decoded.size());
    std::size_t index = 0, next = 0, from_of_next = 0;
    for_each_decoded(text_, decoding_, [&](char, std::size_t from, std::size_t to) {
      if (next < decoded.size()) {
        if (index == decoded[next].begin) from_of_next = from;
        if (index + 1 == decoded[next].end) {
          out.push_back({from_of_next, to});
          ++next;
        }
      }
      ++index;
    });
    return out;
  }

 private:
  std::string_view text_;
  Decoding decoding_;
  bool identity_ = false;
  std::string owned_;
};

void find_all(std::string_view bytes, std::string_view needle, std::vector<Span>& spans) {
  if (needle.empty()) return;
  for (std::size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1))
    add_match(spans, {at, at + needle.size()});
}

// Runs of kMinSecretRun or more consecutive bytes of the secret, found through the set of its
// windows of that length: every window of such a run is one of them.
constexpr std::size_t kMinSecretRun = 12;

class SecretRuns {
 public:
  explicit SecretRuns(std::string_view secret) {
    if (secret.size() < kMinSecretRun) return;
    for (std::size_t i = 0; i + kMinSecretRun <= secret.size(); ++i) windows_.insert(secret.substr(i, kMinSecretRun));
    for (char c : secret) in_secret_[static_cast<unsigned char>(c)] = true;
  }
  void find_all(std::string_view bytes, std::vector<Span>& spans) const {
    if (windows_.empty()) return;
    for (std::size_t i = 0; i + kMinSecretRun <= bytes.size();) {
      // No window holds a byte that the secret lacks: none starts up to the one at the window's end.
      if (!in_secret_[static_cast<unsigned char>(bytes[i + kMinSecretRun - 1])]) {
        i += kMinSecretRun;
        continue;
      }
      if (windows_.count(bytes.substr(i, kMinSecretRun)) != 0) add_match(spans, {i, i + kMinSecretRun});
      ++i;
    }
  }

 private:
  std::unordered_set<std::string_view> windows_;
  std::array<bool, 256> in_secret_{};
};

std::string url_safe_alphabet(std::string piece) {
  for (char& c : piece) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return piece;
}

// The characters of a Base64 encoding that the secret alone decides when it starts at `offset` (0 to
// 2) bytes into it.
std::string base64_piece(std::string_view secret, std::size_t offset) {
  const std::string encoded = base64_encode(std::string(offset, '\0') + std::string(secret));
  const std::size_t first = (8 * offset + 5) / 6;             // the first character of the secret's bits alone
  const std::size_t last = 8 * (offset + secret.size()) / 6;  // past the last such character
  return last > first ? encoded.substr(first, last - first) : std::string();
}

// Base64 of the secret on its own (padded), and the characters that the secret alone decides
// when it starts at each of the three byte offsets within a longer encoding; each also in the
// URL-safe alphabet. Pieces shorter than 8 characters would mask ordinary words.
std::vector<std::string> base64_forms(std::string_view secret) {
  constexpr std::size_t kMinPiece = 8;
  std::vector<std::string> forms;
  auto keep = [&](std::string piece) {
    if (piece.size() < kMinPiece) return;
    std::string url_safe = url_safe_alphabet(piece);
    while (!url_safe.empty() && url_safe.back() == '=') url_safe.pop_back();
    forms.push_back(std::move(piece));
    if (url_safe.size() >= kMinPiece) forms.push_back(std::move(url_safe));
  };
  keep(base64_encode(secret));
  for (std::size_t offset = 0; offset < 3; ++offset) keep(base64_piece(secret, offset));
  return forms;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += !continuation_byte(c);
  return n;
}

// Each span (sorted, overlapping and touching ones joined) becomes one "[redacted]".
std::string replace_spans(std::string_view text, const std::vector<Span>& spans) {
  if (spans.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.append(text.substr(copied, span.begin - copied));
    out.append(kRedacted);
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

// Whether `s`, which runs to the end of the text, is an escape of `decoding` cut short: "%", "%6";
// "\\", "\\u00", a high surrogate's escape alone or followed by the start of the low one's.
bool unfinished_escape(std::string_view s, Decoding decoding) {
  auto hex_digits = [](std::string_view digits) {
    return std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; });
  };
  if (decoding == Decoding::percent) return s.size() <= 2 && s[0] == '%' && hex_digits(s.substr(1));
  if (s[0] != '\\' || s.size() > 11) return false;
  if (s.size() == 1) return true;
  if (s[1] != 'u') return false;
  if (s.size() < 6) return hex_digits(s.substr(2));
  if (!high_surrogate(json_unit_at(s, 0))) return false;
  if (s.size() == 6) return true;
  if (s[6] != '\\') return false;
  return s.size() == 7 || (s[7] == 'u' && hex_digits(s.substr(8)));
}

// Where an escape that the text ends in before it is complete starts in `decoding`: at a lead
// character that the decoding reads as it stands (`from_of` holds where each decoded byte came from).
std::optional<std::size_t> unfinished_escape_start(std::string_view text, Decoding decoding,
                                                   const std::vector<std::size_t>& from_of) {
  if (decoding == Decoding::plain) return std::nullopt;
  for (std::size_t back = std::min<std::size_t>(decoding == Decoding::percent ? 2 : 11, text.size()); back > 0;
       --back) {
    const std::size_t at = text.size() - back;
    if (unfinished_escape(text.substr(at), decoding) && std::binary_search(from_of.begin(), from_of.end(), at))
      return at;
  }
  return std::nullopt;
}

// The code point of the UTF-8 character at s[at], or -1.
long code_point_at(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  const std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  if (length == 0 || at + length > s.size()) return -1;
  long cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (!continuation_byte(s[at + k])) return -1;
    cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  }
  return cp;
}

// Whether `partial`, an escape cut short, can be the start of an escape of form[at] (the byte in
// the percent reading, the character in the JSON one). Hex digits match in either case.
bool begins_escape_of(std::string_view partial, std::string_view form, std::size_t at, Decoding decoding) {
  if (at >= form.size()) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex4 = [](long unit) {
    std::string out = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
    return out;
  };
  std::vector<std::string> escapes;
  if (decoding == Decoding::percent) {
    const auto byte = static_cast<unsigned char>(form[at]);
    escapes.push_back({'%', kHex[byte >> 4], kHex[byte & 0xF]});
  } else {
    const long cp = code_point_at(form, at);
    if (cp < 0) return false;
    if (cp == '"' || cp == '\\' || cp == '/') escapes.push_back({'\\', static_cast<char>(cp)});
    escapes.push_back(cp < 0x10000 ? hex4(cp)
                                   : hex4(0xD800 + ((cp - 0x10000) >> 10)) + hex4(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  }
  for (const std::string& escape : escapes) {
    if (partial.size() >= escape.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < partial.size() && same; ++k)
      same = partial[k] == escape[k] || (hex_value(partial[k]) >= 0 && hex_value(partial[k]) == hex_value(escape[k]));
    if (same) return true;
  }
  return false;
}

}  // namespace

std::string redact_error(std::string_view text) {
  std::string out(text);
  for (std::string_view marker : {std::string_view("bearer "), std::string_view("token="), std::string_view("key=")})
    out = mask_marker_values(out, marker);
  return out;
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  if (secret.empty() || text.empty()) return std::string(text);
  const std::vector<std::string> encoded = base64_forms(secret);
  const SecretRuns runs(secret);
  std::vector<Span> masked;
  for (Decoding decoding : {Decoding::plain, Decoding::percent, Decoding::json}) {
    if (decoding != Decoding::plain && !decodes_differently(text, decoding)) continue;
    const Reading reading(text, decoding);
    const std::string_view bytes = reading.bytes();
    std::vector<Span> found;
    find_all(bytes, secret, found);
    runs.find_all(bytes, found);
    for (const auto& form : encoded) find_all(bytes, form, found);
    merge_spans(found, false);  // decoded spans that only touch may lie apart in the text
    for (const Span& span : reading.source_spans(found)) masked.push_back(on_character_boundaries(text, span));
  }
  merge_spans(masked, true);
  return replace_spans(text, masked);
}

std::string redact_secret_start_at_end(std::string_view text, std::string_view secret, std::size_t min_chars) {
  if (secret.empty() || text.empty()) return std::string(text);
  // The key, its Base64 on its own and where it starts one or two bytes into a longer encoding, each
  // Base64 form also in the URL-safe alphabet.
  std::vector<std::string> forms{std::string(secret), base64_encode(secret), base64_piece(secret, 1),
                                 base64_piece(secret, 2)};
  for (std::size_t i = 1; i < 4; ++i) forms.push_back(url_safe_alphabet(forms[i]));
  std::erase_if(forms, [](const std::string& form) { return form.empty(); });
  std::optional<std::size_t> earliest;
  for (Decoding decoding : {Decoding::plain, Decoding::percent, Decoding::json}) {
    // The decoded bytes with where each came from: the text is a short cut.
    std::string decoded;
    std::vector<std::size_t> from_of;
    for_each_decoded(text, decoding, [&](char byte, std::size_t from, std::size_t) {
      decoded.push_back(byte);
      from_of.push_back(from);
    });
    // A cut inside an escape leaves its start, which may begin the key's next character: then the
    // key's start is looked for before it.
    const std::optional<std::size_t> unfinished = unfinished_escape_start(text, decoding, from_of);
    auto consider = [&](std::string_view form, std::optional<std::size_t> partial) {
      const std::size_t kept =
          partial
              ? static_cast<std::size_t>(std::lower_bound(from_of.begin(), from_of.end(), *partial) - from_of.begin())
              : decoded.size();
      const std::string_view bytes = std::string_view(decoded).substr(0, kept);
      for (std::size_t length = std::min(bytes.size(), form.size());; --length) {
        if (length == 0 && !partial) break;
        if (char_count(form.substr(0, partial ? length + 1 : length)) < min_chars) break;
        if ((!partial || begins_escape_of(text.substr(*partial), form, length, decoding)) &&
            bytes.substr(bytes.size() - length) == form.substr(0, length)) {
          const std::size_t from = length > 0 ? from_of[bytes.size() - length] : *partial;
          const std::size_t begin = on_character_boundaries(text, {from, text.size()}).begin;
          if (!earliest || begin < *earliest) earliest = begin;
          break;
        }
        if (length == 0) break;
      }
    };
    for (std::string_view form : forms) {
      consider(form, std::nullopt);
      if (unfinished) consider(form, unfinished);
    }
  }
  if (!earliest) return std::string(text);
  return std::string(text.substr(0, *earliest)) + std::string(kRedacted);
}

std::string friendly_error(std::string_view text) {
  static constexpr std::string_view kTransport = "Transport(Transport";
  static constexpr std::string_view kChinese = "连接错误(";
  std::string out = redact_error(text);
  std::size_t pos = 0;
  while ((pos = out.find(kTransport, pos)) != std::string::npos) {
    out.replace(pos, kTransport.size(), kChinese);
    pos += kChinese.size();
  }
  return out;
}

std::string redact_technical_detail_within(std::string_view text, std::uint32_t match_limit) {
  const auto& codes = compiled_rules();
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> limits(nullptr, &pcre2_match_context_free);
  if (match_limit != 0) {
    limits.reset(pcre2_match_context_create(nullptr));
    if (!limits) return std::string(kRedacted);
    pcre2_set_match_limit(limits.get(), match_limit);
  }
  std::string out = mask_bearer_tokens(mask_home_folder(std::string(text)));
  for (std::size_t i = 0; i < kRules.size(); ++i)
    out = substitute_all(codes[i], kRules[i].replacement, std::move(out), limits.get());
  return out;
}

std::string redact_technical_detail(std::string_view text) { return redact_technical_detail_within(text, 0); }

}  // namespace tessaly::core
