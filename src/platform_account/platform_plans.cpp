/*
 * Lists the platform's plans and buys an upgrade for the logged-in user. Replies pass through
 * decode_reply into the read_* functions, which reject a malformed record as a whole, and the
 * to_json functions write the results back out in camelCase. list_plans needs no session;
 * upgrade_plan does, and it also refreshes the stored profile from the reply.
 */
#include "platform_account/platform_plans.hpp"

#include "platform_account/platform_client.hpp"
#include "platform_account/platform_session.hpp"
#include "platform_account/wire_fields.hpp"

namespace tessaly::platform_account {

std::optional<PlatformPlanV1> read_plan(const core::Json& value) {
  FieldReader r(value);
  PlatformPlanV1 p;
  p.id = r.text("id", true);
  p.name = r.text("name");
  p.description = r.text("description");
  // Either spelling fills the same field, and to_json writes the camelCase one whichever arrived.
  p.daily_quota = r.int64("dailyQuota", "daily_quota");
  p.daily_tokens = r.int64("dailyTokens", "daily_tokens");
  p.monthly_credits = r.int64("monthlyCredits", "monthly_credits");
  if (!r.ok()) return std::nullopt;
  return p;
}

std::optional<std::vector<PlatformPlanV1>> read_plans_wire(const core::Json& value) {
  FieldReader r(value);
  // Settles that `plans` is present before the list is read, so a reply without it is an error and
  // not an empty catalogue.
  if (r.member("plans", {}, true) == nullptr) return std::nullopt;
  auto plans = r.list("plans", read_plan);
  if (!r.ok()) return std::nullopt;
  return plans;
}

std::optional<PlatformUpgradeV1> read_upgrade_wire(const core::Json& value) {
  FieldReader r(value);
  PlatformUpgradeV1 out;
  const core::Json* user = r.member("user", {}, true);
  out.balance = r.int64("balance");
  out.charged = r.int64("charged");
  // `user` is dereferenced next, so the check of the required member must stay ahead of it.
  if (!r.ok()) return std::nullopt;
  // The nested user has the same snake_case form as in a login reply, hence the shared reader.
  auto profile = read_profile_wire(*user);
  if (!profile) return std::nullopt;
  out.profile = std::move(*profile);
  return out;
}

core::OrderedJson PlatformPlanV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = id;
  out["name"] = name;
  out["description"] = description;
  out["dailyQuota"] = daily_quota;
  out["dailyTokens"] = daily_tokens;
  out["monthlyCredits"] = monthly_credits;
  return out;
}

core::OrderedJson PlatformUpgradeV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["profile"] = profile.to_json();
  out["balance"] = balance;
  out["charged"] = charged;
  return out;
}

core::OrderedJson plans_to_json(const std::vector<PlatformPlanV1>& plans) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& plan : plans) out.push_back(plan.to_json());
  return out;
}

core::Result<std::vector<PlatformPlanV1>> list_plans() {
  auto body = platform_request(Method::Get, "/api/v1/plans");
  if (!body.ok()) return core::err(body.error());
  auto plans = decode_reply(*body, read_plans_wire);
  if (!plans.ok()) return core::err(plans.error());
  return std::move(plans).value();
}

core::Result<PlatformUpgradeV1> upgrade_plan(const std::filesystem::path& runtime, const std::string& plan,
                                             platform::SecretBackend& backend) {
  // This one copy of the session supplies the token for the request and again for the store
  // afterwards. The store can therefore notice when another login has replaced the session during
  // the wait, and leaves that newer one alone.
  auto session = read_session(runtime, backend);
  if (!session) return core::err("请先登录助手账号");
  auto body = platform_request(Method::Post, "/api/v1/plans/upgrade", session->token, core::Json{{"plan", plan}});
  if (!body.ok()) return core::err(body.error());
  // The platform has already answered with a status below 400 here, so an error from decoding does
  // not mean the upgrade was refused.
  auto upgrade = decode_reply(*body, read_upgrade_wire);
  if (!upgrade.ok()) return core::err(upgrade.error());
  // A failed or skipped store keeps the previous profile; the upgrade stands.
  (void)persist_session_if_current(runtime, PlatformSession{session->token, upgrade->profile}, backend);
  return std::move(upgrade).value();
}

}  // namespace tessaly::platform_account
