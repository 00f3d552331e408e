/*
 * Checks, trims, cuts and case-folds UTF-8 text held as bytes. Validation is the base: the decoder
 * relies on it, and trimming relies on the decoder to recognise Unicode white space. Case handling
 * touches ASCII letters only. Functions that return a view point into the caller's text, which
 * must outlive the result.
 */
#include "core/text.hpp"

#include <cstdint>

namespace tessaly::core {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up fails here.
      cp = c & 0x07;
    } else
      return false;
    // Must come before the loop, which reads up to s[i + len - 1]; a sequence cut off by the end
    // of the text is invalid.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects well-shaped but forbidden sequences: overlong forms (C0 80 gives 0), surrogates (ED
    // A0 80 gives 0xD800) and values past the last code point (F4 90 80 80 gives 0x110000).
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {
// Decodes one code point at `i`; returns its length. An ill-formed sequence decodes as U+FFFD
// of length 1, so it never counts as white space.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
    cp = 0xFFFD;
    return 1;
  }
  // The lead byte gives its payload bits, each later byte six more: E3 80 80 goes 0x3, 0xC0,
  // 0x3000, the ideographic space.
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
}  // namespace

std::string_view trim_view(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::uint32_t cp;
    std::size_t len = decode(s, start, cp);
    if (!is_unicode_space(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Steps back from the last byte over continuation bytes to the lead byte: for a final E3 80
    // 80, two steps back to E3.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::uint32_t cp;
    decode(s, b, cp);
    if (!is_unicode_space(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: C3 A9 with max_bytes 1 gives an empty view.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // Bytes outside A to Z must match exactly, so accented letters differ by case. An empty prefix
  // matches any text.
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tessaly::core
