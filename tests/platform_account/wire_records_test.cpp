// The strict readers of the platform's records and the records written for the page.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform_account/platform_plans.hpp"
#include "platform_account/platform_profile.hpp"
#include "platform_account/platform_status.hpp"
#include "platform_account/recharge_tiers.hpp"

namespace tessaly::platform_account {
namespace {

// Parses with the strict reader (duplicates refused there), then reads with `read`.
template <class Read>
auto read_text(const std::string& text, Read read) -> decltype(read(core::Json())) {
  // A text the parser refuses and a record the reader refuses both come out as nullopt, because
  // the return type is the reader's own optional. An invalid case does not tell which of the two
  // steps said no.
  auto parsed = core::parse_json(text);
  if (!parsed.ok()) return std::nullopt;
  return read(*parsed);
}

// id and email are required strings. name and referral_code may be missing but not null, while
// plan_expires_at may be either. An unknown key is ignored even when its value is null.
TEST(ProfileRecord, WireReadingRules) {
  struct Case {
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"id":"u","email":"e"})", true},
      {R"({"id":"u","email":"e","name":"","plan":"pro","plan_expires_at":"2026-01-01","referral_code":"r","x":null})",
       true},
      {R"({"id":"u","email":"e","plan_expires_at":null})", true},
      {R"({"email":"e"})", false},
      {R"({"id":"u"})", false},
      {R"({"id":"u","email":"e","name":null})", false},
      {R"({"id":7,"email":"e"})", false},
      {R"({"id":"u","email":"e","plan_expires_at":3})", false},
      {R"({"id":"u","email":"e","referral_code":null})", false},
      {R"({"id":"u","email":"e","id":"v"})", false},
      {R"(["u","e"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.body, read_profile_wire).has_value(), c.valid) << c.body;
}

TEST(ProfileRecord, WrittenInKeyOrderWithNullExpiry) {
  // The keys arrive in reverse, so the expected text proves a fixed output order. Missing name and
  // plan are written as empty strings, but a missing expiry is written as null.
  auto wire = read_text(R"({"referral_code":"R","email":"e","id":"u"})", read_profile_wire);
  ASSERT_TRUE(wire);
  EXPECT_EQ(core::to_compact(wire->to_json()),
            R"({"id":"u","email":"e","name":"","plan":"","planExpiresAt":null,"referralCode":"R"})");
  // The stored form reads back under camelCase keys only.
  auto back = read_text(core::to_compact(wire->to_json()), read_profile_v1);
  ASSERT_TRUE(back);
  // The record must survive writing and reading back, so a field added to to_json needs its
  // counterpart in read_profile_v1.
  EXPECT_EQ(*back, *wire);
  EXPECT_FALSE(read_text(R"({"id":"u","email":"e","referralCode":1})", read_profile_v1));
  // The snake_case key counts as unknown here: the record is still valid, and the referral code
  // keeps its empty default.
  EXPECT_EQ(read_text(R"({"id":"u","email":"e","referral_code":"x"})", read_profile_v1)->referral_code, "");
}

// Plans may arrive with snake_case or camelCase keys but are written in camelCase, in the order
// received. One bad plan makes the whole reply invalid; it is not dropped from the list.
TEST(PlanRecords, SpellingsTypesAndOrder) {
  struct Case {
    std::string body;
    std::optional<std::string> written;  // compact list, or none for an invalid reply
  };
  // Giving both spellings of one field is refused even when the values agree, as with dailyQuota 1
  // and daily_quota 1. Figures are whole numbers and may be negative; 9223372036854775808 is one
  // more than a signed 64-bit integer holds, so it is refused and not wrapped.
  const Case cases[] = {
      {R"({"plans":[]})", "[]"},
      {R"({"plans":[{"id":"p"}],"extra":{}})",
       R"([{"id":"p","name":"","description":"","dailyQuota":0,"dailyTokens":0,"monthlyCredits":0}])"},
      {R"({"plans":[{"id":"a","daily_quota":-1,"daily_tokens":5,"monthly_credits":990,"x":1},)"
       R"({"id":"b","name":"B","description":"d","dailyQuota":2,"dailyTokens":-1,"monthlyCredits":0}]})",
       R"([{"id":"a","name":"","description":"","dailyQuota":-1,"dailyTokens":5,"monthlyCredits":990},)"
       R"({"id":"b","name":"B","description":"d","dailyQuota":2,"dailyTokens":-1,"monthlyCredits":0}])"},
      {R"({})", std::nullopt},
      {R"({"plans":null})", std::nullopt},
      {R"({"plans":[{"id":"a"},{"name":"no id"}]})", std::nullopt},
      {R"({"plans":[{"id":"a","dailyQuota":1,"daily_quota":1}]})", std::nullopt},
      {R"({"plans":[{"id":"a","name":null}]})", std::nullopt},
      {R"({"plans":[{"id":1}]})", std::nullopt},
      {R"({"plans":[{"id":"a","monthlyCredits":1.5}]})", std::nullopt},
      {R"({"plans":[{"id":"a","monthlyCredits":9223372036854775808}]})", std::nullopt},
      {R"({"plans":[{"id":"a","monthlyCredits":"100"}]})", std::nullopt},
      {R"({"plans":[]} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto plans = read_text(c.body, read_plans_wire);
    // Stops the test on a mismatch, because *c.written below may be read only when both sides hold
    // a value.
    ASSERT_EQ(plans.has_value(), c.written.has_value()) << c.body;
    if (plans) {
      EXPECT_EQ(core::to_compact(plans_to_json(*plans)), *c.written) << c.body;
    }
  }
}

// user is read as a profile, with the same required id and email, and is written under the name
// profile. balance and charged fall back to 0 when missing, but a null balance is refused.
TEST(UpgradeRecord, DefaultsAndRequiredUser) {
  auto upgrade = read_text(R"({"user":{"id":"u","email":"e","plan":"pro"},"other":1})", read_upgrade_wire);
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(core::to_compact(upgrade->to_json()),
            R"({"profile":{"id":"u","email":"e","name":"","plan":"pro","planExpiresAt":null,"referralCode":""},)"
            R"("balance":0,"charged":0})");
  EXPECT_FALSE(read_text(R"({"balance":1,"charged":2})", read_upgrade_wire));
  EXPECT_FALSE(read_text(R"({"user":{"id":"u"}})", read_upgrade_wire));
  EXPECT_FALSE(read_text(R"({"user":{"id":"u","email":"e"},"balance":null})", read_upgrade_wire));
}

// The tier list must be present and non-empty, while the other figures default to 0. Amounts are
// taken as they come: 0, -5, -5 keeps its order, its duplicate and its signs, so this reader does
// not enforce sensible limits.
TEST(RechargeTierRecord, ReadingRules) {
  struct Case {
    std::string body;
    std::optional<std::string> written;
  };
  const Case cases[] = {
      {R"({"tiers_cents":[1000,5000],"min_cents":1000,"credits_per_yuan":100})",
       R"({"tiersCents":[1000,5000],"minCents":1000,"maxCents":0,"creditsPerYuan":100})"},
      {R"({"tiersCents":[0,-5,-5],"maxCents":9,"minCents":-1,"x":"y"})",
       R"({"tiersCents":[0,-5,-5],"minCents":-1,"maxCents":9,"creditsPerYuan":0})"},
      {R"({})", std::nullopt},
      {R"({"tiersCents":[]})", std::nullopt},
      {R"({"tiersCents":[1],"tiers_cents":[1]})", std::nullopt},
      {R"({"tiersCents":[10.5]})", std::nullopt},
      {R"({"tiersCents":["1000"]})", std::nullopt},
      {R"({"tiersCents":[1],"minCents":null})", std::nullopt},
      {R"({"tiersCents":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto tiers = read_text(c.body, read_recharge_tiers);
    ASSERT_EQ(tiers.has_value(), c.written.has_value()) << c.body;
    if (tiers) {
      EXPECT_EQ(core::to_compact(tiers->to_json()), *c.written) << c.body;
    }
  }
}

TEST(ReferralRecord, ReadingAndWriting) {
  // The second commission carries just an id, which shows the defaults: empty strings, zero
  // amounts and, for settledAt, null. The unknown z of the invitee is dropped on writing.
  auto referrals = read_text(
      R"({"code":"C","invitee_count":2,"pending_amount_cents":-3,"settled_amount_cents":4,"rebate_rate":0.2,)"
      R"("invitees":[{"id":"i1","email":"x@y","name":"X","plan":"pro","created_at":"t","z":1}],)"
      R"("commissions":[{"id":"c1","invitee_id":"i1","plan":"pro","amount_cents":10,"recharge_amount_cents":50,)"
      R"("status":"settled","created_at":"t1","settled_at":"t2"},{"id":"c2"}]})",
      read_referrals_wire);
  ASSERT_TRUE(referrals);
  EXPECT_EQ(core::to_compact(referrals->to_json()),
            R"({"code":"C","inviteeCount":2,"pendingAmountCents":-3,"settledAmountCents":4,"rebateRate":0.2,)"
            R"("invitees":[{"id":"i1","email":"x@y","name":"X","plan":"pro","createdAt":"t"}],)"
            R"("commissions":[{"id":"c1","inviteeId":"i1","plan":"pro","amountCents":10,"rechargeAmountCents":50,)"
            R"("status":"settled","createdAt":"t1","settledAt":"t2"},{"id":"c2","inviteeId":"","plan":"",)"
            R"("amountCents":0,"rechargeAmountCents":0,"status":"","createdAt":"","settledAt":null}]})");

  // Amounts may be negative, as pending_amount_cents -3 above shows, but invitee_count may not. A
  // wrong type inside one list element fails the whole record.
  const char* invalid[] = {
      R"({"invitees":[{"name":null}]})",       R"({"invitee_count":-1})", R"({"rebate_rate":"0.2"})",
      R"({"commissions":[{"settled_at":5}]})", R"({"commissions":{}})",   R"({"code":null})",
  };
  for (const char* body : invalid) EXPECT_FALSE(read_text(body, read_referrals_wire)) << body;
  // Even a commission's id may be missing, and a whole number is accepted as rebate_rate.
  EXPECT_TRUE(read_text(R"({"commissions":[{"settled_at":null}],"rebate_rate":1})", read_referrals_wire));
}

// A limit of -1 passes through unchanged. Absent figures become 0 and absent lists become empty,
// so the written record still carries their keys.
TEST(UsageRecord, DefaultsAndNegativeLimits) {
  auto usage = read_text(R"({"day":"2026-12-15","used":3,"limit":-1,"balance":1500})", read_usage_wire);
  ASSERT_TRUE(usage);
  EXPECT_EQ(core::to_compact(usage->to_json()),
            R"({"day":"2026-12-15","used":3,"limit":-1,"tokensUsed":0,"tokensLimit":0,"balance":1500,)"
            R"("models":[],"daily":[]})");
  auto full = read_text(R"({"models":[{"model":"m","requests":1,"input_tokens":2,"output_tokens":3}],)"
                        R"("daily":[{"day":"d","requests":4,"tokens":5}]})",
                        read_usage_wire);
  ASSERT_TRUE(full);
  EXPECT_EQ(core::to_compact(full->to_json()["models"]),
            R"([{"model":"m","requests":1,"inputTokens":2,"outputTokens":3}])");
  EXPECT_EQ(core::to_compact(full->to_json()["daily"]), R"([{"day":"d","requests":4,"tokens":5}])");
  // A default stands in for a missing key alone: null for used and a number for a model's name are
  // refused.
  EXPECT_FALSE(read_text(R"({"used":null})", read_usage_wire));
  EXPECT_FALSE(read_text(R"({"models":[{"model":1}]})", read_usage_wire));
}

}  // namespace
}  // namespace tessaly::platform_account
