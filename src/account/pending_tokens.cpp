/*
 * Keeps the outcome of one token refresh as a compact JSON object in the secret store, reads it
 * back and empties it. Writer and reader must agree on the member names and on what null means,
 * because clearing compares the item read back with the caller's tokens and acts only when they
 * are equal. No copy is held in memory, so each call sees what the store has at that moment.
 */
#include "account/pending_tokens.hpp"

#include "core/ids.hpp"
#include "secrets/named_secrets.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::account {
namespace {

using core::Json;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// False only for a value of the wrong type. An absent or null member succeeds and leaves `out` as
// it was, so callers check required members themselves.
bool read_text(const Json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string pending_tokens_slot(const std::filesystem::path& auth_path) {
  // The folder's real path: every name of it (a link, "/./", "..") finds the same item.
  const std::filesystem::path folder =
      auth_path.parent_path().empty() ? std::filesystem::path(".") : auth_path.parent_path();
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(folder, error);
  // Only the folder is resolved, not the file name: with /a/link leading to /a/real,
  // /a/link/auth.json gives /a/real/auth.json.
  const std::filesystem::path key = error ? auth_path : real / auth_path.filename();
  return "codex-refresh-pending-" + core::sha256_hex(transaction::path_text(key));
}

core::Status keep_pending_tokens(const std::filesystem::path& auth_path, const PendingTokens& tokens,
                                 platform::SecretBackend& backend) {
  Json doc = Json::object();
  doc["replacedRefreshToken"] = tokens.login.refresh_token;
  doc["accountId"] = optional_text(tokens.login.account_id);
  // Both members are written even when their values are null: their presence alone tells the
  // reader that `held` was set. Leaving out nulls would lose an empty `held`, and the item would
  // no longer equal the tokens it was made from.
  if (tokens.login.held) {
    doc["replacedAccessToken"] = optional_text(tokens.login.held->access_token);
    doc["replacedLastRefresh"] = optional_text(tokens.login.held->last_refresh);
  }
  // The reply goes in untrimmed, so that it reads back equal; trimming happens when the login file
  // is written.
  doc["idToken"] = optional_text(tokens.reply.id_token);
  doc["accessToken"] = optional_text(tokens.reply.access_token);
  doc["refreshToken"] = optional_text(tokens.reply.refresh_token);
  doc["refreshedAt"] = tokens.refreshed_at;
  auto kept = secrets::protect_named_bytes(pending_tokens_slot(auth_path), core::to_compact(doc), backend);
  if (!kept.ok()) return std::move(kept).take_error();
  return {};
}

std::optional<PendingTokens> read_pending_tokens(const std::filesystem::path& auth_path,
                                                 platform::SecretBackend& backend) {
  auto bytes = secrets::unprotect_named_bytes(pending_tokens_slot(auth_path), "", secrets::kStorageKeychain, backend);
  // An emptied item, a missing one and a store failure all look the same to the caller.
  if (!bytes.ok() || bytes->empty()) return std::nullopt;
  auto doc = core::parse_json(*bytes);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  PendingTokens t;
  std::optional<std::string> replaced, at;
  if (!read_text(*doc, "replacedRefreshToken", replaced) || !read_text(*doc, "accountId", t.login.account_id) ||
      !read_text(*doc, "idToken", t.reply.id_token) || !read_text(*doc, "accessToken", t.reply.access_token) ||
      !read_text(*doc, "refreshToken", t.reply.refresh_token) || !read_text(*doc, "refreshedAt", at))
    return std::nullopt;
  // A write-back needs the login it replaces, the time and a new access token. The account id, ID
  // token and new refresh token may be none.
  if (!replaced || !at || !t.reply.access_token) return std::nullopt;
  // Items kept by an earlier version have neither member: the rest of their login is unknown.
  if (doc->contains("replacedAccessToken") || doc->contains("replacedLastRefresh")) {
    // One of the two members is enough; the other then stays none.
    RefreshedLogin::Held held;
    if (!read_text(*doc, "replacedAccessToken", held.access_token) ||
        !read_text(*doc, "replacedLastRefresh", held.last_refresh))
      return std::nullopt;
    t.login.held = std::move(held);
  }
  t.login.refresh_token = std::move(*replaced);
  t.refreshed_at = std::move(*at);
  return t;
}

core::Status clear_pending_tokens_if_kept(const std::filesystem::path& auth_path, const PendingTokens& tokens,
                                          platform::SecretBackend& backend) {
  // When nothing readable is kept, the empty optional differs from `tokens`, so this returns
  // success without touching the store.
  if (read_pending_tokens(auth_path, backend) != tokens) return {};
  // Storing an empty text is how the item is cleared; read_pending_tokens takes it as nothing
  // kept.
  auto cleared = secrets::protect_named_bytes(pending_tokens_slot(auth_path), "", backend);
  if (!cleared.ok()) return std::move(cleared).take_error();
  return {};
}

}  // namespace tessaly::account
