#include "appearance/devtools_targets.hpp"

#include <fmt/format.h>

#include "appearance/theme_store.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "http/http_client.hpp"

namespace tessaly::appearance {

using core::err;
using core::Json;
using core::Result;

namespace {

// A list of a few hundred pages is well under a megabyte; the value limit bounds the document that
// a list of tiny entries would build.
constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;
constexpr core::JsonLimits kListJsonLimits{16, 500'000};
constexpr std::size_t kMaxPageTokenBytes = 200;

// The URL parser knows http and https; ws and wss are special schemes parsed by the same rules
// with the same default ports, so the address is parsed with its scheme swapped.
std::optional<core::Url> parse_ws_url(std::string_view address) {
  auto scheme = core::url_scheme(address);
  if (!scheme || *scheme != "ws") return std::nullopt;
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto parsed = core::parse_url("http" + std::string(address.substr(colon)));
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// An optional entry may be absent (empty), never null.
Result<std::string> text_entry(const Json& entry, const char* key, bool required) {
  if (!required && !entry.contains(key)) return std::string();
  return core::text_field(entry, key);
}

Result<CdpTarget> read_target(const Json& entry) {
  if (!entry.is_object()) return err(fmt::format("invalid type: {}, expected struct CdpTarget", entry.type_name()));
  CdpTarget t;
  TESSALY_TRY_ASSIGN(t.type, text_entry(entry, "type", true));
  TESSALY_TRY_ASSIGN(t.url, text_entry(entry, "url", true));
  TESSALY_TRY_ASSIGN(t.web_socket_debugger_url, text_entry(entry, "webSocketDebuggerUrl", false));
  return t;
}

}  // namespace

bool valid_cdp_websocket_url(std::string_view address, std::uint16_t port) {
  auto url = parse_ws_url(address);
  if (!url) return false;
  if (url->host != "127.0.0.1" && url->host != "localhost" && url->host != "[::1]") return false;
  if (url->port_or_default() != port) return false;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return false;
  return url->path.size() == 3 && url->path[0] == "devtools" && url->path[1] == "page" &&
         is_safe_package_token(url->path[2], kMaxPageTokenBytes);
}

Result<std::vector<CdpTarget>> parse_cdp_targets(std::string_view body, std::uint16_t port) {
  auto fail = [](const std::string& why) { return err("读取主题调试目标失败: " + why); };
  if (body.size() > kMaxListBytes) return fail(fmt::format("target list larger than {} bytes", kMaxListBytes));
  auto doc = core::parse_json(body, kListJsonLimits);
  if (!doc.ok()) return fail(doc.error());
  if (!doc->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", doc->type_name()));
  std::vector<CdpTarget> kept;
  for (const Json& entry : *doc) {
    auto target = read_target(entry);
    if (!target.ok()) return fail(target.error());
    if (target->type == "page" && target->url.starts_with("app://") &&
        valid_cdp_websocket_url(target->web_socket_debugger_url, port)) {
      kept.push_back(std::move(target).value());
    }
  }
  return kept;
}

Result<std::vector<CdpTarget>> fetch_cdp_targets(std::uint16_t port) {
  auto fail = [](const std::string& why) { return err("主题调试端口不可用：" + why); };
  http::HttpClientConfig config;
  config.timeouts.connect = http::Millis(1000);
  config.timeouts.read = http::Millis(2000);
  config.proxy = "";
  config.max_redirects = 0;
  http::HttpClient client(config);

  http::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/json/list", port);
  // Whole limits, not idle ones: 1 s to connect and 2 s for the answer, however it trickles.
  request.overall_timeout = config.timeouts.connect + config.timeouts.read;
  auto response = client.send(request);
  if (!response.ok()) return fail(response.error());
  if (response->status() >= 400) return fail(fmt::format("{}: status code {}", request.url, response->status()));
  auto body = response->read_up_to(kMaxListBytes + 1);
  if (!body.ok()) return fail(body.error());
  return parse_cdp_targets(*body, port);
}

}  // namespace tessaly::appearance
