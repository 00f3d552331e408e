/*
 * Turns the login in auth.json into a stored account snapshot. Control runs from the login check
 * through an optional token refresh and the usage query to persisting the snapshot, and ends by
 * collecting a status that reads the stored record back. A usage failure other than an expired
 * login does not stop the import; it only changes the message returned.
 */
#include "account/account_import.hpp"

#include <chrono>

#include "account/token_refresh.hpp"
#include "account/usage_client.hpp"
#include "core/paths.hpp"

namespace tessaly::account {
namespace {

constexpr const char* kImported = "已把当前账号信息导入到本地";

// A missing or unparsable expiry counts as not expiring, so no refresh is spent on a guess; a
// token that has in fact expired is then caught by the AuthExpired answer of the usage call.
bool expires_soon(const std::optional<std::string>& expires_at) {
  if (!expires_at) return false;
  auto at = parse_rfc3339(*expires_at);
  if (!at) return false;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // With a margin of 60 and now at 1000, an expiry of 1060 refreshes and 1061 does not. A time
  // already past also refreshes.
  return *at <= now.count() + kRefreshMargin;
}

}  // namespace

core::Result<CodexAccountStatusV1> import_codex_account(const std::filesystem::path& codex_home,
                                                        const std::filesystem::path& runtime_dir,
                                                        std::string_view api_base, platform::SecretBackend& backend) {
  const std::string endpoint = refresh_token_endpoint();
  const std::filesystem::path auth_path = codex_home / "auth.json";
  // Tokens that an earlier refresh could not write back go in first: the file's own refresh
  // token has been retired by then.
  TESSALY_TRY(retry_pending_write_back(auth_path, backend));
  TESSALY_TRY_ASSIGN(AuthState login, read_auth_state(auth_path));
  if (login.kind == AuthState::Kind::ApiKey)
    return core::err(
        "当前是 API Key 登录方式，没有可导入的 Codex 账号信息。如需使用账号配额，请运行 codex login 改用账号登录");
  if (login.kind == AuthState::Kind::NotLoggedIn)
    return core::err("未检测到 Codex 登录。请先在终端运行 codex login，再回到此页导入");

  // Checked before the refresh and usage calls, which keeps the message's statement that no
  // request was sent true.
  if (!header_value_safe(login.access_token) || (login.account_id && !header_value_safe(*login.account_id)))
    return core::err(
        "Codex 登录文件中的 access_token 或 account_id 含有换行等控制字符，已停止导入，未发送任何请求。"
        "可备份后运行 codex login 重新登录");

  std::string access_token = login.access_token;
  AccountProfileV1 profile = login.profile;
  bool refreshed = false;

  if (expires_soon(profile.token_expires_at)) {
    TESSALY_TRY_ASSIGN(access_token, refresh_access_token(auth_path, login.refresh_token, endpoint, backend));
    refreshed = true;
    // The profile, with its expiry, is read again from the refreshed file. If the file no longer
    // holds a ChatGpt login, the profile from the first read is kept.
    TESSALY_TRY_ASSIGN(AuthState again, read_auth_state(auth_path));
    if (again.kind == AuthState::Kind::ChatGpt) profile = again.profile;
  }

  UsageFetch fetch = fetch_usage(api_base, access_token, login.account_id);
  if (fetch.error && fetch.error->kind == UsageFetchError::Kind::AuthExpired) {
    // A token refused right after its refresh ends the import, since another refresh would reuse
    // the refresh token from the first read.
    if (refreshed) return core::err(fetch.error->message);
    TESSALY_TRY_ASSIGN(access_token, refresh_access_token(auth_path, login.refresh_token, endpoint, backend));
    fetch = fetch_usage(api_base, access_token, login.account_id);
    if (fetch.error && fetch.error->kind == UsageFetchError::Kind::AuthExpired) return core::err(fetch.error->message);
  }
  std::string message = fetch.error ? "账号信息已导入，但用量获取失败：" + fetch.error->message : kImported;

  TESSALY_TRY_ASSIGN(std::string imported_at, rfc3339_now());
  TESSALY_TRY(persist_snapshot(runtime_dir, build_snapshot(profile, fetch.usage, std::move(imported_at)), backend));
  // Has to follow the persist, because the status loads the snapshot from runtime_dir. Its own
  // message is then replaced by the import's.
  TESSALY_TRY_ASSIGN(CodexAccountStatusV1 status, collect_account_status(codex_home, runtime_dir, backend));
  status.message = std::move(message);
  return status;
}

core::Result<CodexAccountStatusV1> import_codex_account_inner() {
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  TESSALY_TRY_ASSIGN(std::filesystem::path home, core::codex_home_dir());
  return import_codex_account(home, paths.runtime, account_api_base());
}

}  // namespace tessaly::account
