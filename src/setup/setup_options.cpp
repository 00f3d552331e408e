/*
 * Turns the setup argument from JSON into options and brings them into the form the setup works
 * with. setup_options_from_json only checks types and copies values; resolve_options then trims
 * them, bounds the key and has resolve_gateway build the service address. The key is trimmed
 * before the address is resolved, because a platform key decides what an empty address means.
 */
#include "setup/setup_options.hpp"

#include <array>

#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "router/platform_token.hpp"
#include "secrets/access_key.hpp"

namespace tessaly::setup {

using core::err;
using core::Json;
using core::Result;
using core::Status;

namespace {

// The position is the index read_field receives: 0 to 2 are texts, 3 and 4 are booleans. A new or
// moved name needs the same change there.
constexpr std::array<const char*, 5> kFields = {"gateway", "model", "key", "noAuth", "installChatgpt"};

Status read_field(std::size_t index, const Json& value, SetupOptions& out) {
  const char* name = kFields[index];
  if (index < 3) {
    if (!value.is_string()) return core::invalid_type(value, "a string", name);
    std::string& target = index == 0 ? out.gateway : index == 1 ? out.model : out.key;
    target = value.get<std::string>();
  } else {
    if (!value.is_boolean()) return core::invalid_type(value, "a boolean", name);
    (index == 3 ? out.no_auth : out.install_official_app) = value.get<bool>();
  }
  return {};
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The address without white space or U+FEFF at its ends: a byte-order mark comes with text pasted
// from a file and is as invisible as a space.
std::string_view trim_address(std::string_view text) {
  // One pass is not enough: a space, a mark and another space need the mark removed before the
  // inner space is at the end. Each further pass has removed three bytes, so the loop ends.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  for (;;) {
    text = core::trim_view(text);
    if (text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
    } else if (text.ends_with(kByteOrderMark)) {
      text.remove_suffix(kByteOrderMark.size());
    } else {
      return text;
    }
  }
}

}  // namespace

Result<SetupOptions> setup_options_from_json(const Json& value) {
  SetupOptions options;
  // A field that is not delivered keeps its default from SetupOptions, such as true for
  // installChatgpt.
  TESSALY_TRY(core::read_record_fields(
      value, kFields, [&](std::size_t i, const Json& field) { return read_field(i, field, options); }));
  return options;
}

Result<SetupOptions> resolve_options(const SetupOptions& options) {
  SetupOptions out;
  out.key = core::trim(options.key);
  TESSALY_TRY_ASSIGN(out.gateway,
                     resolve_gateway(options.gateway, out.key.empty() ? std::nullopt : std::optional(out.key)));
  out.model = core::trim(options.model);
  // Measured in bytes after trimming, so white space around a pasted key does not count.
  if (out.key.size() > secrets::kMaxAccessKeyBytes) return err(kKeyLengthText);
  out.no_auth = options.no_auth;
  out.install_official_app = options.install_official_app;
  return out;
}

Result<std::string> resolve_gateway(std::string_view gateway, const std::optional<std::string>& key) {
  const std::string_view address = trim_address(gateway);
  // Tests the address before its slashes are stripped, so "/" with a platform key still means the
  // local server.
  if (address.empty() && key) {
    if (router::is_platform_key(core::trim_view(*key))) return router::default_platform_gateway();
  }
  const std::string_view rest = strip_trailing_slashes(address);
  if (rest.empty()) return std::string(kOllamaDefaultGateway);

  auto parsed = core::parse_url(rest);
  if (!parsed) {
    // The parser refuses every scheme but http and https; such an address names another scheme.
    auto scheme = core::url_scheme(rest);
    if (scheme && *scheme != "http" && *scheme != "https") return err("模型服务地址必须使用 http:// 或 https://");
    return err("模型服务地址格式不正确");
  }
  core::Url url = std::move(parsed).value();
  if (url.scheme != "http" && url.scheme != "https") return err("模型服务地址必须使用 http:// 或 https://");
  if (url.host.empty()) return err("模型服务地址缺少主机地址");
  if (url.query || url.fragment) return err("模型服务地址不能包含查询参数或片段");
  // Credentials in the address would be stored in the clear in Codex's files and shown in progress lines.
  if (!url.username.empty() || !url.password.empty()) {
    return err("模型服务地址格式不正确：不能包含用户名或密码，请把密钥填入 Access Key");
  }

  std::string path(strip_trailing_slashes(url.pathname()));
  // An endpoint pasted whole names its service: the endpoint goes before the path is completed.
  for (std::string_view endpoint : {"/models", "/responses", "/chat/completions"}) {
    // At most one endpoint goes. "/api/v1/models" becomes "/api/v1", and the second strip turns
    // the "/v1/" left from "/v1//models" into "/v1".
    if (!ends_with(path, endpoint)) continue;
    path.resize(path.size() - endpoint.size());
    path.resize(strip_trailing_slashes(path).size());
    break;
  }
  if (path.empty()) {
    path = "/v1";
  } else if (!ends_with(path, "/v1")) {
    // The slash is part of the suffix, so "/api" becomes "/api/v1" and "/apiv1" becomes
    // "/apiv1/v1", while "/api/v1" stays.
    path += "/v1";
  }
  url.path.clear();
  // The URL holds its path as segments. `path` begins with '/', so the scan starts at 1: "/api/v1"
  // gives "api" and then "v1".
  for (std::size_t start = 1;;) {
    std::size_t slash = path.find('/', start);
    url.path.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return std::string(strip_trailing_slashes(url.href()));
}

}  // namespace tessaly::setup
