#pragma once

// Registration and login: checked before any request, one unauthenticated POST each, the
// returned session stored, and the account status collected afresh under it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/operation_gate.hpp"
#include "core/result.hpp"
#include "platform/secret_backend.hpp"
#include "platform_account/platform_session.hpp"
#include "platform_account/platform_status.hpp"

namespace tessaly::platform_account {

struct PlatformRegisterRequest {
  std::string email;
  std::string name;
  std::string password;
  std::optional<std::string> referral_code;
};

struct PlatformLoginRequest {
  std::string email;
  std::string password;
};

// The request bodies, or the validation text. E-mail, name and referral code are trimmed of
// Unicode white space; passwords are taken as entered (a registration needs 8 UTF-8 bytes).
core::Result<core::Json> register_body(const PlatformRegisterRequest& request);
core::Result<core::Json> login_body(const PlatformLoginRequest& request);

// {"token": {"token": text}, "user": profile}; the session it carries (token unchanged).
std::optional<PlatformSession> read_auth_response(const core::Json& value);

// The unauthenticated POST of both; "平台服务未返回 token" for a blank token or one
// holding a control character.
core::Result<PlatformSession> post_auth(std::string_view path, const core::Json& body);

// The operation gate a gated command holds: given up while the platform's answer is awaited and
// taken again under `name` before the session is stored, so a slow platform keeps no other gated
// operation waiting. Busy by then, the command fails busy and stores nothing.
struct HeldGate {
  core::OperationGuard& guard;
  std::string_view name;
};

core::Result<PlatformAccountStatusV1> register_account(
    const std::filesystem::path& runtime, const PlatformRegisterRequest& request,
    platform::SecretBackend& backend = platform::default_secret_backend(), std::optional<HeldGate> gate = std::nullopt);
core::Result<PlatformAccountStatusV1> login(const std::filesystem::path& runtime, const PlatformLoginRequest& request,
                                            platform::SecretBackend& backend = platform::default_secret_backend(),
                                            std::optional<HeldGate> gate = std::nullopt);

}  // namespace tessaly::platform_account
