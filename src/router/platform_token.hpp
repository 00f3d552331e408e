#pragma once

// Platform access keys: the platform API base and gateway, the key prefix, and a key's verification and billing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/http_client.hpp"

namespace tessaly::router {

// The platform API base: TESSALY_PLATFORM_API_BASE (trimmed, trailing "/" removed) when that
// leaves something, else the built-in base. Read afresh on every call.
std::string platform_api_base();
// The platform's model gateway: the base when it ends in "/v1", else the base with "/v1".
std::string default_platform_gateway();
// Whether a (trimmed) key carries the platform key prefix; such keys are sent for verification.
bool is_platform_key(std::string_view trimmed_key);

// Every platform request, its body included, ends within this time.
inline constexpr http::Millis kPlatformRequestDeadline{30000};

// Client settings of every platform request: connect 5 s, read 12 s, write 8 s, 30 s in all,
// proxy from the environment.
http::HttpClientConfig platform_client_config();

// The platform's verification reply.
struct VerifyResponse {
  bool valid = false;
  std::optional<std::string> name;
  std::optional<std::string> plan;
  std::optional<std::string> email;
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> today_requests;
  std::optional<std::int64_t> today_tokens;
  std::optional<std::int64_t> daily_quota;
  std::optional<std::int64_t> daily_tokens;
};

struct VerifiedPlatformToken {
  std::optional<std::string> name;
  std::optional<std::string> plan;
  std::optional<std::string> email;
};

struct PlatformTokenBilling {
  std::optional<std::int64_t> balance;
  std::optional<std::int64_t> today_requests;
  std::optional<std::int64_t> today_tokens;
  std::optional<std::int64_t> daily_quota;
  std::optional<std::int64_t> daily_tokens;
  std::optional<std::string> plan;
};

// Absent when the key is missing, blank or not a platform key (nothing is sent); otherwise the
// platform's verdict on the trimmed key.
core::Result<std::optional<VerifiedPlatformToken>> verify_platform_token_if_needed(
    const std::optional<std::string>& key);

// The plan and usage figures of a key (sent unchanged; the caller tests the prefix).
core::Result<PlatformTokenBilling> platform_token_billing(std::string_view key);

// POSTs the key to "{base}/api/v1/tokens/verify"; succeeds only with a valid reply whose
// `valid` is true.
core::Result<VerifyResponse> fetch_verify_response(std::string_view key, std::string_view base);
core::Result<VerifyResponse> fetch_verify_response(std::string_view key, std::string_view base,
                                                   const http::HttpClientConfig& config);

// Strict reading of a reply body: nullopt for anything but a JSON object with a boolean
// `valid`, optional texts and 64-bit integers (or null), and no key given twice.
std::optional<VerifyResponse> parse_verify_response(std::string_view body);

}  // namespace tessaly::router
