#pragma once

// Refreshing the Codex login's access token at the OAuth token endpoint, and writing the new
// tokens back into `auth.json`. The endpoint rotates the refresh token: new tokens that cannot be
// written back are kept in the secret store until a later import or status read writes them.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/secret_backend.hpp"

namespace tessaly::account {

inline constexpr std::string_view kCodexClientId = "app_EMoamEEZ73f0CkXaXp7hrann";

// The failure when the login file holds another login than the one refreshed.
inline constexpr std::string_view kLoginChangedText =
    "Codex 登录在导入期间已变化（可能运行了 codex login），登录文件保持不变。请重新导入";
// Every failure to put refreshed tokens into the login file begins with this.
inline constexpr std::string_view kLoginFileNotUpdatedText = "Codex 登录文件未能更新";

// CODEX_REFRESH_TOKEN_URL_OVERRIDE trimmed when set, valid UTF-8 and not blank; else the built-in
// endpoint. Not validated here.
std::string refresh_token_endpoint();

struct RefreshResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  bool operator==(const RefreshResponse&) const = default;
};

// The login a refresh stands for: the refresh token sent, and the account id beside it then.
struct RefreshedLogin {
  std::string refresh_token;
  std::optional<std::string> account_id;
  // The rest of the login the file held then: its access token (trimmed) and last_refresh. Tokens
  // kept by an earlier version of the program did not record it.
  struct Held {
    std::optional<std::string> access_token;
    std::optional<std::string> last_refresh;
    bool operator==(const Held&) const = default;
  };
  std::optional<Held> held;
  bool operator==(const RefreshedLogin&) const = default;
};

// The login file as the write-back will change it: not a symbolic link, within its directory and
// the read cap, JSON whose `tokens` is an object.
core::Result<core::Json> load_for_write_back(const std::filesystem::path& auth_path);

// The file's text after the change (access_token, and id_token / refresh_token when the reply has
// non-blank ones, in `tokens`; last_refresh at the top): keys sorted, two-space indent, no final
// newline. Refused, before anything is built, when it would pass the read cap.
core::Result<std::string> render_refreshed(core::Json doc, const RefreshResponse& reply, std::string_view now);

// How long the refresh request may take as a whole, its answer read to the end included.
inline constexpr std::chrono::milliseconds kRefreshDeadline{30'000};

// Checks that the refreshed tokens could be written back, posts the refresh token (no redirect is
// followed) and writes the answer back. Gives the new access token as the endpoint wrote it. An
// answer not read to its end within `deadline` is a failure, and nothing is written.
core::Result<std::string> refresh_access_token(const std::filesystem::path& auth_path,
                                               const std::optional<std::string>& refresh_token,
                                               std::string_view endpoint,
                                               platform::SecretBackend& backend = platform::default_secret_backend(),
                                               std::chrono::milliseconds deadline = kRefreshDeadline);

// Removes the temporary files of this program's write-backs and writability probes of the login file
// (".auth.json.<32 hex digits>.tmp" beside it) that no writer holds any more: a process killed inside
// the write left them, each holding a login. For a caller that holds the CLI's locks. Gives the
// removed paths.
std::vector<std::filesystem::path> remove_write_back_leftovers(const std::filesystem::path& auth_path);

// Keeps the refreshed tokens in the secret store, then, under the Codex CLI's locks (at most 30 s
// of waiting for them): re-reads the file, and when it still holds exactly `login` replaces it with
// the refreshed tokens (0600) and empties the kept item while it still holds these tokens. A file
// that already holds these tokens (a status read wrote the kept item meanwhile) counts as written.
// Any other login in the file is left alone (kLoginChangedText) and the item emptied likewise. Tokens
// that cannot be written, the locks not taken among the reasons, stay kept (a text beginning
// kLoginFileNotUpdatedText), and are said to be once the item is seen to hold them.
// No failure text holds any of the file's or the reply's text.
core::Status persist_refreshed_tokens(const std::filesystem::path& auth_path, const RefreshResponse& reply,
                                      const RefreshedLogin& login, std::string_view refreshed_at,
                                      platform::SecretBackend& backend = platform::default_secret_backend());

// Writes tokens kept from an earlier refresh into the login file while it still holds exactly the
// login they were refreshed from, and forgets them once written or once the file holds another
// (or a newer) login. A failure leaves them kept. Under the CLI's locks, it first removes what
// killed write-backs left beside the file (remove_write_back_leftovers); with nothing kept, it does
// that only when such a file is there and the locks are free at once.
core::Status retry_pending_write_back(const std::filesystem::path& auth_path,
                                      platform::SecretBackend& backend = platform::default_secret_backend());

}  // namespace tessaly::account
