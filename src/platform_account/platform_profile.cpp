/*
 * Reads and writes the user profile in its two JSON spellings. Both public readers call
 * read_profile with their own key names, so the platform's form and the stored form cannot drift
 * apart in their rules; to_json writes the stored one.
 */
#include "platform_account/platform_profile.hpp"

#include "platform_account/wire_fields.hpp"

namespace tessaly::platform_account {
namespace {

// Holds just the two keys whose spelling differs; the other four are the same in both forms.
struct ProfileKeys {
  const char* plan_expires_at;
  const char* referral_code;
};

std::optional<PlatformProfileV1> read_profile(const core::Json& value, const ProfileKeys& keys) {
  FieldReader r(value);
  PlatformProfileV1 p;
  p.id = r.text("id", true);
  p.email = r.text("email", true);
  p.name = r.text("name");
  p.plan = r.text("plan");
  p.plan_expires_at = r.nullable_text(keys.plan_expires_at);
  p.referral_code = r.text(keys.referral_code);
  if (!r.ok()) return std::nullopt;
  return p;
}

}  // namespace

core::OrderedJson PlatformProfileV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = id;
  out["email"] = email;
  out["name"] = name;
  out["plan"] = plan;
  // Written as null when absent, which the nullable read of `planExpiresAt` takes back as no
  // value, so a stored profile survives the round trip.
  out["planExpiresAt"] = plan_expires_at ? core::OrderedJson(*plan_expires_at) : core::OrderedJson();
  out["referralCode"] = referral_code;
  return out;
}

std::optional<PlatformProfileV1> read_profile_wire(const core::Json& value) {
  return read_profile(value, {"plan_expires_at", "referral_code"});
}

std::optional<PlatformProfileV1> read_profile_v1(const core::Json& value) {
  return read_profile(value, {"planExpiresAt", "referralCode"});
}

}  // namespace tessaly::platform_account
