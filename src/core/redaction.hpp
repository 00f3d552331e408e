#pragma once

// Masking secrets, tokens and home folders in texts that reach the page, the log or a diagnostics bundle.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::core {

// Marker step: the value after each "Bearer" and white space (any run of it, a tab included),
// "token=" and "key=" (ASCII case-insensitive, also inside longer words) becomes "[redacted]". A
// value runs up to Unicode white space, one of " & ' , ; or the end. The rest of the text is kept
// byte for byte.
std::string redact_error(std::string_view text);

// Every trace of `secret` (a key that was sent) becomes "[redacted]": the key itself, its
// percent-encoded forms (either case of hex, any characters left plain), its JSON-escaped forms, its
// Base64 (standard or URL-safe, at any offset within a longer encoding), and any run of 12 or more
// of its consecutive bytes; line breaks (literal, percent-encoded or JSON-escaped) are skipped, so a
// key split over lines is found whole. A masked part takes whole characters of the text, so valid
// UTF-8 stays valid whatever the key holds.
// Memory stays within a few times the text's size. An empty secret changes nothing. For texts built
// from a service's answer, which may echo the key.
std::string redact_secret(std::string_view text, std::string_view secret);

// A start of `secret` in any of those forms, at least `min_chars` characters of it, that ends the
// text becomes "[redacted]": what a cut through an echoed key leaves behind. Meant for short texts.
std::string redact_secret_start_at_end(std::string_view text, std::string_view secret, std::size_t min_chars);

// A failure text with the secret masked as above, its kind kept; a value passes unchanged.
template <class R>
R redact_secret_in(R result, std::string_view secret) {
  if (result.ok() || secret.empty()) return result;
  return err(redact_secret(result.error(), secret), result.error_kind());
}

// redact_error, then every "Transport(Transport" becomes "连接错误(".
std::string friendly_error(std::string_view text);

// OpenAI secret keys, GitHub personal access tokens, Slack bot tokens. The boundaries are ASCII
// ones, so a token glued to CJK text ("密钥sk-…无效") is still found.
inline constexpr const char* kVendorTokenPattern =
    R"re((?i)(?<![A-Za-z0-9_])(?:sk-[A-Za-z0-9_-]{8,}|ghp_[A-Za-z0-9]{8,}|xoxb-[A-Za-z0-9-]{8,})(?![A-Za-z0-9_]))re";

// Full redaction: the user's own home folder (USERPROFILE, else HOME, read at each call), bearer
// tokens, key assignments, JSON secrets, home directories (Windows, macOS, Linux) and vendor token
// formats become placeholders; user information in an http or https address is dropped. Idempotent.
// Its cost grows with the text alone; a line a rule cannot finish on becomes "[redacted]".
std::string redact_technical_detail(std::string_view text);
// The same with the matcher's step limit set to `match_limit` (0: the engine's own). A line that a
// rule cannot finish within it becomes "[redacted]": the masking never gives a text back unmasked.
std::string redact_technical_detail_within(std::string_view text, std::uint32_t match_limit);

}  // namespace tessaly::core
