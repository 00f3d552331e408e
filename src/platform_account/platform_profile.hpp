#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace tessaly::platform_account {

// The platform user's profile, as kept in the session and handed to the page.
struct PlatformProfileV1 {
  std::string id;
  std::string email;
  std::string name;
  std::string plan;
  std::optional<std::string> plan_expires_at;
  std::string referral_code;

  // {"id", "email", "name", "plan", "planExpiresAt" (null when none), "referralCode"}
  core::OrderedJson to_json() const;
  bool operator==(const PlatformProfileV1&) const = default;
};

// The platform's snake_case form (`id`, `email` required; `name`, `plan`, `referral_code` ""
// when missing; `plan_expires_at` text, null or missing). Nothing is trimmed or checked.
std::optional<PlatformProfileV1> read_profile_wire(const core::Json& value);
// The stored camelCase form, by the same rules.
std::optional<PlatformProfileV1> read_profile_v1(const core::Json& value);

}  // namespace tessaly::platform_account
