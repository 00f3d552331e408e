#pragma once

// The one call of the platform API: a fresh client per call, fixed headers, compact JSON bodies,
// a size cap on replies and one mapping of transport and HTTP failures into a core::Error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "http/http_client.hpp"

namespace tessaly::platform_account {

// Replies above this size fail; error bodies are cut here.
inline constexpr std::size_t kMaxPlatformBody = 262144;
inline constexpr const char* kInvalidJsonText = "平台服务未返回有效 JSON";
inline constexpr const char* kSessionRefusedText = "平台会话已过期，请重新登录";

enum class Method { Get, Post };

// `method` to the API base followed by `path` (which begins with "/"). Headers in this order:
// Accept, Content-Type (POST), Authorization "Bearer {token}" (with a token). A POST body is sent
// as compact JSON with its keys in ascending byte order. Any status below 400 gives the body; a
// failure is of kind unauthorized when the platform answered HTTP 401.
core::Result<std::string> platform_request(Method method, std::string_view path,
                                           const std::optional<std::string>& token = std::nullopt,
                                           const std::optional<core::Json>& body = std::nullopt);

// The body of a successful reply: at most kMaxPlatformBody bytes ("平台响应过大" above that),
// "读取平台响应失败: {}" for a reading error.
core::Result<std::string> read_body(http::HttpResponse& response);

// Characters of the platform's own text kept in a message.
inline constexpr std::size_t kMaxServerTextChars = 300;

// The platform's text as a message may show it: without the bidirectional embeddings, overrides
// and isolates (U+202A..U+202E, U+2066..U+2069), and cut after kMaxServerTextChars characters
// with "…" marking the cut.
std::string shown_server_text(std::string_view text);

// A call without an HTTP reply: "无法连接平台服务: {}"; a request redirected to another origin
// and not sent there: "平台服务重定向到其他地址，请求未发送: {}". The kind is kept.
core::Error map_transport(const core::Error& failure);
// A reply with an error status: the platform's `error` text (shown_server_text) when not empty, else the status text
// ("该邮箱已注册" for 409, "平台服务返回 HTTP {}" otherwise; for 401 kSessionRefusedText when the
// call carried the session's token, "邮箱或密码错误" when it carried none). A 401 is of kind unauthorized.
core::Error map_transport(http::HttpResponse& response, bool authorised = false);

// Parses a whole body as one JSON value and reads it with `read` (which gives nullopt for a
// record of the wrong form); either failure gives kInvalidJsonText.
template <class Read>
auto decode_reply(std::string_view body, Read read) -> core::Result<typename decltype(read(core::Json()))::value_type> {
  auto parsed = core::parse_json(body);
  if (!parsed.ok()) return core::err(kInvalidJsonText);
  auto record = read(*parsed);
  if (!record) return core::err(kInvalidJsonText);
  return std::move(*record);
}

// The unauthenticated GET of the look-ups: `base` (trailing "/" removed) followed by `path`,
// only the Accept header, the client settings of platform_request. The body (its first
// kMaxPlatformBody bytes, the rest unread) of a status-200 reply, else nullopt.
std::optional<std::string> platform_lookup(std::string_view base, std::string_view path);

}  // namespace tessaly::platform_account
