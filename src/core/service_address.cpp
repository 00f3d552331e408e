#include "core/service_address.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace tessaly::core {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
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

// One part of an IPv4 address as the URL Standard reads it: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// Whether the host's last label is a number, which makes it an IPv4 address or no host at all.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;
  if (last.size() < 2 || last[0] != '0' || lower(last[1]) != 'x') return false;
  for (char c : last.substr(2)) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::optional<std::string> ipv4_host(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    auto number = ipv4_number(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address |= numbers[i] << (8 * (3 - i));
  }
  const std::uint64_t last = numbers.back();
  if (last >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  address += last;
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// The inside of "[...]" in its compressed form, or none.
std::optional<std::string> ipv6_host(std::string_view s) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0, i = 0;
  std::optional<std::size_t> compress;
  if (s.starts_with(':')) {
    if (!s.starts_with("::")) return std::nullopt;
    i = 2;
    compress = piece = 0;
  }
  while (i < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < s.size() && hex_value(s[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(s[i]));
      ++i, ++length;
    }
    if (i < s.size() && s[i] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      auto v4 = ipv4_host(s.substr(i - length));
      if (!v4 || s.substr(i - length).find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
      std::uint32_t address = 0;
      std::size_t from = 0;
      for (int k = 0; k < 4; ++k) {
        std::size_t dot = v4->find('.', from);
        address = address * 256 + static_cast<std::uint32_t>(std::stoul(v4->substr(from, dot - from)));
        from = dot + 1;
      }
      pieces[piece++] = static_cast<std::uint16_t>(address >> 16);
      pieces[piece++] = static_cast<std::uint16_t>(address & 0xFFFF);
      i = s.size();
      break;
    }
    if (length == 0) return std::nullopt;
    pieces[piece++] = static_cast<std::uint16_t>(value);
    if (i < s.size()) {
      if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
      ++i;
    }
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    for (std::size_t k = 0; k < swaps; ++k) std::swap(pieces[7 - k], pieces[*compress + swaps - 1 - k]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best = 8, best_length = 1;
  for (std::size_t k = 0; k < 8;) {
    std::size_t run = 0;
    while (k + run < 8 && pieces[k + run] == 0) ++run;
    if (run > best_length) best = k, best_length = run;
    k += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t k = 0; k < 8; ++k) {
    if (k == best) {
      out += k == 0 ? "::" : ":";
      k += best_length - 1;
      continue;
    }
    std::string digits;
    for (std::uint16_t v = pieces[k]; v != 0 || digits.empty(); v = static_cast<std::uint16_t>(v >> 4))
      digits.insert(digits.begin(), kHex[v & 0xF]);
    out += digits;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> host_identity(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (!raw.ends_with(']')) return std::nullopt;
    return ipv6_host(raw.substr(1, raw.size() - 2));
  }
  std::string host;
  bool ascii = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    }
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    host += lower(c);
  }
  if (host.empty()) return std::nullopt;
  if (!ascii) return host;
  for (char c : host) {
    if (c <= ' ' || c == '%' || c == '/' || c == '\\' || c == '@' || c == '[' || c == ']' || c == '<' || c == '>' ||
        c == '^' || c == '|' || c == '#' || c == '?' || c == ':' || c == 0x7F)
      return std::nullopt;
  }
  if (ends_in_number(host)) return ipv4_host(host);
  if (host == "localhost" || host == "localhost.") return std::string("127.0.0.1");
  return host;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" || s == "%2E%2E" ||
         s == "%2e%2E" || s == "%2E%2e";
}

std::string encoded_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> service_address_identity(std::string_view address) {
  std::string text;
  for (char c : trimmed(address)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    text += c == '\\' ? '/' : c;
  }
  if (text.find_first_of("?#") != std::string::npos) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme += lower(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // Only an empty user name and password are none.
    if (authority.substr(0, at) != "" && authority.substr(0, at) != ":") return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (authority.front() != '[' || port_colon > authority.rfind(']'))) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  auto host_id = host_identity(host);
  if (!host_id) return std::nullopt;

  std::string out = scheme + "://" + *host_id;
  if (!port.empty()) {
    std::uint32_t number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
      if (number > 65535) return std::nullopt;
    }
    if (number != (scheme == "http" ? 80u : 443u)) out += ":" + std::to_string(number);
  }

  std::vector<std::string> segments;
  if (!path.empty()) {
    path.remove_prefix(1);
    for (std::size_t start = 0;;) {
      const std::size_t next = path.find('/', start);
      std::string_view segment =
          path.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
      if (is_double_dot(segment)) {
        if (!segments.empty()) segments.pop_back();
      } else if (!is_single_dot(segment)) {
        segments.push_back(encoded_segment(segment));
      }
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
  }
  while (!segments.empty() && segments.back().empty()) segments.pop_back();
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

bool same_service_address(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto left = service_address_identity(a);
  if (!left) return false;
  auto right = service_address_identity(b);
  return right && *left == *right;
}

}  // namespace tessaly::core
