#pragma once

// Whether two spellings of a service address name one service: what the token helper, the status
// and the repair ask of the managed provider's `base_url` against the install state's address.
// Self-contained (no URL library, no IDNA): the token helper maps nothing but libc.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::core {

// The address in the one form that spellings of the same service share: white space at the ends
// and tabs and line breaks inside dropped, scheme and host in lower case, a host's percent escapes
// decoded, an IPv4 host in dotted decimal (`0x7f.1`), an IPv6 host compressed, `localhost` as
// `127.0.0.1`, the scheme's default port and leading zeros of a port dropped, `\` read as `/`,
// "." and ".." path segments resolved and trailing slashes dropped. The path keeps its case and its
// inner repeated slashes, and no "/v1" is added: Codex sends to the address as written. None for
// what is no http or https address with a host, or holds user information, a query or a fragment.
// A host that is not ASCII is compared as written (the saved address holds its ASCII form, so such
// a spelling counts as another service).
std::optional<std::string> service_address_identity(std::string_view address);

// True when both are the same text, or both have an identity and it is the same.
bool same_service_address(std::string_view a, std::string_view b);

}  // namespace tessaly::core
