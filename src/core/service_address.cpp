/*
 * Reduces a service address to one canonical string, so that two spellings can be compared as
 * plain text. The input is trimmed, parsed, checked and rebuilt from its origin and path segments.
 * An address that fails a check has no identity and can match another only as identical text.
 */
#include "core/service_address.hpp"

#include "core/url.hpp"

namespace tessaly::core {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The parser drops C0 controls and spaces at the ends; a byte-order mark pasted with the address
// goes as well.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // Each removal starts the checks again, so spaces, NULs and byte-order marks go in whatever
  // order they are mixed.
  for (;;) {
    if (!s.empty() && (is_ascii_space(s.front()) || s.front() == '\0')) {
      s.remove_prefix(1);
    } else if (!s.empty() && (is_ascii_space(s.back()) || s.back() == '\0')) {
      s.remove_suffix(1);
    } else if (s.starts_with(kBom)) {
      s.remove_prefix(kBom.size());
    } else if (s.ends_with(kBom)) {
      s.remove_suffix(kBom.size());
    } else {
      return s;
    }
  }
}

}  // namespace

std::optional<std::string> service_address_identity(std::string_view address) {
  auto parsed = parse_url(trimmed(address));
  if (!parsed) return std::nullopt;
  const Url& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment) return std::nullopt;
  std::string out = url.origin();
  // Only empty segments at the end are dropped: "a", "", "b", "" gives "/a//b", and a path of
  // nothing but empty segments leaves the bare origin.
  std::size_t segments = url.path.size();
  while (segments > 0 && url.path[segments - 1].empty()) --segments;
  for (std::size_t i = 0; i < segments; ++i) {
    out += '/';
    out += url.path[i];
  }
  return out;
}

bool same_service_address(std::string_view a, std::string_view b) {
  // Identical texts match here even when neither would parse.
  if (a == b) return true;
  auto left = service_address_identity(a);
  if (!left) return false;
  auto right = service_address_identity(b);
  return right && *left == *right;
}

}  // namespace tessaly::core
