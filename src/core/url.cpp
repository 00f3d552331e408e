/*
 * Parses absolute and relative http and https URLs into their parts and writes them back as text,
 * along the lines of the URL Standard. Input is decoded to code points and cleaned; a state
 * machine then walks it with an index that can step back, hands the host to the host parser and
 * percent-encodes the other parts as it stores them. A host ends up as a bracketed IPv6 address, a
 * dotted IPv4 address or an ASCII domain; libidn2 is needed only for names or Punycode labels with
 * non-ASCII characters. The accessors at the end join these stored forms without encoding again.
 */
#include "core/url.hpp"

#include <dlfcn.h>

#include <array>
#include <cstddef>

#include <idn2.h>

namespace tessaly::core {
namespace {

// Lies above U+10FFFF, so it can never be mistaken for a decoded character.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to code points; an ill-formed sequence becomes U+FFFD per maximal subpart.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Each code point uses up at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // Allowed range of the second byte. The special lead bytes below narrow it: E0 and F0 to
    // refuse overlong forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 upward cannot start a sequence, so each one is
      // replaced by itself.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      unsigned char cc = byte(i + k);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (k == len) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(kReplacement);
      // Only the bytes that fitted are skipped, and the one that broke the sequence is read again
      // as a possible start. E2 82 41 thus gives one U+FFFD and then "A", without losing the
      // letter.
      i += k;
    }
  }
  return out;
}

// Picks the shortest form by range, with six bits in each continuation byte: U+20AC becomes E2 82
// AC. Surrogates are not checked here; both decoders in this file keep them out of their results.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with is_ascii_hex, since whatever is no digit or
// lower-case letter is treated as "A" to "F".
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
char32_t ascii_lower_cp(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Names the part of the URL being written, as each part has its own characters that would end it
// or be misread there.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

// Counts everything above "~" as well, so DEL and all non-ASCII code points are encoded in every
// set.
bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }

// "%" is in none of the sets. Escapes already present in the input therefore pass through
// unchanged instead of turning into "%25".
bool should_encode(char32_t c, EncodeSet set) {
  if (in_c0_control_set(c)) return true;
  switch (set) {
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      // Builds on the path set and adds the characters that separate credentials, host and port.
      // The range from "[" to "^" also takes in the backslash and "]".
      return should_encode(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!should_encode(c, set)) {
    // The narrowing cast loses nothing, because every code point above 0x7E has already been sent
    // to the encoding branch.
    out.push_back(static_cast<char>(c));
    return;
  }
  // Escapes are made per UTF-8 byte, not per code point: U+00E9 becomes "%C3%A9".
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A "%" without two hex digits
// after it is copied as it stands, and the result may be ill-formed UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- hosts ----------------------------------------------------------------------------------

bool is_forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// "%" is included because hosts are tested after percent-decoding, so one found then is not the
// start of an escape.
bool is_forbidden_domain_cp(char32_t c) { return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Gives one part more than there are dots, and so at least one even for empty input; callers rely
// on that when they use back(). The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 number: decimal, 0x hexadecimal or 0-prefixed octal. Values are capped just above
// 2^32 so that overflow cannot wrap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is no number, but "0x" with nothing after it counts as 0. A lone "0" stays
  // decimal, with the same value.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = (1ULL << 40);
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      digit = c - '0';
      // Makes "08" and "09" invalid, since the leading zero has already chosen octal.
      if (digit >= radix) return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // From the cap, one more step reaches at most 2^44 + 15, which fits easily. The capped value
    // is still far above any IPv4 limit, so parse_ipv4 refuses it.
    if (value > kCap) value = kCap;
  }
  return value;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts
// as well.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("IPv4 address has too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return err("IPv4 address part is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return err("IPv4 address part out of range");
  // The last of n parts may take 5 - n bytes: below 256 with four parts, below 2^32 with one.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return err("IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Part i belongs in byte i counted from the left, so the first part is multiplied by 256^3.
    std::uint64_t factor = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
    ipv4 += numbers[i] * factor;
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string((ipv4 >> shift) & 0xFF);
  }
  return out;
}

