#pragma once

// The platform account's one record for the page: session, profile, invitations, usage.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/secret_backend.hpp"
#include "platform_account/platform_profile.hpp"

namespace tessaly::platform_account {

struct PlatformInviteeV1 {
  std::string id, email, name, plan, created_at;
};

struct PlatformCommissionV1 {
  std::string id, invitee_id, plan;
  std::int64_t amount_cents = 0;
  std::int64_t recharge_amount_cents = 0;
  std::string status, created_at;
  std::optional<std::string> settled_at;
};

struct PlatformReferralsV1 {
  std::string code;
  std::uint64_t invitee_count = 0;
  std::int64_t pending_amount_cents = 0;
  std::int64_t settled_amount_cents = 0;
  double rebate_rate = 0;
  std::vector<PlatformInviteeV1> invitees;
  std::vector<PlatformCommissionV1> commissions;

  core::OrderedJson to_json() const;
};

struct PlatformUsageModelV1 {
  std::string model;
  std::int64_t requests = 0, input_tokens = 0, output_tokens = 0;
};

struct PlatformUsageDayV1 {
  std::string day;
  std::int64_t requests = 0, tokens = 0;
};

struct PlatformUsageV1 {
  std::string day;
  std::int64_t used = 0, limit = 0, tokens_used = 0, tokens_limit = 0, balance = 0;
  std::vector<PlatformUsageModelV1> models;
  std::vector<PlatformUsageDayV1> daily;

  core::OrderedJson to_json() const;
};

// Strict readers of the replies of "/api/v1/referrals/me" and "/api/v1/usage/me": every key may
// be missing; a wrong type (null only for `settled_at`) makes the whole reply unreadable.
std::optional<PlatformReferralsV1> read_referrals_wire(const core::Json& value);
std::optional<PlatformUsageV1> read_usage_wire(const core::Json& value);

inline constexpr const char* kNotLoggedInText = "未登录助手账号";
inline constexpr const char* kSessionExpiredText = "平台会话已过期，请重新登录";
inline constexpr const char* kLoggedInText = "已登录助手账号";
inline constexpr const char* kLoggedOutText = "已退出助手账号";

struct PlatformAccountStatusV1 {
  bool logged_in = false;
  std::string api_base;
  std::string gateway_base;
  std::optional<PlatformProfileV1> profile;
  std::optional<PlatformReferralsV1> referrals;
  std::optional<PlatformUsageV1> usage;
  std::optional<std::string> token;
  std::string message;

  core::OrderedJson to_json() const;
};

// Reads the session and, with one, the profile, referrals and usage in that order; stores a
// changed profile (only while the same session is still stored). A profile request refused with
// 401 removes the session only while it still holds the refused token; when another login has
// replaced it meanwhile, the status is collected once more for that one. Never fails.
PlatformAccountStatusV1 collect_status(const std::filesystem::path& runtime,
                                       platform::SecretBackend& backend = platform::default_secret_backend());

// Removes the session and answers the logged-out record. Contacts no server.
PlatformAccountStatusV1 logout(const std::filesystem::path& runtime);

}  // namespace tessaly::platform_account
