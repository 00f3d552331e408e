#pragma once

// The target list of the official app's DevTools endpoint on 127.0.0.1, and the rule for the
// WebSocket addresses it hands out. Only addresses that pass the rule may ever be contacted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tessaly::appearance {

// One entry of the list; other keys of the endpoint's answer are ignored.
struct CdpTarget {
  std::string type;
  std::string url;
  std::string web_socket_debugger_url;  // empty when the endpoint leaves the key out

  bool operator==(const CdpTarget&) const = default;
};

// A ws:// address of 127.0.0.1, localhost or [::1] on `port` (80 when none is written), without
// user name, password, query or fragment, whose path is /devtools/page/ and one safe token of at
// most 200 bytes. Parsed by the WHATWG rules of special schemes; never fails, answers false.
bool valid_cdp_websocket_url(std::string_view address, std::uint16_t port);

// Parses a target list body and keeps the app's own pages: type "page", a url beginning with
// "app://" and a debugger address that passes the rule for `port`, in the answer's order.
// Failure: "读取主题调试目标失败: {}" with the reader's text (also for an entry without `type` or
// `url`, or with a value of the wrong type, and for a body over 4 MiB or nested deeper than 16).
core::Result<std::vector<CdpTarget>> parse_cdp_targets(std::string_view body, std::uint16_t port);

// GET http://127.0.0.1:{port}/json/list directly (never through a proxy, following no redirect;
// 1 s to connect, 3 s for the whole exchange), then parse_cdp_targets; a body over 4 MiB fails. A transport failure or
// a status of 400 or more: "主题调试端口不可用：{}". An empty list is a success.
core::Result<std::vector<CdpTarget>> fetch_cdp_targets(std::uint16_t port);

}  // namespace tessaly::appearance