// Takes the address without its brackets and returns the shortened text with them. "piece" is the
// next 16-bit group to fill, and "compress" the group index just after "::", or -1 while none has
// been seen.
Result<std::string> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t k) -> char32_t { return k < in.size() ? in[k] : kEof; };
  const auto bad = [] { return err("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // The "::" counts as one zero group already, so "::1" stores its 1 in group 1 until the groups
    // are moved at the end.
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      // A second "::" would leave the number of zero groups in each gap undecided.
      if (compress != -1) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // The digits were read as hex but begin an IPv4 tail, so the index returns to their start to
      // read them again as decimal.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two groups, so group 6 is the last one where it can begin.
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_ascii_digit(at(p))) return bad();
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          // -1 means no digit yet. A second digit after 0 is refused, which rules out leading
          // zeros such as "01".
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return bad();
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        // Two decimal numbers share a group, the first in the high byte: "1.2" is stored as
        // 0x0102. The group index therefore moves on only after the second and fourth number.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end has no group after it. The "::" ending of "1::" gets past this
      // test because its second colon is still unread.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the groups written after "::" to the end of the address, last one first, which leaves
  // the zeros in the gap. For "::1" piece is 2 and compress is 1, so one swap takes group 1 to
  // group 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and starting from 1 leaves a
    // single zero group written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A group before the run has already written its own colon, so one more completes "::"; at
      // the very start both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = address[static_cast<std::size_t>(i)];
    std::string hex;
    // do-while, so that a zero group still gives one digit.
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// RFC 3492 decoding, only to tell whether an "xn--" label holds valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  std::u32string out;
  // The last hyphen separates literal ASCII characters from the encoded insertions. For
  // "mnchen-3ya" the text starts as "mnchen" and "3ya" is still to be decoded.
  std::size_t basic_end = in.rfind('-');
  std::size_t pos = 0;
  if (basic_end != std::string_view::npos) {
    for (std::size_t i = 0; i < basic_end; ++i) {
      auto c = static_cast<unsigned char>(in[i]);
      if (c >= 0x80) return std::nullopt;
      out.push_back(c);
    }
    pos = basic_end + 1;
  }
  std::uint32_t n = 128, bias = 72;
  std::uint64_t i = 0;
  while (pos < in.size()) {
    std::uint64_t old_i = i, w = 1;
    // Reads one variable-length number into i, lowest digit first; a digit below the threshold t
    // ends it. "3ya" gives 29 + 24 * 35 + 0 = 869.
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      auto c = static_cast<unsigned char>(in[pos++]);
      std::uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = c - '0' + 26;
      else if (c >= 'a' && c <= 'z')
        digit = c - 'a';
      else if (c >= 'A' && c <= 'Z')
        digit = c - 'A';
      else
        return std::nullopt;
      i += digit * w;
      // The limits on i and w keep the products here well inside 64 bits, however long the label
      // is.
      if (i > 0x10FFFF * 64ULL) return std::nullopt;
      std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      w *= (kBase - t);
      if (w > 0x10FFFF * 64ULL) return std::nullopt;
    }
    // Adapts the bias to the size of the last step, so that the thresholds suit the next number.
    // The first step is damped much more strongly than later ones.
    std::uint64_t len = out.size() + 1;
    std::uint64_t delta = (i - old_i) / (old_i == 0 ? kDamp : 2);
    delta += delta / len;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    bias = static_cast<std::uint32_t>(k + (kBase - kTmin + 1) * delta / (delta + kSkew));
    // One number holds both the character and its place. With 869 and a new length of 7, 869 / 7 =
    // 124 gives 128 + 124 = U+00FC, and the remainder 1 puts it after the "m": "münchen".
    std::uint64_t next = n + i / len;
    if (next > 0x10FFFF || (next >= 0xD800 && next <= 0xDFFF)) return std::nullopt;
    n = static_cast<std::uint32_t>(next);
    i %= len;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    // Moves past the inserted character, since the next number counts on from there.
    ++i;
  }
  return out;
}

// libidn2, loaded on the first host that needs it: a program that parses only ASCII hosts (the
// token helper) maps nothing for it.
struct Idn2 {
  decltype(&idn2_to_ascii_8z) to_ascii_8z = nullptr;
  decltype(&idn2_free) free = nullptr;
  decltype(&idn2_strerror) strerror = nullptr;
};

