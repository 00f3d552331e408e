/*
 * Checks what a status read reports and what it leaves in the session store. collect_status takes
 * the stored session and asks for the profile, the referrals and the usage in that order; without
 * a session it sends nothing. A 401 on the profile ends the session, other profile failures fall
 * back to the stored profile, and failures of the other two records only leave them empty. Several
 * tests log in or out from inside a route's handler, which puts that change at a known point in
 * the middle of one read.
 */
#include "platform_account/platform_status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tessaly::platform_account {
namespace {

using namespace testing;

constexpr const char* kMe = "/api/v1/users/me";
constexpr const char* kReferrals = "/api/v1/referrals/me";
constexpr const char* kUsage = "/api/v1/usage/me";

class StatusTest : public PlatformTest {
 protected:
  // All three routes succeed by default, so a test replaces only the reply it is about.
  void SetUp() override {
    PlatformTest::SetUp();
    platform_.on("GET", kMe, FakeReply::json(kProfileWire));
    platform_.on("GET", kReferrals, FakeReply::json(R"({"code":"R1","invitee_count":1})"));
    platform_.on("GET", kUsage, FakeReply::json(R"({"used":1,"limit":-1,"balance":1500})"));
  }
  // Lists the requests in the order received, so a comparison checks both their number and their
  // sequence.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST_F(StatusTest, NoSessionSendsNothing) {
  // The trailing slash must be gone from apiBase, and gatewayBase must gain /v1 without a double
  // slash.
  env_.set("TESSALY_PLATFORM_API_BASE", platform_.origin() + "/");
  auto status = collect_status(runtime_);
  // Absent records appear as null and are not left out, so the set of keys is the same with and
  // without a session.
  EXPECT_EQ(core::to_compact(status.to_json()), R"({"schemaVersion":1,"loggedIn":false,"apiBase":")" +
                                                    platform_.origin() + R"(","gatewayBase":")" + platform_.origin() +
                                                    R"(/v1","profile":null,"referrals":null,"usage":null,"token":null,)"
                                                    R"("message":"未登录助手账号"})");
  EXPECT_TRUE(requests().empty());
}

TEST_F(StatusTest, LoggedInReadsThreeRecordsInOrder) {
  store_session("tok-1");
  auto status = collect_status(runtime_);
  EXPECT_TRUE(status.logged_in);
  EXPECT_EQ(status.message, kLoggedInText);
  EXPECT_EQ(status.token, "tok-1");
  ASSERT_TRUE(status.referrals && status.usage);
  // The limit of -1 is passed on as it came, neither refused nor clamped to 0.
  EXPECT_EQ(status.usage->limit, -1);
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"GET /api/v1/users/me", "GET /api/v1/referrals/me", "GET /api/v1/usage/me"}));
  for (const auto& r : requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  const auto json = status.to_json();
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison fixes the order of the output as well
  // as the names.
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "loggedIn", "apiBase", "gatewayBase", "profile",
                                            "referrals", "usage", "token", "message"}));
}

TEST_F(StatusTest, ExpiredSessionRemovesTheEnvelopeOnly) {
  store_session();
  const std::string item_bytes = read_bytes(item()).value_or("");
  platform_.on("GET", kMe, FakeReply::json(R"({"error":"token expired"})", 401));
  auto status = collect_status(runtime_);
  EXPECT_FALSE(status.logged_in);
  EXPECT_EQ(status.message, kSessionExpiredText);
  EXPECT_FALSE(status.token || status.profile);
  EXPECT_FALSE(fs::exists(envelope()));
  EXPECT_EQ(read_bytes(item()).value_or(""), item_bytes);
  // A refused profile ends the read; referrals and usage are not asked for.
  EXPECT_EQ(paths().size(), 1u);
  // The expiry is reported once. The next read finds no envelope and gives the ordinary text for
  // no login.
  EXPECT_EQ(collect_status(runtime_).message, kNotLoggedInText);
}

