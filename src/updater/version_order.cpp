/*
 * Ranks two semantic versions without turning any part into an integer. compare_versions has parse
 * validate and cut both texts, compares the three core parts, and turns to the pre-release
 * identifiers when the cores tie. The parts are views into the arguments' text, so that text must
 * stay alive during the call.
 */
#include "updater/version_order.hpp"

#include <string>
#include <vector>

#include "core/semantic_version.hpp"

namespace tessaly::updater {
namespace {

struct Version {
  std::vector<std::string_view> core;  // three numeric parts
  std::vector<std::string_view> pre;   // pre-release identifiers
};

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<Version> parse(std::string_view text) {
  if (!core::is_semantic_version(text)) return std::nullopt;
  // Build metadata is cut off first because it may hold a hyphen: 1.0.0+a-b would otherwise seem
  // to have the pre-release b.
  text = text.substr(0, text.find('+'));
  Version v;
  std::size_t dash = text.find('-');
  v.core = split(text.substr(0, dash), '.');
  if (dash != std::string_view::npos) v.pre = split(text.substr(dash + 1), '.');
  return v;
}

bool is_numeric(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Numeric identifiers without leading zeros: longer is larger, then byte order.
int compare_numeric(std::string_view a, std::string_view b) {
  // Works on the digits as text, so a long number cannot overflow: 10 beats 9 by size, and 12
  // beats 11 by byte order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_identifier(std::string_view a, std::string_view b) {
  bool na = is_numeric(a), nb = is_numeric(b);
  if (na && nb) return compare_numeric(a, b);
  // A numeric identifier ranks below an alphanumeric one, so 1.0.0-1 comes before 1.0.0-alpha.
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse(a), vb = parse(b);
  if (!va || !vb) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i)
    if (int c = compare_numeric(va->core[i], vb->core[i]); c != 0) return c;
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_identifier(va->pre[i], vb->pre[i]); c != 0) return c;
  // The lists agree as far as the shorter one goes: 1.0.0-alpha ranks below 1.0.0-alpha.1.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

}  // namespace tessaly::updater
