#include "account/token_refresh.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "account/auth_file_lock.hpp"
#include "account/login_file.hpp"
#include "account/pending_tokens.hpp"
#include "account/usage_client.hpp"
#include "core/build_config.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "http/http_client.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;
using core::err;
using core::Json;
using std::chrono::milliseconds;

constexpr std::size_t kRefreshBodyCap = 65'536;
constexpr const char* kNoTokens = "Codex 登录文件缺少 tokens，已停止写回";
constexpr const char* kOverCap = "刷新后的 Codex 登录文件将超过 64 KiB 安全上限";

bool blank(const std::optional<std::string>& text) { return !text || core::trim_view(*text).empty(); }

core::Result<RefreshResponse> parse_reply(std::string_view body) {
  auto doc = core::parse_json(body);
  if (!doc.ok() || !doc->is_object()) return err("");
  RefreshResponse r;
  for (auto [key, slot] :
       {std::pair{"id_token", &r.id_token}, {"access_token", &r.access_token}, {"refresh_token", &r.refresh_token}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return err("");
    *slot = it->get<std::string>();
  }
  return r;
}

// What the pretty form adds to the compact one: per member a newline, its indent (and for objects the
// space after ":"), per non-empty container the closing newline and indent. Stops once past `limit`.
std::size_t pretty_overhead(const Json& root, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 0}};
  std::size_t total = 0;
  while (!stack.empty() && total <= limit) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured() || value->empty()) continue;
    const std::size_t per_member = 1 + 2 * (depth + 1) + (value->is_object() ? 1 : 0);
    total += value->size() * per_member + 1 + 2 * depth;
    for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return total;
}

fs::path folder_of(const fs::path& auth_path) {
  return auth_path.parent_path().empty() ? fs::path(".") : auth_path.parent_path();
}

// Writes the would-be file to a temporary file beside the login file, flushes and removes it. The
// file has the name of an atomic write's temporary file and is locked as one, so that a clean-up of
// killed write-backs leaves it while it is written, and removes it once a kill has left it behind.
core::Status prove_writable(const fs::path& auth_path, std::string_view content) {
  files::LockedTemp temp;
  int e = files::create_locked_temp(folder_of(auth_path), auth_path.filename().native(), 0600, temp);
  if (e == 0) {
    e = files::write_all(temp.fd.get(), content, temp.path);
    if (e == 0) e = files::sync_file(temp.fd.get(), temp.path);
    temp.fd.reset();
    ::unlink(temp.path.c_str());
  }
  if (e != 0)
    return err("无法写入 Codex 登录文件所在目录（" + files::os_error_text(e) + "），已停止刷新，登录文件保持不变");
  return {};
}

