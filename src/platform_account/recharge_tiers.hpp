#pragma once

// The top-up amounts the platform offers: a public look-up that never fails, only answers none.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json.hpp"

namespace tessaly::platform_account {

struct RechargeTiersV1 {
  std::vector<std::int64_t> tiers_cents;
  std::int64_t min_cents = 0;
  std::int64_t max_cents = 0;
  std::int64_t credits_per_yuan = 0;

  // {"tiersCents", "minCents", "maxCents", "creditsPerYuan"}
  core::OrderedJson to_json() const;
};

// Every field under its camelCase or snake_case key (both given count as a duplicate), none
// required; values are not checked further. None for a wrong type or no amounts.
std::optional<RechargeTiersV1> read_recharge_tiers(const core::Json& value);

// GET "/api/v1/recharge-tiers" under the platform base, without credentials; none for any fault.
std::optional<RechargeTiersV1> list_recharge_tiers();

}  // namespace tessaly::platform_account
