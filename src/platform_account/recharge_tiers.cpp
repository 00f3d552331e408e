/*
 * Fetches the top-up amounts with a public request and reads them into a record that can be
 * written back as camelCase JSON. A failed request, invalid JSON and an unusable record all end as
 * none.
 */
#include "platform_account/recharge_tiers.hpp"

#include "platform_account/platform_client.hpp"
#include "platform_account/wire_fields.hpp"
#include "router/platform_token.hpp"

namespace tessaly::platform_account {

core::OrderedJson RechargeTiersV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["tiersCents"] = tiers_cents;
  out["minCents"] = min_cents;
  out["maxCents"] = max_cents;
  out["creditsPerYuan"] = credits_per_yuan;
  return out;
}

std::optional<RechargeTiersV1> read_recharge_tiers(const core::Json& value) {
  FieldReader r(value);
  RechargeTiersV1 out;
  // The third argument is the alternative spelling; a reply may mix spellings between fields but
  // not give both for one.
  out.tiers_cents = r.list("tiersCents", int64_value, "tiers_cents");
  out.min_cents = r.int64("minCents", "min_cents");
  out.max_cents = r.int64("maxCents", "max_cents");
  out.credits_per_yuan = r.int64("creditsPerYuan", "credits_per_yuan");
  // An absent list also reads as empty, so this makes the amounts required in effect.
  if (!r.ok() || out.tiers_cents.empty()) return std::nullopt;
  return out;
}

std::optional<RechargeTiersV1> list_recharge_tiers() {
  auto body = platform_lookup(router::platform_api_base(), "/api/v1/recharge-tiers");
  if (!body) return std::nullopt;
  auto parsed = core::parse_json(*body);
  if (!parsed.ok()) return std::nullopt;
  return read_recharge_tiers(*parsed);
}

}  // namespace tessaly::platform_account
