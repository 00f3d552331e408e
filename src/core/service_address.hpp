#pragma once

// Whether two spellings of a service address name one service: what the token helper, the status,
// the repair and the setup's use of a saved key ask of an address against the install state's.
// Hosts are read by the URL parser (core/url.hpp), as Codex reads them; it loads libidn2 only for an
// international host, so the token helper maps nothing but libc for an ASCII one.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::core {

// The address in the one form that spellings of the same service share: the address as the URL
// Standard reads it (white space at the ends and tabs and line breaks inside dropped, scheme and
// host in lower case, `\` read as `/`, an international host in its ASCII form by UTS #46 and
// full-width characters mapped, an IPv4 host in dotted decimal, an IPv6 host compressed, the
// scheme's default port dropped, "." and ".." path segments resolved), with a byte-order mark at
// the ends dropped too and trailing slashes dropped. A host name stays a name: `localhost` is not
// `127.0.0.1`, since the system may resolve it to `::1` first. The path keeps its case and its
// inner repeated slashes, and no "/v1" is added: Codex sends to the address as written. None for
// what is no http or https address with a host, or holds user information, a query or a fragment.
std::optional<std::string> service_address_identity(std::string_view address);

// True when both are the same text, or both have an identity and it is the same.
bool same_service_address(std::string_view a, std::string_view b);

}  // namespace tessaly::core
