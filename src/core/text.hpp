#pragma once

// Text helpers: UTF-8 checks and prefixes, Unicode trimming, the bound of one line and ASCII case.

#include <string>
#include <string_view>

namespace tessaly::core {

bool is_valid_utf8(std::string_view text);
// Trims Unicode white space at both ends (as the standard library of the original does).
std::string trim(std::string_view text);
std::string_view trim_view(std::string_view text);
// Largest prefix of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The bound of one line of outside text kept by the program (a log line, a service's words in a
// failure text): a longer text keeps its first kMaxLineBytes bytes, cut at a character boundary,
// followed by kTruncatedMarker.
inline constexpr std::size_t kMaxLineBytes = 8192;
inline constexpr std::string_view kTruncatedMarker = "...[truncated]";

// `text` within that bound, with `finish(kept, cut)` (a masking of the part kept, say) applied before
// the marker is appended; `cut` tells whether the text was longer.
template <class Finish>
std::string bounded_line(std::string_view text, Finish&& finish) {
  const std::string_view kept = utf8_prefix(text, kMaxLineBytes);
  const bool cut = kept.size() < text.size();
  std::string out = finish(kept, cut);
  if (cut) out += kTruncatedMarker;
  return out;
}
inline std::string bounded_line(std::string_view text) {
  return bounded_line(text, [](std::string_view kept, bool) { return std::string(kept); });
}
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
std::string ascii_lower(std::string_view text);

}  // namespace tessaly::core
