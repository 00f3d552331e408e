/*
 * Runs the plan catalogue, the plan upgrade and the recharge tiers against a fake platform that
 * records what it is sent. Each test sets a route's reply, makes the call, and then checks the
 * result or error text, the recorded request and the stored session. An upgrade takes its token
 * from the session stored under runtime_ and writes the returned profile back to it, so a session
 * has to be stored first. The catalogue and the tiers send no credentials even when a session
 * exists.
 */
#include "platform_account/platform_plans.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform_account/platform_status.hpp"
#include "platform_account/recharge_tiers.hpp"
#include "test_support.hpp"

namespace tessaly::platform_account {
namespace {

using namespace testing;

constexpr const char* kPlans = "/api/v1/plans";
constexpr const char* kUpgrade = "/api/v1/plans/upgrade";
constexpr const char* kTiers = "/api/v1/recharge-tiers";
// Differs from the stored sample profile in its plan, pro instead of free, so a profile that was
// written back can be told from the old one.
const std::string kUpgradedUser =
    R"({"id":"u1","email":"a@example.com","name":"Ann","plan":"pro","referral_code":"R1"})";

class PlansTest : public PlatformTest {};

TEST_F(PlansTest, CatalogueNeverSendsCredentials) {
  platform_.on("GET", kPlans, FakeReply::json(R"({"plans":[{"id":"free"},{"id":"pro","monthly_credits":9900}]})"));
  // The second round has a session stored; without it, a missing authorization header would prove
  // nothing.
  for (bool logged_in : {false, true}) {
    if (logged_in) store_session();
    auto plans = list_plans();
    ASSERT_TRUE(plans.ok()) << plans.error();
    ASSERT_EQ(plans->size(), 2u);
    EXPECT_EQ((*plans)[1].monthly_credits, 9900);
    EXPECT_FALSE(platform_.requests_to(kPlans).back().header("authorization"));
  }
  // One entry without an id makes the whole list invalid.
  platform_.on("GET", kPlans, FakeReply::json(R"({"plans":[{"name":"x"}]})"));
  EXPECT_EQ(list_plans().error(), kInvalidJsonText);
  platform_.on("GET", kPlans, FakeReply::json(R"({"error":"down"})", 503));
  EXPECT_EQ(list_plans().error(), "down");
  // With no error text in the body, the message follows from the status. The catalogue gets the
  // login wording for 401, while an upgrade gets kSessionRefusedText.
  platform_.on("GET", kPlans, FakeReply::text(401, "", "application/json"));
  EXPECT_EQ(list_plans().error(), "邮箱或密码错误");
}

TEST_F(PlansTest, UpgradeNeedsASession) {
  auto result = upgrade_plan(runtime_, "pro");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "请先登录助手账号");
  EXPECT_TRUE(requests().empty());
}

TEST_F(PlansTest, UpgradeSendsThePlanAsGivenAndStoresTheProfile) {
  store_session("tok-1");
  platform_.on("POST", kUpgrade, FakeReply::json(R"({"user":)" + kUpgradedUser + R"(,"balance":100,"charged":9900})"));
  // The plan is neither trimmed nor checked before sending: the empty and the padded value reach
  // the platform unchanged.
  for (std::string plan : {"pro", "", "  pro "}) {
    auto result = upgrade_plan(runtime_, plan);
    ASSERT_TRUE(result.ok()) << result.error();
    const auto sent = platform_.requests_to(kUpgrade).back();
    EXPECT_EQ(sent.body, core::to_compact(core::Json{{"plan", plan}}));
    EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(sent.header("content-type"), "application/json");
  }
  auto result = upgrade_plan(runtime_, "pro");
  EXPECT_EQ(core::to_compact(result->to_json()),
            R"({"profile":{"id":"u1","email":"a@example.com","name":"Ann","plan":"pro","planExpiresAt":null,)"
            R"("referralCode":"R1"},"balance":100,"charged":9900})");
  auto stored = read_session(runtime_);
  // The upgrade reply has no token, so the stored one must be carried over next to the new
  // profile.
  EXPECT_EQ(stored->token, "tok-1");
  EXPECT_EQ(stored->profile, result->profile);
}

TEST_F(PlansTest, FailedUpgradesKeepTheSession) {
  store_session("tok-1");
  struct Case {
    FakeReply reply;
    std::string text;
  };
  // A body's own error text wins over the text for the status. A reply without a user is invalid,
  // and so is one nested 60,000 levels deep, which must end as an error and not exhaust the stack.
  const Case cases[] = {
      {FakeReply::text(401, "", "application/json"), kSessionRefusedText},
      {FakeReply::text(409, "", "application/json"), "该邮箱已注册"},
      {FakeReply::json(R"({"error":"积分不足"})", 402), "积分不足"},
      {FakeReply::json(R"({"balance":1})"), kInvalidJsonText},
      {FakeReply::json(R"({"user":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}"), kInvalidJsonText},
  };
  // One session serves all the cases because none of them may change it; even a 401 leaves it in
  // place here.
  for (const auto& c : cases) {
    platform_.on("POST", kUpgrade, c.reply);
    EXPECT_EQ(upgrade_plan(runtime_, "pro").error(), c.text);
    EXPECT_EQ(read_session(runtime_)->profile, sample_profile());
  }
  // Without balance and charged: zeros.
  platform_.on("POST", kUpgrade, FakeReply::json(R"({"user":)" + kUpgradedUser + "}"));
  auto result = upgrade_plan(runtime_, "pro");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->balance, 0);
  EXPECT_EQ(result->charged, 0);
}

