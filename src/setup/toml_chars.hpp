#pragma once

// The character rules and the escape decoding that the editor's lexer and the token helper's scan
// read TOML 1.1 with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly::setup::toml_chars {

// A bare key's characters, looked up: the scan passes every byte of a long file.
struct BareKeyTable {
  bool bare[256] = {};
  constexpr BareKeyTable() {
    for (int c = 0; c < 256; ++c)
      bare[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
};
inline constexpr BareKeyTable kBareKeyTable;

inline bool is_bare_key_char(char c) { return kBareKeyTable.bare[static_cast<unsigned char>(c)]; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// What a number, boolean or date-time may be spelled with.
inline bool is_scalar_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }
inline int hex_value(char h) {
  return is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
}

// True for a local date "YYYY-MM-DD", which a space and a time may follow.
inline bool is_local_date(std::string_view t) {
  return t.size() == 10 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) && t[4] == '-' &&
         is_digit(t[5]) && is_digit(t[6]) && t[7] == '-' && is_digit(t[8]) && is_digit(t[9]);
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the escape whose backslash ends just before `pos` (TOML 1.1: \e and \xHH too) into `out`
// and moves `pos` past it. On a fault, the reason, with `pos` at the faulty character.
inline const char* decode_escape(std::string_view s, std::size_t& pos, std::string& out) {
  if (pos >= s.size()) return "unterminated string";
  const char e = s[pos++];
  switch (e) {
    case 'b': out += '\b'; return nullptr;
    case 't': out += '\t'; return nullptr;
    case 'n': out += '\n'; return nullptr;
    case 'f': out += '\f'; return nullptr;
    case 'r': out += '\r'; return nullptr;
    case 'e': out += '\x1B'; return nullptr;
    case '"': out += '"'; return nullptr;
    case '\\': out += '\\'; return nullptr;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      std::uint32_t cp = 0;
      for (std::size_t i = 0; i < digits; ++i) {
        const int v = hex_value(pos < s.size() ? s[pos] : '\0');
        if (v < 0) return e == 'x' ? "invalid hexadecimal escape" : "invalid unicode escape";
        cp = cp * 16 + static_cast<std::uint32_t>(v);
        ++pos;
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "escape is not a Unicode scalar value";
      append_utf8(out, cp);
      return nullptr;
    }
    default: --pos; return "invalid escape";
  }
}

}  // namespace tessaly::setup::toml_chars
