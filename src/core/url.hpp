#pragma once

// Parsing and serialising http and https URLs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tessaly::core {

// A parsed http or https URL, following the WHATWG URL Standard's basic parser for these two
// schemes. Every component is held in its serialised (percent-encoded) form.
struct Url {
  enum class HostKind { domain, ipv4, ipv6 };

  std::string scheme;    // "http" or "https"
  std::string username;  // userinfo is kept and visible to the caller
  std::string password;
  std::string host;  // lower-case domain, dotted IPv4, or "[...]" for IPv6; never empty
  HostKind host_kind = HostKind::domain;
  std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
  std::vector<std::string> path;        // segments; serialised as "/" + joined by "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string href() const;
  // "scheme://host[:port]"
  std::string origin() const;
  std::uint16_t port_or_default() const;
  // The accessors of the web API: "http:", "host:port", "8080" or "", "/a/b", "?q" or "", "#f" or "".
  std::string protocol() const { return scheme + ":"; }
  std::string host_and_port() const;
  const std::string& hostname() const { return host; }
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  // True for localhost, ::1 and 127.0.0.0/8.
  bool is_loopback_host() const;
};

std::uint16_t default_port(std::string_view scheme);

// Parses an absolute URL, or a relative one against `base`. Schemes other than http and
// https are refused. International host names get their ASCII form by UTS #46.
Result<Url> parse_url(std::string_view input);
Result<Url> parse_url(std::string_view input, const Url& base);

// The scheme the parser would read from `input` (lower-case), whatever it is; nullopt when the
// input does not begin with one.
std::optional<std::string> url_scheme(std::string_view input);

}  // namespace tessaly::core
