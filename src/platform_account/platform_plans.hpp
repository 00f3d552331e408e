#pragma once

// The plan catalogue (no credentials) and the upgrade paid from the credit balance.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/secret_backend.hpp"
#include "platform_account/platform_profile.hpp"

namespace tessaly::platform_account {

struct PlatformPlanV1 {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t daily_quota = 0;
  std::int64_t daily_tokens = 0;
  std::int64_t monthly_credits = 0;

  core::OrderedJson to_json() const;
};

struct PlatformUpgradeV1 {
  PlatformProfileV1 profile;
  std::int64_t balance = 0;
  std::int64_t charged = 0;

  core::OrderedJson to_json() const;
};

// One plan: `id` required; the counters under their camelCase or snake_case key (both given
// count as a duplicate).
std::optional<PlatformPlanV1> read_plan(const core::Json& value);
// {"plans": [...]} with `plans` required.
std::optional<std::vector<PlatformPlanV1>> read_plans_wire(const core::Json& value);
// {"user" (required), "balance", "charged"}.
std::optional<PlatformUpgradeV1> read_upgrade_wire(const core::Json& value);

// GET "/api/v1/plans" without a token, in the platform's order.
core::Result<std::vector<PlatformPlanV1>> list_plans();
core::OrderedJson plans_to_json(const std::vector<PlatformPlanV1>& plans);

// POSTs {"plan": plan} (sent as given) with the session's token; the new profile is stored with
// the same token only while that session is still stored, and a failed store is ignored.
core::Result<PlatformUpgradeV1> upgrade_plan(const std::filesystem::path& runtime, const std::string& plan,
                                             platform::SecretBackend& backend = platform::default_secret_backend());

}  // namespace tessaly::platform_account