TEST_F(PlansTest, AStoreThatFailsOrComesAfterALogoutChangesNothing) {
  FakeSecretBackend backend;
  ASSERT_TRUE(persist_session(runtime_, PlatformSession{"tok-1", sample_profile()}, backend).ok());
  platform_.on("POST", kUpgrade, FakeReply::json(R"({"user":)" + kUpgradedUser + "}"));
  // The item already exists from the persist above, so writing the new profile is an update, and
  // that is the step made to fail.
  backend.fail_update = platform::SecretStatus::WritePermission;
  auto refused = upgrade_plan(runtime_, "pro", backend);
  // The platform has already carried out the upgrade, so the call succeeds with the new profile
  // although the stored one stays old.
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->profile.plan, "pro");
  backend.fail_update.reset();
  EXPECT_EQ(read_session(runtime_, backend)->profile, sample_profile());

  // Logging out inside the handler places the logout after the token was read and before the
  // profile is stored. An unconditional store would bring the envelope back.
  platform_.on("POST", kUpgrade, [this](const RecordedRequest&) {
    logout(runtime_);
    return FakeReply::json(R"({"user":)" + kUpgradedUser + "}");
  });
  ASSERT_TRUE(upgrade_plan(runtime_, "pro", backend).ok());
  EXPECT_FALSE(fs::exists(envelope()));
}

TEST_F(PlansTest, RechargeTiersAreALookUp) {
  struct Case {
    FakeReply reply;
    bool found;
  };
  // Both spellings of the keys are accepted, but a 201 or an empty list counts as not found. The
  // last two bodies exceed kMaxPlatformBody: in the first only trailing spaces lie past the limit,
  // while in the second the limit falls inside the pad string and leaves no complete object.
  const Case cases[] = {
      {FakeReply::json(R"({"tiers_cents":[1000,5000],"min_cents":1000,"credits_per_yuan":100})"), true},
      {FakeReply::json(R"({"tiersCents":[1000]})", 201), false},
      {FakeReply::text(200, "", "application/json"), false},
      {FakeReply::json(R"({"tiersCents":[]})"), false},
      {FakeReply::json(R"({"tiersCents":[1]})" + std::string(kMaxPlatformBody, ' ')), true},
      {FakeReply::json(R"({"tiersCents":[1],"pad":")" + std::string(kMaxPlatformBody, 'p') + "\"}"), false},
  };
  store_session();
  for (const auto& c : cases) {
    platform_.on("GET", kTiers, c.reply);
    EXPECT_EQ(list_recharge_tiers().has_value(), c.found);
    EXPECT_FALSE(platform_.requests_to(kTiers).back().header("authorization"));
  }
}

}  // namespace
}  // namespace tessaly::platform_account
