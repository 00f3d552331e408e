#include "router/service_errors.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/utf8_lossy.hpp"
#include "http/http_client.hpp"

namespace tessaly::router {
namespace {

constexpr std::size_t kMaxErrorBody = 10 * 1024 * 1024;
constexpr std::size_t kMaxDetailChars = 200;
constexpr std::size_t kMinSecretTailChars = 4;

// The first `count` characters of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// What the service said, kept within the bound of a line before anything else looks at it, with the
// secret (the key that was sent) masked in every form; a cut at the bound that leaves the start of
// the secret (4 characters or more) at the end masks that start too.
std::string bounded_masked(std::string_view text, std::string_view secret) {
  return core::bounded_line(text, [secret](std::string_view kept, bool cut) {
    std::string masked = core::redact_secret(kept, secret);
    if (!cut || secret.empty()) return masked;
    return core::redact_secret_start_at_end(masked, secret, kMinSecretTailChars);
  });
}

// The message, bounded and masked, cut to 200 characters; a cut that leaves the start of the
// secret at the end masks that start too.
std::string masked_cut(const std::string& text, std::string_view secret) {
  std::string masked = bounded_masked(text, secret);
  std::string cut = first_chars(masked, kMaxDetailChars);
  if (secret.empty() || cut.size() == masked.size()) return cut;
  return core::redact_secret_start_at_end(cut, secret, kMinSecretTailChars);
}

std::optional<std::string> error_detail(const std::optional<std::string>& body, std::string_view secret) {
  if (!body) return std::nullopt;
  auto parsed = core::parse_json_keeping_last_duplicate(*body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const core::Json& value = *parsed;
  auto error = value.find("error");
  if (error == value.end()) return std::nullopt;
  if (error->is_string()) return masked_cut(error->get_ref<const std::string&>(), secret);
  if (!error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  std::string detail = masked_cut(message->get_ref<const std::string&>(), secret);
  auto code = error->find("code");
  if (code != error->end() && code->is_string() && !code->get_ref<const std::string&>().empty())
    detail += "（" + bounded_masked(code->get_ref<const std::string&>(), secret) + "）";
  return detail;
}

}  // namespace

RequestFailure RequestFailure::from_transport(core::Error error) {
  RequestFailure f;
  f.transport = true;
  f.description = std::move(error.message);
  f.kind = error.kind;
  return f;
}

RequestFailure RequestFailure::from_status(int status, std::optional<std::string> body) {
  RequestFailure f;
  f.transport = false;
  f.status = status;
  f.body = std::move(body);
  return f;
}

RequestFailure RequestFailure::from_response(http::HttpResponse& response) {
  std::optional<std::string> body;
  auto bytes = response.read_up_to(kMaxErrorBody + 1);
  if (bytes.ok() && bytes->size() <= kMaxErrorBody) body = core::utf8_lossy(*bytes);
  return from_status(response.status(), std::move(body));
}

bool is_local_ollama_gateway(std::string_view address) {
  auto url = core::parse_url(address);
  if (!url.ok()) return false;
  const std::string& host = url->host;
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  return url->port_or_default() == kOllamaPort;
}

std::string http_error(std::string_view label, std::string_view base_url, const RequestFailure& failure,
                       std::string_view secret) {
  if (failure.transport) {
    if (is_local_ollama_gateway(base_url))
      return "未检测到本机 Ollama 服务。请先安装并启动 Ollama；如果 Ollama "
             "在虚拟机宿主机上，请填写宿主机可访问地址，不能使用 "
             "127.0.0.1";
    auto url = core::parse_url(base_url);
    if (url.ok() && url->port_or_default() == kOllamaPort)
      return "无法连接 Ollama：" + std::string(base_url) + "。请确认 Ollama 已启动，并监听当前设备可访问的网络接口";
    // Connected but not answered in time is no failure to connect.
    const std::string& why = failure.description;
    if (failure.kind == core::ErrorKind::answer_timeout || failure.kind == core::ErrorKind::send_timeout)
      return "模型服务已连接，但没有在时限内响应（超时）：" + why;
    if (failure.kind == core::ErrorKind::connect_timeout) return "无法连接模型服务（连接超时）：" + why;
    return "无法连接模型服务：" + why;
  }
  const std::string status = std::to_string(failure.status);
  std::string text = (failure.status == 401 || failure.status == 403)
                         ? std::string(label) + " 鉴权失败（HTTP " + status + "），请检查 Access Key"
                         : std::string(label) + " 返回 HTTP " + status;
  if (auto detail = error_detail(failure.body, secret)) text += "：" + *detail;
  return text;
}

}  // namespace tessaly::router
