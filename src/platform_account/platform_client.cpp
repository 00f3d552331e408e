/*
 * Carries the HTTP traffic to the platform and turns replies into body text or a core::Error.
 * platform_request builds the request, then sorts the outcome: no reply and error statuses go to
 * the two map_transport overloads, the rest to read_body. platform_lookup is the lenient path,
 * where a failure of whatever sort becomes nullopt. No state is kept between calls.
 */
#include "platform_account/platform_client.hpp"

#include "router/platform_token.hpp"

namespace tessaly::platform_account {
namespace {

// Paths begin with "/", so a base ending in one or more slashes would otherwise produce a doubled
// slash at the join.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

core::Result<std::string> platform_request(Method method, std::string_view path,
                                           const std::optional<std::string>& token,
                                           const std::optional<core::Json>& body) {
  http::HttpClient client(router::platform_client_config());
  http::HttpRequest request;
  request.method = method == Method::Post ? "POST" : "GET";
  request.url = without_trailing_slashes(router::platform_api_base()) + std::string(path);
  request.headers.emplace_back("Accept", "application/json");
  if (method == Method::Post) request.headers.emplace_back("Content-Type", "application/json");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  // A POST without a body still sends "{}"; a body passed along with a GET is ignored.
  if (method == Method::Post) request.body = core::to_compact(body.value_or(core::Json::object()));

  auto response = client.send(request);
  if (!response.ok()) return map_transport(std::move(response).take_error());
  // Whether a token was sent decides how a bare 401 reads: expired session with one, wrong e-mail
  // or password without.
  if (response->status() >= 400) return map_transport(*response, token.has_value());
  return read_body(*response);
}

core::Result<std::string> read_body(http::HttpResponse& response) {
  // Asking for one byte past the cap tells a full body from an oversized one: 262144 bytes pass,
  // 262145 are refused.
  auto body = response.read_up_to(kMaxPlatformBody + 1);
  if (!body.ok()) return core::err("读取平台响应失败: " + body.error(), body.error_kind());
  if (body->size() > kMaxPlatformBody) return core::err("平台响应过大");
  return std::move(body).value();
}

std::string shown_server_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // A stray continuation byte (0x80 to 0xBF) counts as one character, so each pass advances and
    // the loop ends even on malformed UTF-8. A character cut off at the end is shortened by
    // substr, which is why the size is tested before its later bytes are read.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::string_view one = text.substr(at, length);
    at += length;
    // U+202A..U+202E are E2 80 AA..AE, U+2066..U+2069 are E2 81 A6..A9.
    if (one.size() == 3 && one[0] == '\xE2') {
      const auto mid = static_cast<unsigned char>(one[1]), last = static_cast<unsigned char>(one[2]);
      if ((mid == 0x80 && last >= 0xAA && last <= 0xAE) || (mid == 0x81 && last >= 0xA6 && last <= 0xA9)) continue;
    }
    // Tested only when another visible character is about to be added: exactly 300 stay unmarked,
    // the 301st brings the "…". Dropped direction marks do not count.
    if (chars == kMaxServerTextChars) return out + "…";
    out += one;
    ++chars;
  }
  return out;
}

core::Error map_transport(const core::Error& failure) {
  if (failure.kind == core::ErrorKind::redirect_refused)
    return core::err("平台服务重定向到其他地址，请求未发送: " + failure.message, failure.kind);
  return core::err("无法连接平台服务: " + failure.message, failure.kind);
}

core::Error map_transport(http::HttpResponse& response, bool authorised) {
  const int status = response.status();
  std::optional<std::string> server_text;
  // An unreadable body, invalid JSON or a missing `error` text is not reported itself; the message
  // then falls back to the status.
  if (auto body = response.read_up_to(kMaxPlatformBody); body.ok()) {
    auto parsed = core::parse_json(*body);
    if (parsed.ok() && parsed->is_object()) {
      auto error = parsed->find("error");
      if (error != parsed->end() && error->is_string()) {
        std::string shown = shown_server_text(error->get_ref<const std::string&>());
        if (!shown.empty()) server_text = std::move(shown);
      }
    }
  }
  core::Error out;
  // Set apart from the message, so a 401 keeps its kind even when the platform's own text is
  // shown.
  if (status == 401) out.kind = core::ErrorKind::unauthorized;
  if (server_text)
    out.message = std::move(*server_text);
  else if (status == 401)
    out.message = authorised ? kSessionRefusedText : "邮箱或密码错误";
  else if (status == 409)
    out.message = "该邮箱已注册";
  else
    out.message = "平台服务返回 HTTP " + std::to_string(status);
  return out;
}

std::optional<std::string> platform_lookup(std::string_view base, std::string_view path) {
  http::HttpClient client(router::platform_client_config());
  http::HttpRequest request;
  request.url = without_trailing_slashes(base) + std::string(path);
  request.headers.emplace_back("Accept", "application/json");
  auto response = client.send(request);
  // Stricter than platform_request: a 204, for example, counts as no answer here.
  if (!response.ok() || response->status() != 200) return std::nullopt;
  auto body = response->read_up_to(kMaxPlatformBody);
  if (!body.ok()) return std::nullopt;
  return std::move(body).value();
}

}  // namespace tessaly::platform_account