const Idn2* idn2() {
  // The static runs the load once, even with several threads. A failed load is remembered too, so
  // later calls return null without trying again. The library is never closed, which keeps the
  // function pointers valid for the life of the program.
  static const Idn2 loaded = [] {
    Idn2 f;
    void* library = dlopen(TESSALY_IDN2_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return f;
    f.to_ascii_8z = reinterpret_cast<decltype(f.to_ascii_8z)>(dlsym(library, "idn2_to_ascii_8z"));
    f.free = reinterpret_cast<decltype(f.free)>(dlsym(library, "idn2_free"));
    f.strerror = reinterpret_cast<decltype(f.strerror)>(dlsym(library, "idn2_strerror"));
    // Either all three functions are there or none, so callers need only the one null test on the
    // returned pointer.
    if (!f.to_ascii_8z || !f.free || !f.strerror) f = Idn2{};
    return f;
  }();
  return loaded.to_ascii_8z ? &loaded : nullptr;
}

// Outside libidn2's codes (all of them are negative and above -1000).
constexpr int kIdn2Missing = -1000;

std::string idn2_error_text(int rc) {
  if (rc == kIdn2Missing) return "libidn2 (" TESSALY_IDN2_LIBRARY ") could not be loaded";
  // Any other code came from a call through the loaded library, so the pointer cannot be null
  // here.
  return idn2()->strerror(rc);
}

// Writes "ascii" only on success; on failure it keeps its earlier content. The name is passed as a
// C string and would end at a NUL, so domain_to_ascii refuses that character beforehand.
int idn2_ascii(const std::string& utf8, int flags, std::string& ascii) {
  const Idn2* library = idn2();
  if (!library) return kIdn2Missing;
  char* out = nullptr;
  int rc = library->to_ascii_8z(utf8.c_str(), &out, flags | IDN2_NFC_INPUT);
  if (rc == IDN2_OK) ascii = out;
  // The result belongs to libidn2 and must go back through its own free function, after the copy
  // has been made.
  library->free(out);
  return rc;
}

// UTS #46 ToASCII (non-transitional) through libidn2. libidn2 adds the IDNA2008 refusal of
// symbols such as U+2603 that UTS #46 accepts; its transitional mode checks UTS #46 validity
// alone, and gives the same result as long as the name holds none of the four deviation
// characters (ß, ς, ZWJ, ZWNJ).
// `symbols_only` keeps the other refusals of the non-transitional mode, its Bidi rule among them.
int uts46_ascii(const std::string& utf8, bool deviation, int flags, std::string& ascii, bool symbols_only = false) {
  int rc = idn2_ascii(utf8, flags | IDN2_NONTRANSITIONAL, ascii);
  // The second try is skipped when a deviation character is present, because the transitional mode
  // would map it to something else and produce a different host.
  if (rc != IDN2_OK && !deviation && (!symbols_only || rc == IDN2_DISALLOWED)) {
    int uts46 = idn2_ascii(utf8, flags | IDN2_TRANSITIONAL, ascii);
    // If the second try fails as well, the caller gets the code of the first, which is what
    // unicode_to_ascii looks at for hyphen refusals.
    if (uts46 == IDN2_OK) rc = uts46;
  }
  return rc;
}

bool is_hyphen_like(char32_t c) { return c == '-' || c == 0xFE63 || c == 0xFF0D; }  // all map to '-'
bool is_plus_like(char32_t c) { return c == '+' || c == 0x207A || c == 0x208A || c == 0xFE62 || c == 0xFF0B; }

// The URL Standard runs UTS #46 with CheckHyphens off; libidn2 always refuses a hyphen at the
// start or end of a label or in its third and fourth place. Such a name is converted again with
// every hyphen as '+' (the same Bidi class, joining type and Punycode treatment, and valid when
// the STD3 rules are off). Both are basic code points that Punycode keeps in order, so the k-th
// '+' of the result is the k-th hyphen or plus of the name. The transitional mode, which checks no
// Bidi rule, only stands in for the refusal of symbols here.
int uts46_ascii_without_hyphen_checks(std::u32string_view domain, bool deviation, std::string& ascii) {
  std::string utf8;
  // One entry for each "+" expected in the result, in order: true if it stood for a hyphen, false
  // if it was a plus in the name. "-a+b" becomes "+a+b" with true, false.
  std::vector<bool> was_hyphen;
  for (char32_t c : domain) {
    if (is_hyphen_like(c)) {
      utf8.push_back('+');
      was_hyphen.push_back(true);
    } else {
      if (is_plus_like(c)) was_hyphen.push_back(false);
      append_utf8(utf8, c);
    }
  }
  int rc = uts46_ascii(utf8, deviation, IDN2_NO_ALABEL_ROUNDTRIP, ascii, true);
  if (rc != IDN2_OK) return rc;
  std::size_t k = 0;
  for (char& c : ascii) {
    // Hyphens that libidn2 added itself, as in "xn--", are left alone; only "+" is turned back.
    if (c != '+') continue;
    // More or fewer "+" signs than recorded mean that they can no longer be matched to the name,
    // so it is refused rather than restored wrongly.
    if (k == was_hyphen.size()) return IDN2_DISALLOWED;
    if (was_hyphen[k++]) c = '-';
  }
  return k == was_hyphen.size() ? IDN2_OK : IDN2_DISALLOWED;
}

// U+1E9E is tested besides the four deviation characters because it is the capital form of U+00DF.
bool has_deviation(std::u32string_view domain) {
  for (char32_t c : domain)
    if (c == 0x00DF || c == 0x1E9E || c == 0x03C2 || c == 0x200C || c == 0x200D) return true;
  return false;
}

// UTS #46 ToASCII with CheckHyphens off; an IDN2_* code.
int unicode_to_ascii(std::u32string_view domain, std::string& ascii) {
  std::string utf8;
  for (char32_t c : domain) append_utf8(utf8, c);
  const bool deviation = has_deviation(domain);
  int rc = uts46_ascii(utf8, deviation, 0, ascii);
  // Only the two hyphen refusals lead to the rewritten name; any other failure stands.
  if (rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND)
    rc = uts46_ascii_without_hyphen_checks(domain, deviation, ascii);
  return rc;
}

// An "xn--" label must decode (RFC 3492) to a label that is neither plain ASCII nor itself begins
// with "xn--", and that converts again (it may hold mapped code points, not disallowed ones).
Status check_ace_labels(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.size() < 4 || label.substr(0, 4) != "xn--") continue;
    auto decoded = punycode_decode(label.substr(4));
    if (!decoded) return err("invalid Punycode label in host");
    bool all_ascii = true;
    for (char32_t c : *decoded) all_ascii = all_ascii && c < 0x80;
    if (all_ascii && !decoded->empty()) return err("invalid Punycode label in host");
    if (decoded->size() >= 4 && decoded->substr(0, 4) == U"xn--") return err("invalid Punycode label in host");
    std::string again;
    // Calls unicode_to_ascii and not domain_to_ascii, so a decoded label is not sent through this
    // check again. Only success matters; the converted text is dropped.
    if (!decoded->empty() && unicode_to_ascii(*decoded, again) != IDN2_OK) return err("invalid Punycode label in host");
  }
  return {};
}

