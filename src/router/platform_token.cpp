/*
 * Works out where the platform API lives and asks it whether an access key is valid.
 * verify_platform_token_if_needed and platform_token_billing both go through
 * fetch_verify_response, which checks the address, posts the key, reads the reply strictly and
 * masks the key in the texts it hands back; they differ in the reply fields they keep. The base
 * address is read again for each of these calls and no verdict is cached. A reply whose `valid` is
 * false becomes an error on the way, so a successful result means an accepted key.
 */
#include "router/platform_token.hpp"

#include <cstdlib>
#include <limits>

#include "core/build_config.hpp"
#include "core/json.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tessaly::router {
namespace {

constexpr std::size_t kMaxVerifyBody = 65536;
constexpr const char* kRevoked = "平台 token 无效或已吊销，请重新获取 Access Key";

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Folds an empty text into an absent one, so that users of the result have a single case for "no
// value".
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Reads member `key` into `out`: absent and null leave it empty; false means a wrong type.
bool read_text(const core::Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same contract as read_text: absent and null leave `out` empty and succeed, a wrong type or a
// value out of range gives false.
bool read_int(const core::Json& obj, const char* key, std::optional<std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // The range is tested before the cast: 9223372036854775808 is one above the int64_t maximum
    // and would come out negative.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  // Negative integers get through here; a number held as floating point, such as 1.5, is refused
  // rather than rounded.
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

}  // namespace

std::string platform_api_base() {
  if (const char* env = std::getenv("TESSALY_PLATFORM_API_BASE"); env != nullptr && core::is_valid_utf8(env)) {
    std::string base = without_trailing_slashes(core::trim(env));
    if (!base.empty()) return base;
  }
  return core::build::kPlatformApiBase;
}

std::string default_platform_gateway() {
  std::string base = platform_api_base();
  // Keeps a base that already names the version from becoming ".../v1/v1".
  if (base.ends_with("/v1")) return base;
  return base + "/v1";
}

bool is_platform_key(std::string_view trimmed_key) { return trimmed_key.starts_with(core::build::kPlatformKeyPrefix); }

http::HttpClientConfig platform_client_config() {
  http::HttpClientConfig config;
  // The values are positional: connect, read, write, then the limit on the whole exchange.
  config.timeouts =
      http::HttpTimeouts{http::Millis{5000}, http::Millis{12000}, http::Millis{8000}, kPlatformRequestDeadline};
  config.proxy = http::proxy_from_environment();
  return config;
}

std::optional<VerifyResponse> parse_verify_response(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const core::Json& obj = *parsed;
  auto valid = obj.find("valid");
  if (valid == obj.end() || !valid->is_boolean()) return std::nullopt;
  VerifyResponse r;
  r.valid = valid->get<bool>();
  // One member of the wrong type rejects the whole reply, so a partly filled VerifyResponse is
  // never returned.
  if (!read_text(obj, "name", r.name) || !read_text(obj, "plan", r.plan) || !read_text(obj, "email", r.email) ||
      !read_int(obj, "balance", r.balance) || !read_int(obj, "today_requests", r.today_requests) ||
      !read_int(obj, "today_tokens", r.today_tokens) || !read_int(obj, "daily_quota", r.daily_quota) ||
      !read_int(obj, "daily_tokens", r.daily_tokens))
    return std::nullopt;
  return r;
}

core::Result<VerifyResponse> fetch_verify_response(std::string_view key, std::string_view base) {
  return fetch_verify_response(key, base, platform_client_config());
}

namespace {

core::Result<VerifyResponse> fetch_verify_response_unmasked(std::string_view key, std::string_view base_in,
                                                            const http::HttpClientConfig& config) {
  // Trimming comes first, so that the emptiness test, the URL check and the request all use the
  // same text.
  const std::string base = without_trailing_slashes(core::trim(base_in));
  if (base.empty()) return core::err("平台校验地址未配置");
  auto url = core::parse_url(base);
  if (!url.ok()) {
    // The parser reads http and https only; any other scheme is refused by the scheme rule.
    auto scheme = core::url_scheme(base);
    if (scheme && *scheme != "http" && *scheme != "https")
      return core::err("平台校验地址必须使用 HTTPS（本机回环除外）");
    return core::err("平台校验地址格式不正确");
  }
  // The key travels in the request body, so plain http is accepted only when the host is this
  // machine's loopback.
  if (!(url->scheme == "https" || (url->scheme == "http" && url->is_loopback_host())))
    return core::err("平台校验地址必须使用 HTTPS（本机回环除外）");
  if (url->host.empty()) return core::err("平台校验地址缺少主机");

  http::HttpClient client(config);
  http::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/v1/tokens/verify";
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = core::to_compact(core::Json{{"token", std::string(key)}});
  auto response = client.send(request);
  if (!response.ok()) {
    if (response.error_kind() == core::ErrorKind::redirect_refused)
      return core::err("平台校验服务重定向到其他地址，请求未发送: " + response.error());
    return core::err("无法连接平台校验服务: " + response.error());
  }
  const int status = response->status();
  // These two statuses give the same text as a 200 reply with `valid` false, so a refused key
  // reads alike however the platform reports it.
  if (status == 401 || status == 403) return core::err(kRevoked);
  if (status >= 400) return core::err("平台校验服务返回 HTTP " + std::to_string(status));

  // One byte more than the limit is asked for, to tell a body of exactly 65536 bytes, which is
  // accepted, from a longer one.
  auto body = response->read_up_to(kMaxVerifyBody + 1);
  if (!body.ok()) return core::err("读取平台校验响应失败: " + body.error());
  if (body->size() > kMaxVerifyBody) return core::err("平台校验响应过大");
  auto reply = parse_verify_response(*body);
  if (!reply) return core::err("平台校验服务未返回有效 JSON");
  if (!reply->valid) return core::err(kRevoked);
  return std::move(*reply);
}

}  // namespace

// The platform may echo the key it was sent: its texts are masked before they leave.
core::Result<VerifyResponse> fetch_verify_response(std::string_view key, std::string_view base_in,
                                                   const http::HttpClientConfig& config) {
  auto reply = core::redact_secret_in(fetch_verify_response_unmasked(key, base_in, config), key);
  // The remaining reply fields are numbers and a flag, so only these three texts need masking.
  if (reply.ok() && !key.empty())
    for (auto* text : {&reply->name, &reply->plan, &reply->email})
      if (*text) *text = core::redact_secret(**text, key);
  return reply;
}

core::Result<std::optional<VerifiedPlatformToken>> verify_platform_token_if_needed(
    const std::optional<std::string>& key) {
  // An empty optional inside a successful result means "nothing to verify", which callers must
  // keep apart from an error.
  if (!key) return std::optional<VerifiedPlatformToken>();
  const std::string trimmed = core::trim(*key);
  if (trimmed.empty() || !is_platform_key(trimmed)) return std::optional<VerifiedPlatformToken>();
  TESSALY_TRY_ASSIGN(VerifyResponse reply, fetch_verify_response(trimmed, platform_api_base()));
  return std::optional<VerifiedPlatformToken>(
      VerifiedPlatformToken{non_empty(reply.name), non_empty(reply.plan), non_empty(reply.email)});
}

core::Result<PlatformTokenBilling> platform_token_billing(std::string_view key) {
  TESSALY_TRY_ASSIGN(VerifyResponse reply, fetch_verify_response(key, platform_api_base()));
  return PlatformTokenBilling{reply.balance,     reply.today_requests, reply.today_tokens,
                              reply.daily_quota, reply.daily_tokens,   non_empty(reply.plan)};
}

}  // namespace tessaly::router
