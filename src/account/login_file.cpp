/*
 * Turns the bytes of a login file into an AuthState and refuses a file that is too large, not
 * regular, or linked out of its own directory. Control runs through read_auth_state: a stat, the
 * containment check, the capped read, the JSON parse, then the choice of login kind. The ID
 * token's payload is decoded in one place, which also serves account_id_of_tokens, so both take a
 * fallback account id from the same claim. No state is kept between calls.
 */
#include "account/login_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "account/usage_client.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/path_components.hpp"
#include "core/text.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;
using core::err;
using core::Json;
using files::os_error_text;

constexpr const char* kNotAFile = "Codex 登录路径不是文件，请检查 ~/.codex/auth.json";
constexpr const char* kTooLarge = "Codex 登录文件超过 64 KiB 安全上限，已拒绝解析";
constexpr const char* kReadFailed = "读取 Codex 登录文件失败: ";

// Absent, empty and whitespace-only texts count alike, so a token of spaces is treated as missing.
bool blank(const std::optional<std::string>& text) { return !text || core::trim_view(*text).empty(); }

// The members as the file has them, not trimmed. has_tokens tells an absent or null `tokens` from
// an object that merely lacks the tokens themselves.
struct AuthFile {
  std::optional<std::string> api_key;
  std::optional<std::string> auth_mode;
  std::optional<std::string> last_refresh;
  bool has_tokens = false;
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> account_id;
  std::optional<std::string> refresh_token;
};