// An ASCII host only needs lower-casing.
Result<std::string> domain_to_ascii(std::u32string_view domain) {
  std::string mapped;
  bool ascii = true;
  for (char32_t c : domain) {
    if (c >= 0x80) ascii = false;
    // Copying stops at the first non-ASCII character. The partial text does no harm, as a
    // successful conversion replaces it.
    if (ascii) mapped.push_back(static_cast<char>(ascii_lower_cp(c)));
  }
  if (!ascii) {
    // A forbidden code point stays one through the mapping, and libidn2 would read a NUL as the
    // end of the name.
    for (char32_t c : domain)
      if (c < 0x80 && is_forbidden_domain_cp(c)) return err("forbidden character in host");
    int rc = unicode_to_ascii(domain, mapped);
    if (rc != IDN2_OK) return err("invalid international host name: " + idn2_error_text(rc));
  }
  TESSALY_TRY(check_ace_labels(mapped));
  if (mapped.empty()) return err("empty host");
  return mapped;
}

struct ParsedHost {
  std::string text;
  Url::HostKind kind;
};

// The order matters: percent-decoding comes before the domain conversion, and the forbidden
// characters and the IPv4 test look at the converted text. An IPv4 address written with escapes is
// therefore still recognised, as "%31" is "1" by then.
Result<ParsedHost> parse_host(std::u32string_view input) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", so there are two brackets to strip below.
    if (input.back() != ']') return err("unterminated IPv6 address");
    TESSALY_TRY_ASSIGN(auto v6, parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{std::move(v6), Url::HostKind::ipv6};
  }
  std::string utf8;
  for (char32_t c : input) append_utf8(utf8, c);
  std::u32string domain = decode_utf8(percent_decode(utf8));
  TESSALY_TRY_ASSIGN(std::string ascii, domain_to_ascii(domain));
  for (char c : ascii)
    if (is_forbidden_domain_cp(static_cast<unsigned char>(c))) return err("forbidden character in host");
  if (ends_in_a_number(ascii)) {
    TESSALY_TRY_ASSIGN(auto v4, parse_ipv4(ascii));
    return ParsedHost{std::move(v4), Url::HostKind::ipv4};
  }
  return ParsedHost{std::move(ascii), Url::HostKind::domain};
}