// A status read still under way with an old token when a new login lands: the old token's 401
// neither removes the new session nor reports it expired.
TEST_F(StatusTest, ALateRefusalOfAnOldTokenKeepsTheNewLogin) {
  store_session("tok-old");
  PlatformProfileV1 fresh = sample_profile();
  fresh.plan = "pro";
  // The refusal of tok-old arrives when tok-new is already stored. Removal by token then finds no
  // match, and the read starts again with the new session.
  platform_.on("GET", kMe, [&](const RecordedRequest& r) {
    if (r.header("authorization") == "Bearer tok-new") return FakeReply::json(kProfileWire);
    store_session("tok-new", fresh);  // the login of another window
    return FakeReply::json(R"({"error":"token expired"})", 401);
  });
  auto status = collect_status(runtime_);
  ASSERT_TRUE(fs::exists(envelope()));
  EXPECT_EQ(read_session(runtime_)->token, "tok-new");
  EXPECT_TRUE(status.logged_in);
  EXPECT_EQ(status.token, "tok-new");
  EXPECT_EQ(status.message, kLoggedInText);
  // The first profile request is the refused one and the second is the retry, which then goes on
  // to the other two records.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/v1/users/me", "GET /api/v1/users/me",
                                               "GET /api/v1/referrals/me", "GET /api/v1/usage/me"}));

  // One retry at most: a third login during the retry stays, refused or not.
  platform_.on("GET", kMe, [&](const RecordedRequest& r) {
    // The request with tok-new stores tok-newer, and the retry with tok-newer stores tok-newest.
    // Both are refused, so the read ends as expired after two requests, yet tok-newest was never
    // sent and has to survive.
    if (r.header("authorization") == "Bearer tok-new") store_session("tok-newer");
    if (r.header("authorization") == "Bearer tok-newer") store_session("tok-newest");
    return FakeReply::json(R"({"error":"token expired"})", 401);
  });
  const auto asked = requests().size();
  status = collect_status(runtime_);
  EXPECT_FALSE(status.logged_in);
  EXPECT_EQ(status.message, kSessionExpiredText);
  EXPECT_EQ(requests().size(), asked + 2);
  ASSERT_TRUE(read_session(runtime_));
  EXPECT_EQ(read_session(runtime_)->token, "tok-newest");

  // A refused token that is still the stored one goes.
  platform_.on("GET", kMe, FakeReply::json(R"({"error":"token expired"})", 401));
  EXPECT_EQ(collect_status(runtime_).message, kSessionExpiredText);
  EXPECT_FALSE(fs::exists(envelope()));
}

TEST_F(StatusTest, ProfileFailuresShowTheStoredProfile) {
  int port = 0;
  {
    // The service is closed at the end of this block, which leaves a port number where nothing is
    // expected to listen.
    FakeModelService gone;
    port = gone.port();
  }
  struct Case {
    std::optional<FakeReply> reply;  // none: the platform is unreachable
    std::string inner;
  };
  // The unreachable case has to be last, because the changed base address would stay in force for
  // later cases. Its expected text is only a prefix, since the rest depends on the connection
  // error.
  const Case cases[] = {
      {FakeReply::text(200, "not json", "text/plain"), kInvalidJsonText},
      {FakeReply::json(R"({"id":"u1","email":"a@example.com","name":null})"), kInvalidJsonText},
      {FakeReply::json(R"({"error":"维护中"})", 500), "维护中"},
      {FakeReply::text(503, "<html/>", "text/html"), "平台服务返回 HTTP 503"},
      {std::nullopt, "无法连接平台服务: "},
  };
  store_session("tok-1");
  for (const auto& c : cases) {
    if (c.reply)
      platform_.on("GET", kMe, *c.reply);
    else
      env_.set("TESSALY_PLATFORM_API_BASE", "http://127.0.0.1:" + std::to_string(port));
    const auto before = requests().size();
    auto status = collect_status(runtime_);
    EXPECT_TRUE(status.logged_in);
    // The stored profile stands in for the missing answer, and the user still counts as logged in.
    EXPECT_EQ(status.profile, sample_profile());
    EXPECT_EQ(status.token, "tok-1");
    EXPECT_FALSE(status.referrals || status.usage);
    EXPECT_TRUE(status.message.starts_with("平台服务暂时不可达，展示本地缓存（" + c.inner)) << status.message;
    EXPECT_TRUE(status.message.ends_with("）"));
    // The bound is not an exact count because the unreachable case records no request, while the
    // others record one.
    EXPECT_LE(requests().size(), before + 1) << "no request after the profile";
  }
  EXPECT_TRUE(fs::exists(envelope()));
}