// A token of `tokens`, trimmed; none when absent, not a text or blank.
std::optional<std::string> token_of(const Json& tokens, const char* key) {
  auto it = tokens.find(key);
  if (it == tokens.end() || !it->is_string()) return std::nullopt;
  std::string trimmed = core::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> refresh_token_of(const Json& tokens) { return token_of(tokens, "refresh_token"); }

std::optional<std::string> last_refresh_of(const Json& doc) {
  auto it = doc.find("last_refresh");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

RefreshedLogin::Held held_login(const Json& doc) {
  return {token_of(doc.at("tokens"), "access_token"), last_refresh_of(doc)};
}

enum class Holds { TheLogin, TheReply, Other };

// What a loaded login file holds, set against the refresh of `login` that `reply` answered at
// `refreshed_at`.
Holds judge_file(const Json& doc, const RefreshResponse& reply, const RefreshedLogin& login,
                 std::string_view refreshed_at) {
  const Json& tokens = doc.at("tokens");
  if (account_id_of_tokens(tokens) != login.account_id) return Holds::Other;
  const auto refresh = refresh_token_of(tokens);
  const auto last = last_refresh_of(doc);
  const bool rotated = !blank(reply.refresh_token) && core::trim(*reply.refresh_token) != login.refresh_token;
  // Exactly what the write-back would leave: another process wrote these tokens already.
  const std::string new_refresh = blank(reply.refresh_token) ? login.refresh_token : core::trim(*reply.refresh_token);
  if (token_of(tokens, "access_token") == core::trim(reply.access_token.value_or("")) && refresh == new_refresh &&
      last == refreshed_at && (blank(reply.id_token) || token_of(tokens, "id_token") == core::trim(*reply.id_token)))
    return Holds::TheReply;
  if (refresh != login.refresh_token) return Holds::Other;
  if (login.held) {
    const RefreshedLogin::Held now = held_login(doc);
    return now.access_token == login.held->access_token && now.last_refresh == login.held->last_refresh
               ? Holds::TheLogin
               : Holds::Other;
  }
  // Kept without the rest of the login: written only over a refresh token the endpoint has retired
  // (no one can have renewed the login with it since), in a file whose last refresh is not later.
  if (!rotated) return Holds::Other;
  if (!last) return Holds::TheLogin;
  const auto file_at = parse_rfc3339(*last);
  const auto ours = parse_rfc3339(refreshed_at);
  return file_at && ours && *file_at <= *ours ? Holds::TheLogin : Holds::Other;
}

// Owner-only, whatever the replaced file's mode was. The file was just renamed into place under the
// CLI's locks; a descriptor that does not follow links is changed.
void make_owner_only(const fs::path& auth_path) {
  int fd = ::open(auth_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  ::close(fd);
}

struct WriteBack {
  enum class Kind { Written, LoginChanged, Failed };
  Kind kind = Kind::Written;
  std::string detail;  // why it was not written
};

// The write-back proper; the caller holds the CLI's locks.
WriteBack write_back_locked(const fs::path& auth_path, const RefreshResponse& reply, const RefreshedLogin& login,
                            std::string_view refreshed_at) {
  using Kind = WriteBack::Kind;
  struct stat st {};
  if (::lstat(auth_path.c_str(), &st) != 0 && errno == ENOENT)
    return {Kind::LoginChanged, std::string(kLoginChangedText)};
  auto doc = load_for_write_back(auth_path);
  if (!doc.ok()) {
    if (doc.error() == kNoTokens) return {Kind::LoginChanged, std::string(kLoginChangedText)};
    return {Kind::Failed, doc.error()};
  }
  switch (judge_file(*doc, reply, login, refreshed_at)) {
    case Holds::TheReply: return {Kind::Written, {}};
    case Holds::Other: return {Kind::LoginChanged, std::string(kLoginChangedText)};
    case Holds::TheLogin: break;
  }
  auto text = render_refreshed(std::move(doc).value(), reply, refreshed_at);
  if (!text.ok()) return {Kind::Failed, text.error()};
  auto written = transaction::managed_write(auth_path, *text, {.owner_only = true, .follow_link = true});
  if (!written.ok()) return {Kind::Failed, "写回 Codex 登录文件失败: " + written.error()};
  make_owner_only(auth_path);
  return {Kind::Written, {}};
}

}  // namespace

std::string refresh_token_endpoint() {
  if (const char* raw = std::getenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE"); raw && core::is_valid_utf8(raw)) {
    std::string trimmed = core::trim(raw);
    if (!trimmed.empty()) return trimmed;
  }
  return core::build::kRefreshTokenUrl;
}

core::Result<Json> load_for_write_back(const fs::path& auth_path) {
  struct stat st {};
  if (::lstat(auth_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return err("Codex 登录文件是符号链接，已拒绝写回刷新结果");
  TESSALY_TRY(ensure_within_codex_home(auth_path));
  TESSALY_TRY_ASSIGN(std::string bytes, read_login_file(auth_path));
  auto doc = core::parse_json(bytes);
  if (!doc.ok()) return err("Codex 登录文件内容损坏，无法写回刷新结果（" + json_fault_text(doc.error()) + "）");
  auto tokens = doc->is_object() ? doc->find("tokens") : doc->end();
  if (!doc->is_object() || tokens == doc->end() || !tokens->is_object()) return err(kNoTokens);
  return std::move(doc).value();
}

core::Result<std::string> render_refreshed(Json doc, const RefreshResponse& reply, std::string_view now) {
  Json& tokens = doc["tokens"];
  tokens["access_token"] = core::trim(reply.access_token.value_or(""));
  if (!blank(reply.id_token)) tokens["id_token"] = core::trim(*reply.id_token);
  if (!blank(reply.refresh_token)) tokens["refresh_token"] = core::trim(*reply.refresh_token);
  doc["last_refresh"] = std::string(now);
  // The pretty form's size from the compact one, so that a deeply nested file is refused before
  // its indentation is ever built. nlohmann's default object keeps its keys sorted at every level.
  // The overhead first: it grows with the square of the depth, so it also keeps the (recursive)
  // writers away from deep nesting.
  const std::size_t overhead = pretty_overhead(doc, kAuthFileCap);
  if (overhead > kAuthFileCap) return err(kOverCap);
  std::string compact = core::to_compact(doc);
  if (compact.size() > kAuthFileCap - overhead) return err(kOverCap);
  std::string pretty = core::to_pretty(doc);
  if (pretty.size() > kAuthFileCap) return err(kOverCap);
  return pretty;
}

core::Status persist_refreshed_tokens(const fs::path& auth_path, const RefreshResponse& reply,
                                      const RefreshedLogin& login, std::string_view refreshed_at,
                                      platform::SecretBackend& backend) {
  // The endpoint has retired the refresh token that the file still holds: the new tokens are kept
  // before any lock is waited for, so that an end of the process meanwhile loses no login.
  const PendingTokens pending{login, reply, std::string(refreshed_at)};
  auto kept = keep_pending_tokens(auth_path, pending, backend);
  WriteBack done;
  {
    // Held until the tokens are either in the file or kept, so a status read's retry never sees half.
    auto lock = AuthFileLock::acquire(auth_path);
    done = lock.ok() ? write_back_locked(auth_path, reply, login, refreshed_at)
                     : WriteBack{WriteBack::Kind::Failed, lock.error()};
    // Only these tokens: another process may have refreshed the login just written and kept its own.
    if (done.kind != WriteBack::Kind::Failed && kept.ok())
      (void)clear_pending_tokens_if_kept(auth_path, pending, backend);
  }
  switch (done.kind) {
    case WriteBack::Kind::Written: return {};
    case WriteBack::Kind::LoginChanged: return err(done.detail);
    case WriteBack::Kind::Failed: break;
  }
  // Said to be kept only once the item is seen to hold them: another process may have emptied it
  // meanwhile, or kept the tokens of another refresh there, which stay.
  auto held = read_pending_tokens(auth_path, backend);
  if (!held) {
    kept = keep_pending_tokens(auth_path, pending, backend);
    if (kept.ok()) held = read_pending_tokens(auth_path, backend);
    if (kept.ok() && held != pending) kept = err("暂存后未能读回");
  } else if (*held != pending) {
    kept = err("暂存处已存有另一次刷新得到的登录");
  }
  if (!kept.ok())
    return err(std::string(kLoginFileNotUpdatedText) + "（" + done.detail + "），刷新得到的新登录也无法暂存（" +
               kept.error() + "）。请在终端运行 codex login 重新登录");
  return err(std::string(kLoginFileNotUpdatedText) + "（" + done.detail +
             "）。刷新得到的新登录已暂存在 Tessaly 中，下次导入或查看账号状态时会自动写回");
}

core::Result<std::string> refresh_access_token(const fs::path& auth_path,
                                               const std::optional<std::string>& refresh_token,
                                               std::string_view endpoint, platform::SecretBackend& backend,
                                               milliseconds deadline) {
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
  // The endpoint rotates the refresh token: never ask for new tokens that cannot be stored. The file
  // must still hold the login being refreshed, its changed form must fit the read cap, and a file of
  // that size must be writable beside it.
  TESSALY_TRY_ASSIGN(Json doc, load_for_write_back(auth_path));
  if (refresh_token_of(doc["tokens"]) != *refresh_token) return err(std::string(kLoginChangedText));
  const RefreshedLogin login{*refresh_token, account_id_of_tokens(doc["tokens"]), held_login(doc)};
  TESSALY_TRY_ASSIGN(std::string now, rfc3339_now());
  {
    RefreshResponse same;
    if (auto it = doc["tokens"].find("access_token"); it != doc["tokens"].end() && it->is_string())
      same.access_token = it->get<std::string>();
    auto would_be = render_refreshed(std::move(doc), same, now);
    if (!would_be.ok()) return err(would_be.error() + "，已停止刷新，登录文件保持不变");
    TESSALY_TRY(prove_writable(auth_path, *would_be));
  }

  http::HttpClientConfig config;
  config.timeouts = {milliseconds(5000), milliseconds(15000), milliseconds(8000)};
  config.proxy = http::proxy_from_environment();
  config.follow_redirects = false;  // a redirect would post the refresh token to an unchecked address
  http::HttpClient client(config);
  http::HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  core::OrderedJson body = core::OrderedJson::object();
  body["client_id"] = kCodexClientId;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = *refresh_token;
  request.body = core::to_compact(body);
  request.overall_timeout = deadline;  // a service that trickles its answer is not waited for without end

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
  // Stamped when the answer came, so a later write-back of kept tokens tells the same time.
  if (auto answered = rfc3339_now(); answered.ok()) now = std::move(answered).value();

  TESSALY_TRY(persist_refreshed_tokens(auth_path, *reply, login, now, backend));
  return *reply->access_token;
}

std::vector<fs::path> remove_write_back_leftovers(const fs::path& auth_path) {
  return files::remove_abandoned_temps(folder_of(auth_path), {auth_path.filename().string()});
}

core::Status retry_pending_write_back(const fs::path& auth_path, platform::SecretBackend& backend) {
  if (!read_pending_tokens(auth_path, backend)) {
    // Nothing to write: the locks are taken only when a killed write-back left its file, and not
    // waited for (a later call removes it).
    std::vector<std::string> names;
    if (files::list_dir(folder_of(auth_path), names) != 0) return {};
    const std::string target = auth_path.filename().string();
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& name) { return files::is_temp_name_for(name, target); }))
      return {};
    if (auto lock = AuthFileLock::acquire(auth_path, milliseconds(0)); lock.ok())
      (void)remove_write_back_leftovers(auth_path);
    return {};
  }
  auto not_updated = [](const std::string& why) {
    return err(std::string(kLoginFileNotUpdatedText) + "（" + why +
               "）。上次刷新得到的新登录仍暂存在 Tessaly 中，下次导入或查看账号状态时会再次写回");
  };
  auto lock = AuthFileLock::acquire(auth_path);
  if (!lock.ok()) return not_updated(lock.error());
  (void)remove_write_back_leftovers(auth_path);
  // Read again under the locks: another process may have written them back meanwhile.
  auto pending = read_pending_tokens(auth_path, backend);
  if (!pending) return {};
  WriteBack done = write_back_locked(auth_path, pending->reply, pending->login, pending->refreshed_at);
  if (done.kind == WriteBack::Kind::Failed) return not_updated(done.detail);
  // Written (now or before), or the file holds another login, which supersedes the kept one.
  (void)clear_pending_tokens_if_kept(auth_path, *pending, backend);
  return {};
}

}  // namespace tessaly::account