// ---- the state machine ----------------------------------------------------------------------

bool is_special_scheme(std::string_view s) { return s == "http" || s == "https"; }

// A dot may be written as an escape in either case. Path encoding leaves "%" alone, so these
// spellings arrive here unchanged.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(ascii_lower_cp(static_cast<unsigned char>(c))));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Drops controls and spaces at both ends, and tabs and line breaks everywhere, even inside the
// scheme or host. Doing it once up front lets the parser and url_scheme agree on what they see.
std::u32string preprocess(std::string_view input) {
  std::u32string cps = decode_utf8(input);
  std::size_t start = 0, end = cps.size();
  while (start < end && cps[start] <= 0x20) ++start;
  while (end > start && cps[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i)
    if (cps[i] != 0x09 && cps[i] != 0x0A && cps[i] != 0x0D) out.push_back(cps[i]);
  return out;
}

// The state says how the next code point is read; the order of the names carries no meaning.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  path_start,
  path,
  query,
  fragment,
};

// Without a base only absolute URLs are accepted. The loop adds 1 to the index after every step,
// so a state that steps back by one passes the same character on to the next state. The index is
// signed because it can reach -1 on the way.
Result<Url> run_parser(std::string_view raw, const Url* base) {
  const std::u32string in = preprocess(raw);
  Url url;
  State state = State::scheme_start;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto at = [&](std::ptrdiff_t k) -> char32_t {
    return (k >= 0 && static_cast<std::size_t>(k) < in.size()) ? in[static_cast<std::size_t>(k)] : kEof;
  };
  auto remaining_starts_with = [&](std::ptrdiff_t k, char32_t c) { return at(k + 1) == c; };
  auto buffer_utf8 = [&] {
    std::string s;
    for (char32_t c : buffer) append_utf8(s, c);
    return s;
  };
  auto shorten_path = [&] {
    // Does nothing on an empty path, so surplus ".." segments stop at the root.
    if (!url.path.empty()) url.path.pop_back();
  };
  auto copy_base_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.host_kind = base->host_kind;
    url.port = base->port;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower_cp(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower_cp(c));
        } else if (c == ':') {
          // Reached for any text with a scheme-like start and a colon, so "localhost:80" fails
          // here with "localhost" as its scheme.
          std::string scheme = buffer_utf8();
          if (!is_special_scheme(scheme)) return err("unsupported URL scheme \"" + scheme + "\"");
          url.scheme = std::move(scheme);
          buffer.clear();
          // With the base's own scheme, "http:x" can still be a relative reference; with a
          // different one, an authority must follow.
          state = (base && base->scheme == url.scheme) ? State::special_relative_or_authority
                                                       : State::special_authority_slashes;
        } else {
          buffer.clear();
          state = State::no_scheme;
          // No colon followed, so the text was no scheme. The loop's increment brings the index to
          // 0 and everything is read again as a relative reference.
          p = -1;
        }
        break;

      case State::no_scheme:
        if (!base) return err("relative URL without a base");
        state = State::relative;
        --p;
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::special_authority_ignore_slashes;
          // Together with the loop's increment this skips both slashes.
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::relative_slash;
        } else {
          copy_base_authority();
          url.path = base->path;
          // The base's query survives only an empty reference or a bare fragment, and its fragment
          // is never copied. The branches below replace or drop the query in the other cases.
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            // Drops the last segment of the base, which the reference replaces: "c" against "/a/b"
            // gives "/a/c".
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (c == '/' || c == '\\') {
          state = State::special_authority_ignore_slashes;
        } else {
          // One slash keeps the host and port of the base but starts from an empty path.
          copy_base_authority();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with(p, '/'))
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // The earlier "@" turned out to be part of the credentials, so it is put back as an
          // escape: "a@b@host" has the user name "a%40b". The host starts after the last "@".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // Only the first colon separates name and password; later ones belong to the password
            // and are encoded.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, cp, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return err("URL has credentials but no host");
          // Goes back to the start of the text gathered since the last "@", or since the slashes,
          // so that the host state reads it again. The extra 1 makes up for the loop's increment.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to the IPv6 address and does not begin a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return err("URL has no host");
          TESSALY_TRY_ASSIGN(ParsedHost host, parse_host(buffer));
          url.host = std::move(host.text);
          url.host_kind = host.kind;
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          // The character that ended the host is left for path_start, which needs to see it.
          --p;
          if (buffer.empty()) return err("URL has no host");
          TESSALY_TRY_ASSIGN(ParsedHost host, parse_host(buffer));
          url.host = std::move(host.text);
          url.host_kind = host.kind;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long row of digits is refused before the sum can
              // overflow.
              if (port > 65535) return err("URL port out of range");
            }
            if (port == default_port(url.scheme))
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return err("URL port is not a number");
        }
        break;

      case State::path_start:
        state = State::path;
        if (c != '/' && c != '\\') --p;
        break;

      case State::path:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          std::string segment;
          for (char32_t cp : buffer) append_utf8(segment, cp);
          const bool slash = c == '/' || c == '\\';
          // Tested before the segment is stored, so dot segments never reach the path.
          if (is_double_dot(segment)) {
            shorten_path();
            // Without a slash after it, the dot segment was the last one; the empty segment keeps
            // the ending slash, so "/a/b/.." becomes "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            // The query or fragment must hold a value before its state is entered, because those
            // states write through the optional without testing it.
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          // Path code points are encoded as they arrive; the buffer holds their encoded form.
          std::string encoded;
          percent_encode(encoded, c, EncodeSet::path);
          for (char ch : encoded) buffer.push_back(static_cast<unsigned char>(ch));
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          // "%" is left as it is here too, while a single quote is encoded, unlike in the plain
          // query set.
          for (char32_t cp : buffer) percent_encode(*url.query, cp, EncodeSet::special_query);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::fragment:
        if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Leaves only when a state has consumed the end marker. A state that stepped back at the end
    // has moved the index below the size, so the next state still gets to see the end and finish
    // its part.
    if (c == kEof && p >= static_cast<std::ptrdiff_t>(in.size())) break;
  }
  if (url.scheme.empty() || url.host.empty()) return err("URL has no host");
  return url;
}

}  // namespace

