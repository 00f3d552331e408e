#pragma once

// Codex's login file `auth.json`: which login it holds, and the profile from its ID token.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::account {

// The claim under which OpenAI's ID tokens carry the ChatGPT account claims.
inline constexpr std::string_view kAuthNamespaceClaim = "https://api.openai.com/auth";
inline constexpr std::size_t kAuthFileCap = 65'536;

struct AccountProfileV1 {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> plan_type;
  std::optional<std::string> account_id;
  std::optional<std::string> token_expires_at;

  core::OrderedJson to_json() const;
};

struct IdTokenClaims {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::int64_t> exp;
  bool has_auth_claims = false;
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> chatgpt_plan_type;
};

struct AuthState {
  enum class Kind { NotLoggedIn, ApiKey, ChatGpt };
  Kind kind = Kind::NotLoggedIn;
  std::optional<std::string> auth_mode;  // ApiKey and ChatGpt
  // ChatGpt only:
  std::string access_token;  // trimmed, never empty
  std::optional<std::string> last_refresh;
  std::optional<std::string> account_id;
  std::optional<std::string> refresh_token;  // trimmed, never empty
  AccountProfileV1 profile;
};

// Reads `auth.json` (the path the caller formed in the Codex home). A missing file is NotLoggedIn.
core::Result<AuthState> read_auth_state(const std::filesystem::path& auth_path);

// The file, links resolved, lies under its own directory (also resolved), by path components.
core::Status ensure_within_codex_home(const std::filesystem::path& file);

// The claims of a compact JWT, decoded without verification.
core::Result<IdTokenClaims> decode_id_token_claims(std::string_view id_token);

// The whole login file, read through one descriptor that must name a regular file within the cap.
core::Result<std::string> read_login_file(const std::filesystem::path& auth_path);

// The account id a login's `tokens` object stands for: its `account_id` when that is a text, else
// the ID token's ChatGPT account claim (none when neither can be read).
std::optional<std::string> account_id_of_tokens(const core::Json& tokens);

// The JSON reader's description of a fault without any of the input's text (the reader quotes the
// bytes it read last, and a duplicated key by name): the position and the kind of the fault.
std::string json_fault_text(std::string_view reader_text);

}  // namespace tessaly::account
