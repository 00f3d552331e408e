/*
 * Registers or logs in a user and leaves the new session stored. Each command validates its input
 * into a JSON body, posts it without a token, turns the reply into a PlatformSession, stores that
 * and then collects the account status. A caller holding the operation gate lends it through
 * HeldGate: it is released for the network wait and must be regained before anything is stored.
 */
#include "platform_account/platform_auth.hpp"

#include "core/text.hpp"
#include "platform_account/platform_client.hpp"
#include "platform_account/wire_fields.hpp"

namespace tessaly::platform_account {
namespace {

// Counted in bytes, not characters: three Chinese characters of three bytes each already make nine
// and pass.
constexpr std::size_t kMinPasswordBytes = 8;

// A token is sent back in a header line: C0 controls and DEL make it no token.
bool usable_token(std::string_view token) {
  // Trimming serves only this blank test; the token itself keeps its surrounding spaces.
  if (core::trim_view(token).empty()) return false;
  // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and be taken
  // for control characters.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

core::Result<PlatformAccountStatusV1> store_and_collect(const std::filesystem::path& runtime,
                                                        const PlatformSession& session,
                                                        platform::SecretBackend& backend) {
  // Storing comes first because collect_status is not handed the session, only the places to find
  // it.
  TESSALY_TRY(persist_session(runtime, session, backend));
  return collect_status(runtime, backend);
}

// post_auth with the gate given up for the wait, and taken again once the platform has answered.
core::Result<PlatformSession> post_auth_outside(std::string_view path, const core::Json& body,
                                                const std::optional<HeldGate>& gate) {
  // The guard belongs to the caller and is reached by reference. If the post then fails, the
  // command returns with the gate still released.
  if (gate) gate->guard.release();
  TESSALY_TRY_ASSIGN(PlatformSession session, post_auth(path, body));
  if (gate) {
    TESSALY_TRY_ASSIGN(core::OperationGuard entered, core::operation_gate::try_begin(gate->name));
    // Moved into the caller's own guard, so the gate stays held while the session is stored and
    // after this function returns.
    gate->guard = std::move(entered);
  }
  return session;
}

}  // namespace

core::Result<core::Json> register_body(const PlatformRegisterRequest& request) {
  const std::string email = core::trim(request.email);
  const std::string name = core::trim(request.name);
  if (email.empty() || name.empty() || request.password.size() < kMinPasswordBytes)
    return core::err("邮箱、昵称必填，密码至少 8 位");
  core::Json body = {{"email", email}, {"name", name}, {"password", request.password}};
  if (request.referral_code) {
    // A blank referral code is left out of the body rather than sent as an empty string.
    std::string code = core::trim(*request.referral_code);
    if (!code.empty()) body["referral_code"] = std::move(code);
  }
  return body;
}

core::Result<core::Json> login_body(const PlatformLoginRequest& request) {
  const std::string email = core::trim(request.email);
  // Login asks only for a non-empty password; the eight-byte minimum applies to registration
  // alone.
  if (email.empty() || request.password.empty()) return core::err("邮箱与密码必填");
  return core::Json{{"email", email}, {"password", request.password}};
}

std::optional<PlatformSession> read_auth_response(const core::Json& value) {
  FieldReader r(value);
  const core::Json* token = r.member("token", {}, true);
  const core::Json* user = r.member("user", {}, true);
  // Both pointers are dereferenced below, so this test of the two required members has to come
  // first.
  if (!r.ok()) return std::nullopt;
  FieldReader t(*token);
  PlatformSession session;
  session.token = t.text("token", true);
  if (!t.ok()) return std::nullopt;
  auto profile = read_profile_wire(*user);
  if (!profile) return std::nullopt;
  session.profile = std::move(*profile);
  return session;
}

core::Result<PlatformSession> post_auth(std::string_view path, const core::Json& body) {
  auto reply = platform_request(Method::Post, path, std::nullopt, body);
  if (!reply.ok()) return core::err(reply.error());
  auto session = decode_reply(*reply, read_auth_response);
  if (!session.ok()) return core::err(session.error());
  // Checked before the session is handed on, so an unusable token never reaches the store.
  if (!usable_token(session->token)) return core::err("平台服务未返回 token");
  return std::move(session).value();
}

core::Result<PlatformAccountStatusV1> register_account(const std::filesystem::path& runtime,
                                                       const PlatformRegisterRequest& request,
                                                       platform::SecretBackend& backend, std::optional<HeldGate> gate) {
  // Validation runs before the gate is touched, so a rejected form neither gives it up nor sends
  // anything.
  TESSALY_TRY_ASSIGN(core::Json body, register_body(request));
  TESSALY_TRY_ASSIGN(PlatformSession session, post_auth_outside("/api/v1/users/register", body, gate));
  return store_and_collect(runtime, session, backend);
}

core::Result<PlatformAccountStatusV1> login(const std::filesystem::path& runtime, const PlatformLoginRequest& request,
                                            platform::SecretBackend& backend, std::optional<HeldGate> gate) {
  TESSALY_TRY_ASSIGN(core::Json body, login_body(request));
  TESSALY_TRY_ASSIGN(PlatformSession session, post_auth_outside("/api/v1/users/login", body, gate));
  return store_and_collect(runtime, session, backend);
}

}  // namespace tessaly::platform_account