// Everything except "https" gets 80, which suits the two schemes that the parser lets through.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The port is set only when it differs from the default, so a default port never shows up in the
// origin or the full URL.
std::string Url::host_and_port() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme); }

// Writes a slash before each segment, so an empty last segment gives the trailing slash: "a" and
// "" become "/a/".
std::string Url::pathname() const {
  std::string out;
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// A query that is present but empty gives no text here, whereas href keeps its "?". The same holds
// for hash and "#".
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::origin() const { return scheme + "://" + host_and_port(); }

std::string Url::href() const {
  std::string out = scheme + "://";
  // A password without a user name is still written, as ":password@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out.push_back('@');
  }
  out += host_and_port();
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

bool Url::is_loopback_host() const {
  switch (host_kind) {
    case HostKind::domain: return host == "localhost";
    case HostKind::ipv4: return host.rfind("127.", 0) == 0;
    case HostKind::ipv6: return host == "[::1]";
  }
  return false;
}

Result<Url> parse_url(std::string_view input) { return run_parser(input, nullptr); }
// The base is read only during the call, so it need not outlive it.
Result<Url> parse_url(std::string_view input, const Url& base) { return run_parser(input, &base); }

// Returns the scheme in lower case, even one that parse_url refuses, and nothing if no colon ends
// it. That lets a caller tell an unsupported scheme from text without one.
std::optional<std::string> url_scheme(std::string_view input) {
  const std::u32string in = preprocess(input);
  if (in.empty() || !is_ascii_alpha(in[0])) return std::nullopt;
  std::string scheme;
  for (char32_t c : in) {
    if (c == ':') return scheme;
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    scheme.push_back(static_cast<char>(ascii_lower_cp(c)));
  }
  return std::nullopt;
}

}  // namespace tessaly::core
