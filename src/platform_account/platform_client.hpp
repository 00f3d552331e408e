#pragma once

// The one call of the platform API: a fresh client per call, fixed headers, compact JSON bodies,
// a size cap on replies and one mapping of transport and HTTP failures into ApiError.

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "router/http_client.hpp"

namespace tessaly::platform_account {

// Replies above this size fail; error bodies are cut here.
inline constexpr std::size_t kMaxPlatformBody = 262144;
inline constexpr const char* kInvalidJsonText = "平台服务未返回有效 JSON";
inline constexpr const char* kSessionRefusedText = "平台会话已过期，请重新登录";

// The failure of one platform call. Its display form is the message alone.
struct ApiError {
  std::string message;
  bool unauthorized = false;  // the platform answered HTTP 401
};

// Either a value or an ApiError.
template <class T>
class [[nodiscard]] ApiResult {
 public:
  ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}         // NOLINT(implicit)
  ApiResult(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  const ApiError& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, ApiError> v_;
};

enum class Method { Get, Post };

// `method` to the API base followed by `path` (which begins with "/"). Headers in this order:
// Accept, Content-Type (POST), Authorization "Bearer {token}" (with a token). A POST body is sent
// as compact JSON with its keys in ascending byte order. Any status below 400 gives the body.
ApiResult<std::string> platform_request(Method method, std::string_view path,
                                        const std::optional<std::string>& token = std::nullopt,
                                        const std::optional<core::Json>& body = std::nullopt);

// The body of a successful reply: at most kMaxPlatformBody bytes ("平台响应过大" above that),
// "读取平台响应失败: {}" for a reading error.
ApiResult<std::string> read_body(router::HttpResponse& response);

// Characters of the platform's own text kept in a message.
inline constexpr std::size_t kMaxServerTextChars = 300;

// The platform's text as a message may show it: without the bidirectional embeddings, overrides
// and isolates (U+202A..U+202E, U+2066..U+2069), and cut after kMaxServerTextChars characters
// with "…" marking the cut.
std::string shown_server_text(std::string_view text);

// A call without an HTTP reply: "无法连接平台服务: {}"; a request redirected to another origin
// and not sent there: "平台服务重定向到其他地址，请求未发送: {}".
ApiError map_transport(std::string_view description);
// A reply with an error status: the platform's `error` text (shown_server_text) when not empty, else the status text
// ("该邮箱已注册" for 409, "平台服务返回 HTTP {}" otherwise; for 401 kSessionRefusedText when the
// call carried the session's token, "邮箱或密码错误" when it carried none).
ApiError map_transport(router::HttpResponse& response, bool authorised = false);

// Parses a whole body as one JSON value and reads it with `read` (which gives nullopt for a
// record of the wrong form); either failure gives kInvalidJsonText.
template <class Read>
auto decode_reply(std::string_view body, Read read) -> ApiResult<typename decltype(read(core::Json()))::value_type> {
  auto parsed = core::parse_json(body);
  if (!parsed.ok()) return ApiError{kInvalidJsonText};
  auto record = read(*parsed);
  if (!record) return ApiError{kInvalidJsonText};
  return std::move(*record);
}

// The unauthenticated GET of the look-ups: `base` (trailing "/" removed) followed by `path`,
// only the Accept header, the client settings of platform_request. The body (its first
// kMaxPlatformBody bytes, the rest unread) of a status-200 reply, else nullopt.
std::optional<std::string> platform_lookup(std::string_view base, std::string_view path);

}  // namespace tessaly::platform_account
