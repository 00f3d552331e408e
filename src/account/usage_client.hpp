#pragma once

// The Codex account service's usage endpoint, its records, and the subsystem's time stamps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::account {

inline constexpr std::string_view kCodexUserAgent = "codex_cli_rs/0.9.16";

struct UsageWindowV1 {
  std::uint8_t used_percent = 0;
  std::uint64_t limit_window_seconds = 0;
  std::uint64_t reset_after_seconds = 0;
  std::optional<std::string> reset_at;

  core::OrderedJson to_json() const;
  // Reading back: required keys with their types, no rounding or clamping.
  static std::optional<UsageWindowV1> from_json(const core::Json& value);
};

struct UsageCreditsV1 {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::string> balance;

  core::OrderedJson to_json() const;
  static std::optional<UsageCreditsV1> from_json(const core::Json& value);
};

struct AccountUsageV1 {
  std::string fetched_at;
  bool allowed = true;
  bool limit_reached = false;
  std::optional<UsageWindowV1> primary_window;
  std::optional<UsageWindowV1> secondary_window;
  std::optional<UsageCreditsV1> credits;

  core::OrderedJson to_json() const;
  static std::optional<AccountUsageV1> from_json(const core::Json& value);
};

struct UsageFetchError {
  enum class Kind { AuthExpired, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

// TESSALY_ACCOUNT_API_BASE trimmed when set, valid UTF-8 and not blank; else the built-in base.
std::string account_api_base();
// The base without its trailing "/" characters, then "/wham/usage".
std::string usage_url(std::string_view base);

struct UsageFetch {
  std::optional<AccountUsageV1> usage;
  std::optional<UsageFetchError> error;
};
// How long the usage request may take as a whole, its answer read to the end included.
inline constexpr std::chrono::milliseconds kUsageDeadline{30'000};

// One GET of the usage address with the login's bearer. Addresses that are neither HTTPS nor HTTP
// to this machine are refused before anything is sent. A redirect is not followed: it fails, and so
// does an answer not read to its end within `deadline`.
UsageFetch fetch_usage(std::string_view base, std::string_view access_token,
                       const std::optional<std::string>& account_id,
                       std::chrono::milliseconds deadline = kUsageDeadline);

// Builds the record from a parsed answer; `fetched_at` is the time stamp to carry.
AccountUsageV1 usage_from_answer(const core::Json& body, std::string fetched_at);
// One window of an answer: used_percent rounded half away from zero and clamped to 0..100.
std::optional<UsageWindowV1> parse_window(const core::Json* value);

// RFC 3339 UTC with whole seconds ("1970-01-01T00:00:00Z"); none outside the years 0000..9999.
std::optional<std::string> rfc3339_from_unix(std::int64_t seconds);
// The current time in that form (a clock before 1970 counts as 0); "生成当前时间失败" when it has none.
core::Result<std::string> rfc3339_now();
// Seconds since the epoch of an RFC 3339 date-time (any offset, optional fraction dropped).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// A value that can stand in an HTTP header as it is: no CR, LF, NUL or other control character.
bool header_value_safe(std::string_view value);

// HTTPS, or plain HTTP to localhost, 127.0.0.1 or [::1] (exact host after parsing). A bearer or a
// refresh token goes only to such an address.
enum class EndpointCheck { Ok, NotUrl, NotSecure };
EndpointCheck check_credential_endpoint(std::string_view address);

}  // namespace tessaly::account
