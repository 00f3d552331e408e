#pragma once

// The check that a text is a Semantic Versioning 2.0.0 version.

#include <cstddef>
#include <string_view>

namespace tessaly::core {

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH, optional "-" pre-release and "+" build identifiers.
constexpr bool is_semantic_version(std::string_view text) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_ident_char = [&](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  };
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start || (i - start > 1 && text[start] == '0')) return false;
  }
  // Dot-separated identifiers; in a pre-release a numeric one has no leading zero.
  auto identifiers = [&](bool pre_release) {
    for (;;) {
      std::size_t start = i;
      bool numeric = true;
      while (i < text.size() && is_ident_char(text[i])) numeric = is_digit(text[i++]) && numeric;
      if (i == start) return false;
      if (pre_release && numeric && i - start > 1 && text[start] == '0') return false;
      if (i < text.size() && text[i] == '.') {
        ++i;
        continue;
      }
      return true;
    }
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
    if (!identifiers(true)) return false;
  }
  if (i < text.size() && text[i] == '+') {
    ++i;
    if (!identifiers(false)) return false;
  }
  return i == text.size();
}

}  // namespace tessaly::core
