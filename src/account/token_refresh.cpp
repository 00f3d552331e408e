#include "account/token_refresh.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "account/login_file.hpp"
#include "account/usage_client.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"
#include "router/http_client.hpp"
#include "transaction/atomic_write.hpp"
#include "transaction/file_ops.hpp"

namespace tessaly::account {
namespace {

using core::err;
using core::Json;
using std::chrono::milliseconds;

constexpr std::size_t kRefreshBodyCap = 65'536;

bool blank(const std::optional<std::string>& text) { return !text || core::trim_view(*text).empty(); }

core::Result<RefreshResponse> parse_reply(std::string_view body) {
  auto doc = core::parse_json(body);
  if (!doc.ok() || !doc->is_object()) return err("");
  RefreshResponse r;
  for (auto [key, slot] : {std::pair{"id_token", &r.id_token}, {"access_token", &r.access_token},
                           {"refresh_token", &r.refresh_token}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return err("");
    *slot = it->get<std::string>();
  }
  return r;
}

}  // namespace

std::string refresh_token_endpoint() {
  if (const char* raw = std::getenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE"); raw && core::is_valid_utf8(raw)) {
    std::string trimmed = core::trim(raw);
    if (!trimmed.empty()) return trimmed;
  }
  return core::build::kRefreshTokenUrl;
}

core::Result<Json> load_for_write_back(const std::filesystem::path& auth_path) {
  struct stat st{};
  if (::lstat(auth_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return err("Codex 登录文件是符号链接，已拒绝写回刷新结果");
  TESSALY_TRY(ensure_within_codex_home(auth_path));
  std::string bytes;
  if (int e = transaction::fsops::read_file(auth_path, bytes))
    return err("读取 Codex 登录文件失败: " + transaction::os_error_text(e));
  auto doc = core::parse_json(bytes);
  if (!doc.ok()) return err("Codex 登录文件内容损坏，无法写回刷新结果（" + doc.error() + "）");
  auto tokens = doc->is_object() ? doc->find("tokens") : doc->end();
  if (!doc->is_object() || tokens == doc->end() || !tokens->is_object())
    return err("Codex 登录文件缺少 tokens，已停止写回");
  return std::move(doc).value();
}

core::Status persist_refreshed_tokens(const std::filesystem::path& auth_path, const RefreshResponse& reply) {
  TESSALY_TRY_ASSIGN(Json doc, load_for_write_back(auth_path));
  Json& tokens = doc["tokens"];
  tokens["access_token"] = core::trim(reply.access_token.value_or(""));
  if (!blank(reply.id_token)) tokens["id_token"] = core::trim(*reply.id_token);
  if (!blank(reply.refresh_token)) tokens["refresh_token"] = core::trim(*reply.refresh_token);
  TESSALY_TRY_ASSIGN(doc["last_refresh"], rfc3339_now());
  // nlohmann's default object keeps its keys sorted at every level.
  auto written = transaction::atomic_write(auth_path, core::to_pretty(doc), {.owner_only = true});
  if (!written.ok()) return err("写回 Codex 登录文件失败: " + written.error());
  return {};
}

core::Result<std::string> refresh_access_token(const std::filesystem::path& auth_path,
                                               const std::optional<std::string>& refresh_token,
                                               std::string_view endpoint) {
  if (!refresh_token)
    return err("Codex 登录状态已过期，且没有可刷新的 refresh_token。请在终端运行 codex login 重新登录");
  std::string address = core::trim(endpoint);
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.empty()) return err("登录刷新地址未配置");
  switch (check_credential_endpoint(address)) {
    case EndpointCheck::NotUrl: return err("登录刷新地址格式不正确");
    case EndpointCheck::NotSecure: return err("登录刷新地址必须使用 HTTPS（本机回环除外）");
    case EndpointCheck::Ok: break;
  }
  // The endpoint rotates the refresh token: never ask for new tokens that cannot be stored.
  TESSALY_TRY(load_for_write_back(auth_path));

  router::HttpClientConfig config;
  config.timeouts = {milliseconds(5000), milliseconds(15000), milliseconds(8000)};
  config.proxy = router::proxy_from_environment();
  config.follow_redirects = false;  // a redirect would post the refresh token to an unchecked address
  router::HttpClient client(config);
  router::HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  core::OrderedJson body = core::OrderedJson::object();
  body["client_id"] = kCodexClientId;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = *refresh_token;
  request.body = core::to_compact(body);

  auto response = client.send(request);
  if (!response.ok()) return err("无法连接登录刷新服务: " + response.error());
  const int status = response->status();
  if (status == 401 || status == 403) return err("Codex 登录状态已过期。请在终端运行 codex login 重新登录后再导入");
  if (status >= 400) return err("刷新登录状态失败：HTTP " + std::to_string(status));
  auto bytes = response->read_up_to(kRefreshBodyCap + 1);
  if (!bytes.ok()) return err("读取刷新响应失败: " + bytes.error());
  if (bytes->size() > kRefreshBodyCap) return err("刷新响应过大");
  auto reply = parse_reply(*bytes);
  if (!reply.ok()) return err("登录刷新服务未返回有效 JSON");
  if (blank(reply->access_token)) return err("登录刷新服务未返回 access_token");
  TESSALY_TRY(persist_refreshed_tokens(auth_path, *reply));
  return *reply->access_token;
}

}  // namespace tessaly::account
