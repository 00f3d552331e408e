#include "updater/update_settings.hpp"

#include "core/build_config.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tessaly::updater {
namespace {

constexpr std::size_t kMaxEndpointBytes = 2048;
constexpr std::size_t kMaxPublicKeyBytes = 4096;
constexpr std::string_view kInvalidDownloadAddress = "更新清单包含无效的下载地址。";
constexpr std::string_view kHttpsRequired = "正式更新包下载地址必须使用 HTTPS。";

struct AddressParts {
  std::string scheme;
  std::string host;  // as written, lower-cased for http(s)
  bool credentials = false;
};

// Scheme, host and credentials of an absolute address; nullopt when it is not one.
std::optional<AddressParts> address_parts(std::string_view text) {
  auto scheme = core::url_scheme(text);
  if (!scheme) return std::nullopt;
  if (*scheme == "http" || *scheme == "https") {
    auto url = core::parse_url(text);
    if (!url.ok()) return std::nullopt;
    return AddressParts{url->scheme, url->host, !url->username.empty() || !url->password.empty()};
  }
  // Another scheme: only the authority matters, and only to refuse the address.
  std::string_view rest = core::trim_view(text).substr(scheme->size() + 1);
  AddressParts parts{*scheme, "", false};
  if (rest.substr(0, 2) != "//") return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.credentials = true;
    authority.remove_prefix(at + 1);
  }
  parts.host = std::string(
      authority.substr(0, authority.rfind(':') == std::string_view::npos ? authority.size() : authority.rfind(':')));
  return parts;
}

}  // namespace

UpdateSettings compiled_update_settings() {
  return UpdateSettings{core::build::kUpdateEndpoint, core::build::kUpdatePublicKey, core::build::kUpdateChannel,
                        std::nullopt, std::nullopt};
}

core::Status validate_update_url(std::string_view url, bool allow_loopback_http) {
  auto parts = address_parts(url);
  if (!parts || parts->host.empty() || parts->credentials) return core::err(std::string(kInvalidDownloadAddress));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && allow_loopback_http &&
      (parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "[::1]"))
    return {};
  return core::err(std::string(kHttpsRequired));
}

ConfigurationCheck check_update_settings(const UpdateSettings& settings) {
  std::string endpoint = core::trim(settings.endpoint);
  std::string key = core::trim(settings.public_key);
  std::string channel = core::trim(settings.channel);
  if (channel.empty()) channel = "internal-test";

  if (endpoint.empty() && key.empty()) return {};
  if (endpoint.empty() || key.empty()) return {std::nullopt, "更新 endpoint 与 public key 必须同时配置。"};
  if (endpoint.size() > kMaxEndpointBytes) return {std::nullopt, "更新 endpoint 过长。"};
  if (!address_parts(endpoint)) return {std::nullopt, "更新 endpoint 格式无效。"};
  if (!validate_update_url(endpoint, false).ok()) return {std::nullopt, "正式更新 endpoint 必须使用 HTTPS。"};
  if (key.size() > kMaxPublicKeyBytes) return {std::nullopt, "更新 public key 无效。"};
  if (channel != "internal-test" && channel != "beta" && channel != "stable")
    return {std::nullopt, "更新通道必须是 internal-test、beta 或 stable。"};
  return {UpdateConfiguration{endpoint, key, channel, false}, std::nullopt};
}

}  // namespace tessaly::updater
