#include "platform_account/platform_client.hpp"

#include "router/platform_token.hpp"

namespace tessaly::platform_account {
namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

ApiResult<std::string> platform_request(Method method, std::string_view path, const std::optional<std::string>& token,
                                        const std::optional<core::Json>& body) {
  router::HttpClient client(router::platform_client_config());
  router::HttpRequest request;
  request.method = method == Method::Post ? "POST" : "GET";
  request.url = without_trailing_slashes(router::platform_api_base()) + std::string(path);
  request.headers.emplace_back("Accept", "application/json");
  if (method == Method::Post) request.headers.emplace_back("Content-Type", "application/json");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (method == Method::Post) request.body = core::to_compact(body.value_or(core::Json::object()));

  auto response = client.send(request);
  if (!response.ok()) return map_transport(response.error());
  if (response->status() >= 400) return map_transport(*response, token.has_value());
  return read_body(*response);
}

ApiResult<std::string> read_body(router::HttpResponse& response) {
  auto body = response.read_up_to(kMaxPlatformBody + 1);
  if (!body.ok()) return ApiError{"读取平台响应失败: " + body.error()};
  if (body->size() > kMaxPlatformBody) return ApiError{"平台响应过大"};
  return std::move(body).value();
}

ApiError map_transport(std::string_view description) { return ApiError{"无法连接平台服务: " + std::string(description)}; }

ApiError map_transport(router::HttpResponse& response, bool authorised) {
  const int status = response.status();
  std::optional<std::string> server_text;
  if (auto body = response.read_up_to(kMaxPlatformBody); body.ok()) {
    auto parsed = core::parse_json(*body);
    if (parsed.ok() && parsed->is_object()) {
      auto error = parsed->find("error");
      if (error != parsed->end() && error->is_string() && !error->get_ref<const std::string&>().empty())
        server_text = error->get<std::string>();
    }
  }
  ApiError out;
  out.unauthorized = status == 401;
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
  router::HttpClient client(router::platform_client_config());
  router::HttpRequest request;
  request.url = without_trailing_slashes(base) + std::string(path);
  request.headers.emplace_back("Accept", "application/json");
  auto response = client.send(request);
  if (!response.ok() || response->status() != 200) return std::nullopt;
  auto body = response->read_up_to(kMaxPlatformBody);
  if (!body.ok()) return std::nullopt;
  return std::move(body).value();
}

}  // namespace tessaly::platform_account
