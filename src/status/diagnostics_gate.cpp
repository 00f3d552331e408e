#include "status/diagnostics_gate.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/utf8_lossy.hpp"

namespace tessaly::status {
namespace {

struct Pattern {
  const char* expression;
  bool tolerates_redacted;
};

constexpr std::array<Pattern, 9> kPatterns{{
    {R"re((?i)\bBearer\s+\S+)re", true},
    {R"re((?i)\b(?:access[_-]?key|api[_-]?key|token|key)=[^&\s,;"']+)re", true},
    {R"re((?i)"(?:access[_-]?key|api[_-]?key|token|key)"\s*:\s*"[^"]+")re", true},
    {R"re((?i)\b(?:access[_-]?key|api[_-]?key|token|key)\s*:\s*[^\s,;"']+)re", true},
    {R"re((?i)https?://[^/\s:@]+(?::[^/\s@]*)?@)re", false},
    {R"re((?i)\b[A-Z]:\\Users\\[^\\\s/:*?"<>|]+)re", false},
    {R"re(/Users/[^/\s]+)re", false},
    {R"re(/home/[^/\s]+)re", false},
    {core::kVendorTokenPattern, false},
}};

// Compiled on first use (and JIT-compiled where the engine can), kept for the life of the process.
// Subjects are checked for valid UTF-8 once per entry, so matches skip the engine's own check.
const std::array<pcre2_code*, 9>& compiled_patterns() {
  static const std::array<pcre2_code*, 9> codes = [] {
    std::array<pcre2_code*, 9> out{};
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      out[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[i].expression), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
      if (out[i] == nullptr) {
        fmt::print(stderr, "diagnostic secret regex\n");
        std::abort();
      }
      (void)pcre2_jit_compile(out[i], PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches
    }
    return out;
  }();
  return codes;
}

// Whether some match of `code` in `text` (valid UTF-8) counts as a hit.
bool hits(const pcre2_code* code, bool tolerates_redacted, std::string_view text) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc < 0) return false;  // no further match
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    if (!tolerates_redacted) return true;
    std::string matched = core::ascii_lower(text.substr(ovector[0], ovector[1] - ovector[0]));
    if (matched.find("[redacted]") == std::string::npos) return true;
    start = ovector[1];
    if (ovector[1] == ovector[0]) {  // an empty match: step over one whole character
      ++start;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    }
  }
  return false;
}

}  // namespace

core::Status ensure_no_suspected_secret(std::string_view entry_name, std::string_view text) {
  const auto& codes = compiled_patterns();
  // Invalid bytes are scanned as U+FFFD, which every expression treats as an ordinary character.
  std::string lossy;
  if (!core::is_valid_utf8(text)) {
    lossy = core::utf8_lossy(text);
    text = lossy;
  }
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    if (hits(codes[i], kPatterns[i].tolerates_redacted, text))
      return core::err(
          fmt::format("{}: 诊断包检测到疑似密钥或用户路径，已阻止导出 ({})", kSecretDetectedCode, entry_name));
  }
  return {};
}

}  // namespace tessaly::status