core::Result<AuthFile> parse_auth_file(std::string_view bytes) {
  auto doc = core::parse_json(bytes);
  // The reader's text may quote a token, and this error becomes part of the message that
  // read_auth_state returns, so it is reduced first.
  if (!doc.ok()) return err(json_fault_text(doc.error()));
  if (!doc->is_object()) return err("invalid type: expected an object at the top level");
  AuthFile f;
  TESSALY_TRY_ASSIGN(f.api_key, core::optional_text_field(*doc, "OPENAI_API_KEY"));
  TESSALY_TRY_ASSIGN(f.auth_mode, core::optional_text_field(*doc, "auth_mode"));
  TESSALY_TRY_ASSIGN(f.last_refresh, core::optional_text_field(*doc, "last_refresh"));
  // A null `tokens` counts as absent; a text, number or array there fails the whole parse.
  if (auto it = doc->find("tokens"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return core::invalid_type(*it, "an object or null", "tokens");
    f.has_tokens = true;
    TESSALY_TRY_ASSIGN(f.id_token, core::optional_text_field(*it, "id_token"));
    TESSALY_TRY_ASSIGN(f.access_token, core::optional_text_field(*it, "access_token"));
    TESSALY_TRY_ASSIGN(f.account_id, core::optional_text_field(*it, "account_id"));
    TESSALY_TRY_ASSIGN(f.refresh_token, core::optional_text_field(*it, "refresh_token"));
  }
  return f;
}

core::Result<IdTokenClaims> parse_claims(std::string_view bytes) {
  auto doc = core::parse_json(bytes);
  // The error texts of this function do not reach the user: decode_id_token_claims replaces
  // whatever comes back with one message of its own.
  if (!doc.ok() || !doc->is_object()) return err("");
  IdTokenClaims c;
  TESSALY_TRY_ASSIGN(c.email, core::optional_text_field(*doc, "email"));
  TESSALY_TRY_ASSIGN(c.name, core::optional_text_field(*doc, "name"));
  if (auto it = doc->find("exp"); it != doc->end() && !it->is_null()) {
    // Integers only: 1.5 and 1e3 are both floating-point to the reader and are refused.
    if (!it->is_number_integer()) return err("");
    // A value such as 9223372036854775808 is one above the signed maximum and could not be held by
    // the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return err("");
    c.exp = it->get<std::int64_t>();
  }
  if (auto it = doc->find(std::string(kAuthNamespaceClaim)); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return err("");
    c.has_auth_claims = true;
    TESSALY_TRY_ASSIGN(c.chatgpt_account_id, core::optional_text_field(*it, "chatgpt_account_id"));
    TESSALY_TRY_ASSIGN(c.chatgpt_plan_type, core::optional_text_field(*it, "chatgpt_plan_type"));
  }
  return c;
}

// Needs an existing path, since realpath fails otherwise. Given a null buffer, realpath allocates
// the result, which is released with free once copied.
core::Result<fs::path> canonical_of(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return err(os_error_text(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

core::Result<std::string> read_login_file(const fs::path& path) {
  std::string out;
  if (int e = files::read_file(path, out, kAuthFileCap)) {
    // read_auth_state has already checked type and size, but the file may be replaced before it is
    // opened here, so the read's own codes are mapped to the same messages.
    if (e == files::kNotRegularFile || e == EISDIR) return err(kNotAFile);
    return err(e == EFBIG ? kTooLarge : kReadFailed + os_error_text(e));
  }
  return out;
}

std::optional<std::string> account_id_of_tokens(const Json& tokens) {
  if (!tokens.is_object()) return std::nullopt;
  // An empty text still counts as the id and is returned as it is. A value of another type falls
  // through to the ID token, where a decoding failure gives none, not an error.
  if (auto it = tokens.find("account_id"); it != tokens.end() && it->is_string()) return it->get<std::string>();
  auto id = tokens.find("id_token");
  if (id == tokens.end() || !id->is_string()) return std::nullopt;
  auto claims = decode_id_token_claims(id->get_ref<const std::string&>());
  if (!claims.ok() || !claims->has_auth_claims) return std::nullopt;
  return claims->chatgpt_account_id;
}

std::string json_fault_text(std::string_view reader_text) {
  constexpr std::string_view kAt = "parse error at line ";
  // These two faults come first because the reader's text for them can quote the key or the
  // number; a fixed phrase is returned in its place.
  if (reader_text.starts_with("duplicate key")) return "duplicate key";
  if (reader_text.find("number overflow") != std::string_view::npos) return "number overflow";
  std::size_t at = reader_text.find(kAt);
  // Text of an unknown shape is replaced as a whole, since it cannot be told whether it quotes
  // input.
  if (at == std::string_view::npos) return "invalid JSON";
  std::string_view text = reader_text.substr(at);
  // "...: syntax error while parsing value - invalid literal; last read: '<input>'; expected ...": the
  // lexer's words and the names of token kinds hold no input, the last-read fragment does.
  if (std::size_t cut = text.find("; last read"); cut != std::string_view::npos) text = text.substr(0, cut);
  return std::string(text);
}

core::OrderedJson AccountProfileV1::to_json() const {
  // An absent value becomes null, so the object has the same five keys for any profile.
  auto text = [](const std::optional<std::string>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
  };
  core::OrderedJson j = core::OrderedJson::object();
  j["email"] = text(email);
  j["name"] = text(name);
  j["planType"] = text(plan_type);
  j["accountId"] = text(account_id);
  j["tokenExpiresAt"] = text(token_expires_at);
  return j;
}

core::Status ensure_within_codex_home(const fs::path& file) {
  auto canonical_file = canonical_of(file);
  if (!canonical_file.ok()) return err("解析 Codex 登录文件路径失败: " + canonical_file.error());
  auto parent = core::path_parent(file);
  if (!parent) return {};
  // A bare file name has an empty parent, which realpath would refuse, so "." takes its place.
  auto canonical_parent = canonical_of(parent->empty() ? fs::path(".") : *parent);
  if (!canonical_parent.ok()) return err("解析 Codex 目录失败: " + canonical_parent.error());
  // With /h/.codex/auth.json linked to /tmp/a.json, /tmp/a.json does not start with /h/.codex and
  // is refused. A .codex folder that is itself a link passes, because both sides are resolved.
  if (!core::path_starts_with(*canonical_file, *canonical_parent))
    return err("Codex 登录文件指向 Codex 目录之外，已拒绝读取");
  return {};
}

core::Result<IdTokenClaims> decode_id_token_claims(std::string_view id_token) {
  std::size_t first = id_token.find('.');
  // A missing first dot is carried on as npos, so one test below covers both dots. In "aa.bbb.cc"
  // the dots are at 2 and 6, and the payload is the 6 - 2 - 1 = 3 characters from 3, "bbb".
  std::size_t second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (second == std::string_view::npos)
    return err("Codex 登录文件中的 id_token 不是有效 JWT，请运行 codex login 重新登录");
  auto payload = core::base64url_decode_unpadded(id_token.substr(first + 1, second - first - 1));
  if (!payload) return err("Codex 登录文件中的 id_token 编码损坏，请运行 codex login 重新登录");
  auto claims = parse_claims(*payload);
  if (!claims.ok()) return err("Codex 登录文件中的 id_token 内容损坏，请运行 codex login 重新登录");
  return claims;
}

core::Result<AuthState> read_auth_state(const fs::path& auth_path) {
  struct stat st {};
  if (::stat(auth_path.c_str(), &st) != 0) {
    // This must come before the containment check, whose realpath would turn a missing file into
    // an error. stat follows links, so a link to nothing is NotLoggedIn too.
    if (errno == ENOENT) return AuthState{};
    return err(kReadFailed + os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return err(kNotAFile);
  if (st.st_size > static_cast<off_t>(kAuthFileCap)) return err(kTooLarge);
  TESSALY_TRY(ensure_within_codex_home(auth_path));
  TESSALY_TRY_ASSIGN(std::string bytes, read_login_file(auth_path));
  auto file = parse_auth_file(bytes);
  if (!file.ok())
    return err("Codex 登录文件内容损坏，无法解析（" + file.error() + "）。可备份后运行 codex login 重新登录");

  AuthState state;
  // Tokens win over an API key: a file with both is a ChatGpt login. One usable token of the two
  // is enough to go on; with neither, a blank key leaves the state NotLoggedIn.
  if (!(file->has_tokens && (!blank(file->id_token) || !blank(file->access_token)))) {
    if (!blank(file->api_key)) {
      state.kind = AuthState::Kind::ApiKey;
      state.auth_mode = file->auth_mode;
    }
    return state;
  }

  std::optional<IdTokenClaims> claims;
  if (file->id_token) {
    TESSALY_TRY_ASSIGN(claims, decode_id_token_claims(*file->id_token));
  }
  // Reached with a good ID token alone, since the test above asks for only one of the two. A
  // damaged ID token is reported before this.
  if (blank(file->access_token)) return err("Codex 登录文件缺少 access_token，请运行 codex login 重新登录");

  state.kind = AuthState::Kind::ChatGpt;
  state.access_token = core::trim(*file->access_token);
  state.auth_mode = file->auth_mode;
  state.last_refresh = file->last_refresh;
  // The file's own id goes first and the claim is only the fallback, the same order as in
  // account_id_of_tokens, whose result is compared with the login at a write-back.
  if (file->account_id) {
    state.account_id = file->account_id;
  } else if (claims && claims->has_auth_claims) {
    state.account_id = claims->chatgpt_account_id;
  }
  // A blank token stays none, and refresh_access_token then asks for a new login without
  // contacting the endpoint.
  if (!blank(file->refresh_token)) state.refresh_token = core::trim(*file->refresh_token);
  if (claims) {
    state.profile.email = claims->email;
    state.profile.name = claims->name;
    state.profile.plan_type = claims->chatgpt_plan_type;
    if (claims->exp) state.profile.token_expires_at = rfc3339_from_unix(*claims->exp);
  }
  state.profile.account_id = state.account_id;
  return state;
}

}  // namespace tessaly::account