TEST_F(StatusTest, ReferralsAndUsageFailQuietly) {
  store_session();
  // Only the profile's 401 ends a session; the same status from the referrals leaves the login
  // untouched.
  platform_.on("GET", kReferrals, FakeReply::json(R"({"error":"nope"})", 401));
  // A number given as a string makes the whole usage record invalid, so it is left empty.
  platform_.on("GET", kUsage, FakeReply::json(R"({"invitees":[],"used":"1"})"));
  auto status = collect_status(runtime_);
  EXPECT_TRUE(status.logged_in);
  EXPECT_EQ(status.message, kLoggedInText);
  EXPECT_FALSE(status.referrals || status.usage);
  EXPECT_TRUE(read_session(runtime_));
  // The failed referrals do not keep the usage from being asked for.
  EXPECT_EQ(paths().size(), 3u);
}

TEST_F(StatusTest, OnlyAChangedProfileIsStoredAgain) {
  FakeSecretBackend backend;
  ASSERT_TRUE(persist_session(runtime_, PlatformSession{"tok-1", sample_profile()}, backend).ok());
  // Adds and updates are counted together, so a repeated write shows up whichever way the backend
  // is called.
  const int writes = backend.adds + backend.updates;
  // The modification time reveals a rewrite of the envelope even if its bytes are the same.
  const auto written_at = fs::last_write_time(envelope());

  collect_status(runtime_, backend);
  EXPECT_EQ(backend.adds + backend.updates, writes);
  EXPECT_EQ(fs::last_write_time(envelope()), written_at);

  platform_.on("GET", kMe,
               FakeReply::json(R"({"id":"u1","email":"a@example.com","name":"Ann","plan":"pro",)"
                               R"("plan_expires_at":"2027-01-01T00:00:00Z","referral_code":"R1"})"));
  auto status = collect_status(runtime_, backend);
  EXPECT_EQ(status.profile->plan, "pro");
  auto stored = read_session(runtime_, backend);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, "tok-1");
  EXPECT_EQ(stored->profile, *status.profile);
}

TEST_F(StatusTest, AChangedProfileDoesNotUndoALogoutUnderWay) {
  store_session("tok-1");
  // This profile differs from the stored one, so the read has something to write back; with an
  // equal profile the test would pass without checking anything.
  platform_.on("GET", kMe, FakeReply::json(R"({"id":"u1","email":"a@example.com","plan":"pro"})"));
  // The session ends while the usage is being read.
  platform_.on("GET", kUsage, [this](const RecordedRequest&) {
    logout(runtime_);
    return FakeReply::json("{}");
  });
  auto status = collect_status(runtime_);
  // The status reports the session the read began with, although the logout has since removed it.
  EXPECT_TRUE(status.logged_in);
  EXPECT_FALSE(fs::exists(envelope()));

  // Nor a new login's session.
  store_session("tok-1");
  platform_.on("GET", kUsage, [this](const RecordedRequest&) {
    // The login lands after the changed profile was fetched with tok-1. Storing it now would pair
    // one login's profile with another's token, so tok-2 must keep its own profile.
    store_session("tok-2");
    return FakeReply::json("{}");
  });
  collect_status(runtime_);
  EXPECT_EQ(read_session(runtime_)->token, "tok-2");
  EXPECT_EQ(read_session(runtime_)->profile, sample_profile());
}

TEST_F(StatusTest, LogoutWithOrWithoutSession) {
  // The result is the same with and without a session, so a repeated logout is not an error.
  for (bool with_session : {false, true}) {
    if (with_session) store_session();
    auto status = logout(runtime_);
    EXPECT_FALSE(status.logged_in);
    EXPECT_EQ(status.message, kLoggedOutText);
    EXPECT_EQ(status.api_base, platform_.origin());
    EXPECT_EQ(status.gateway_base, platform_.origin() + "/v1");
    EXPECT_FALSE(fs::exists(envelope()));
  }
  // Logging out is purely local: the platform is not told.
  EXPECT_TRUE(requests().empty());
}

TEST_F(StatusTest, GatewayOfABaseEndingInV1) {
  // A base that already ends in /v1 serves as the gateway unchanged, once its slash is removed; it
  // must not become /v1/v1.
  env_.set("TESSALY_PLATFORM_API_BASE", platform_.origin() + "/v1/");
  auto status = logout(runtime_);
  EXPECT_EQ(status.api_base, platform_.origin() + "/v1");
  EXPECT_EQ(status.gateway_base, platform_.origin() + "/v1");
}

}  // namespace
}  // namespace tessaly::platform_account
