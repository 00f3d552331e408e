/*
 * Checks how the platform address is chosen and how an access key is verified there. The key goes
 * out in a POST body, and the reply's status, size and JSON decide between a VerifyResponse and an
 * error message. The fixture names its fake platform in TESSALY_PLATFORM_API_BASE for the
 * functions that look the address up themselves, while its verify helper passes the address
 * directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/build_config.hpp"
#include "fakes/fake_model_service.hpp"
#include "router/platform_token.hpp"
#include "test_support.hpp"

namespace tessaly::router {
namespace {

using fakes::FakeModelService;
using fakes::FakeReply;
using testing::direct_config;
using testing::ScopedEnv;

// These messages are compared as whole texts, so a change of wording in the code has to be made
// here too.
const std::string kRevoked = "平台 token 无效或已吊销，请重新获取 Access Key";
const std::string kInvalidJson = "平台校验服务未返回有效 JSON";
const std::string kHttps = "平台校验地址必须使用 HTTPS（本机回环除外）";

TEST(PlatformBase, EnvironmentAndGateway) {
  const std::string built_in = core::build::kPlatformApiBase;
  struct Case {
    std::optional<std::string> env;
    std::string base;
    std::string gateway;
  };
  // Spaces around the value and slashes at its end are removed, and a value with nothing left
  // falls back to the built-in base. The gateway adds /v1 unless the base already ends in it: a
  // base ending in /v1 stays as it is, while one ending in /v1/x becomes /v1/x/v1.
  const Case cases[] = {
      {std::nullopt, built_in, built_in + "/v1"},
      {"  https://p.example.com//  ", "https://p.example.com", "https://p.example.com/v1"},
      {"   ", built_in, built_in + "/v1"},
      {"///", built_in, built_in + "/v1"},
      {"https://p.example.com/v1", "https://p.example.com/v1", "https://p.example.com/v1"},
      {"https://p.example.com/v1/", "https://p.example.com/v1", "https://p.example.com/v1"},
      {"https://p.example.com/v1/x", "https://p.example.com/v1/x", "https://p.example.com/v1/x/v1"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({"TESSALY_PLATFORM_API_BASE"});
    if (c.env) env.set("TESSALY_PLATFORM_API_BASE", *c.env);
    EXPECT_EQ(platform_api_base(), c.base) << c.env.value_or("(unset)");
    EXPECT_EQ(default_platform_gateway(), c.gateway) << c.env.value_or("(unset)");
  }
}

TEST(PlatformBase, BuiltInSettings) {
  EXPECT_EQ(std::string(core::build::kPlatformKeyPrefix), "pv-");
  const std::string base = core::build::kPlatformApiBase;
  EXPECT_TRUE(base.starts_with("https://")) << base;
  // The gateway expected above is the base with /v1 put straight after it, so a slash here would
  // be doubled.
  EXPECT_FALSE(base.ends_with("/")) << base;
}

class PlatformVerifyTest : public ::testing::Test {
 protected:
  ScopedEnv env_{{"TESSALY_PLATFORM_API_BASE"}};
  FakeModelService platform_;

  void SetUp() override { env_.set("TESSALY_PLATFORM_API_BASE", platform_.origin()); }

  // Verifies the fixed key pv-key against the given reply. The masking and redirect tests look for
  // that same text, so it cannot be changed here alone.
  core::Result<VerifyResponse> verify(FakeReply reply) {
    platform_.on("POST", FakeModelService::kVerifyPath, std::move(reply));
    return fetch_verify_response("pv-key", platform_.origin(), direct_config());
  }
};

// A key without the exact lower-case prefix is no error: the result is ok but holds nothing, and
// no request is made. A key that has the prefix is sent without the spaces and tabs around it.
TEST_F(PlatformVerifyTest, OnlyPlatformKeysAreSentTrimmed) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},         {"   ", std::nullopt},
      {"sk-other", std::nullopt},   {"PV-upper", std::nullopt}, {"  pv-abc \t", "pv-abc"},
  };
  for (const auto& c : cases) {
    // The fake keeps the requests of earlier cases, so each case is judged by the growth of the
    // list.
    const auto before = platform_.requests_to(FakeModelService::kVerifyPath).size();
    auto result = verify_platform_token_if_needed(c.key);
    ASSERT_TRUE(result.ok()) << result.error();
    auto seen = platform_.requests_to(FakeModelService::kVerifyPath);
    if (!c.sent) {
      EXPECT_FALSE(result->has_value()) << c.key.value_or("(none)");
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->name, "Fake User");
    EXPECT_EQ((*result)->plan, "pro");
    EXPECT_EQ((*result)->email, "fake@example.com");
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().body, R"({"token":")" + *c.sent + R"("})");
    EXPECT_EQ(seen.back().header("accept"), "application/json");
    EXPECT_EQ(seen.back().header("content-type"), "application/json");
    EXPECT_EQ(seen.back().header("authorization"), std::nullopt);
  }
}

TEST_F(PlatformVerifyTest, Replies) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;  // empty: a valid reply
  };
  const std::string padding_target = R"({"valid":true,"name":"n"})";
  auto padded = [&](std::size_t size) {
    std::string body = padding_target;
    body.insert(body.size() - 1, std::string(size - body.size(), ' '));
    return body;
  };
  // Status is judged before the body: 403 with valid true still means revoked. On a 200, valid
  // must be a boolean given once, so a missing or quoted one is reported as bad JSON. Null for
  // name or balance is accepted, but a wrong type or a fraction fails the reply. The size limit of
  // 65536 bytes, 64 * 1024, is inclusive.
  const Case cases[] = {
      {"valid alone", FakeReply::json(R"({"valid":true})"), ""},
      {"valid false", FakeReply::json(R"({"valid":false,"name":"x"})"), kRevoked},
      {"valid missing", FakeReply::json(R"({"name":"x"})"), kInvalidJson},
      {"valid as text", FakeReply::json(R"({"valid":"true"})"), kInvalidJson},
      {"key given twice", FakeReply::json(R"({"valid":true,"valid":true})"), kInvalidJson},
      {"fractional balance", FakeReply::json(R"({"valid":true,"balance":1.5})"), kInvalidJson},
      {"name of the wrong type", FakeReply::json(R"({"valid":true,"name":3})"), kInvalidJson},
      {"nulls and unknown keys", FakeReply::json(R"({"valid":true,"name":null,"balance":null,"extra":[1]})"), ""},
      {"not JSON", FakeReply::text(200, "ok"), kInvalidJson},
      {"exactly 64 KiB", FakeReply::json(padded(65536)), ""},
      {"64 KiB and one byte", FakeReply::json(padded(65537)), "平台校验响应过大"},
      {"401", FakeReply::json(R"({"error":"x"})", 401), kRevoked},
      {"403", FakeReply::json(R"({"valid":true})", 403), kRevoked},
      {"429", FakeReply::json("{}", 429), "平台校验服务返回 HTTP 429"},
      {"500", FakeReply::text(500, "<html>"), "平台校验服务返回 HTTP 500"},
      {"204 without a body", FakeReply::text(204, ""), kInvalidJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
  FakeReply cut = FakeReply::json(R"({"valid":true})");
  // A body that breaks off is a read failure and not bad JSON. Only the start of the message is
  // compared; the rest is left open.
  cut.cut_off = true;
  auto result = verify(cut);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("读取平台校验响应失败: ")) << result.error();
}

TEST_F(PlatformVerifyTest, BillingFigures) {
  // An empty plan, a null quota and a missing daily_tokens all read as no value, while a balance
  // of -5 and a count of 0 are real figures and must stay distinct from that. 9223372036854775807
  // is the largest signed 64-bit integer and still fits.
  platform_.on("POST", FakeModelService::kVerifyPath,
               FakeReply::json(R"({"valid":true,"plan":"","balance":-5,"today_requests":9223372036854775807,)"
                               R"("today_tokens":0,"daily_quota":null})"));
  // Unlike verify_platform_token_if_needed, this call sends the key exactly as given, spaces
  // included.
  auto billing = platform_token_billing(" pv-untrimmed ");
  ASSERT_TRUE(billing.ok()) << billing.error();
  EXPECT_EQ(billing->plan, std::nullopt);
  EXPECT_EQ(billing->balance, -5);
  EXPECT_EQ(billing->today_requests, INT64_MAX);
  EXPECT_EQ(billing->today_tokens, 0);
  EXPECT_EQ(billing->daily_quota, std::nullopt);
  EXPECT_EQ(billing->daily_tokens, std::nullopt);
  EXPECT_EQ(platform_.requests_to(FakeModelService::kVerifyPath).back().body, R"({"token":" pv-untrimmed "})");

  // One above that maximum makes the whole reply invalid; the figure is not clamped or dropped.
  platform_.on("POST", FakeModelService::kVerifyPath,
               FakeReply::json(R"({"valid":true,"balance":9223372036854775808})"));
  auto too_big = platform_token_billing("pv-k");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), kInvalidJson);
}

// The service may repeat the key in an error page, a redirect target or the fields of a good
// reply, and none of the resulting texts may contain it. In plan just the key itself is replaced,
// leaving the x before it.
TEST_F(PlatformVerifyTest, AnEchoedKeyIsMasked) {
  auto refused = verify(FakeReply::text(500, "bad token pv-key"));
  ASSERT_FALSE(refused.ok());
  auto redirected = verify(FakeReply::redirect("ftp://x/?t=pv-key"));
  ASSERT_FALSE(redirected.ok());
  auto named = verify(FakeReply::json(R"({"valid":true,"name":"pv-key","plan":"x pv-key","email":"pv-key@x"})"));
  ASSERT_TRUE(named.ok()) << named.error();
  for (const std::string& text : {refused.error(), redirected.error(), *named->name, *named->plan, *named->email}) {
    EXPECT_EQ(text.find("pv-key"), std::string::npos) << text;
  }
  EXPECT_EQ(named->plan, "x [redacted]");
}

// The key is in the body: a redirect takes it nowhere but within the platform's origin.
TEST_F(PlatformVerifyTest, TheKeyIsPostedOnlyWithinTheOrigin) {
  FakeModelService other;
  // 307 and 308 keep the method and the body, so following one would post the key again to the new
  // address.
  for (int status : {307, 308}) {
    // The targets are another port, the host name localhost, and an address without a scheme,
    // which takes the scheme of the request.
    for (const std::string& elsewhere : {other.origin(), "http://localhost:" + std::to_string(other.port()),
                                         "//localhost:" + std::to_string(other.port())}) {
      SCOPED_TRACE(std::to_string(status) + " to " + elsewhere);
      auto result = verify(FakeReply::redirect(elsewhere + FakeModelService::kVerifyPath, status));
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(
          result.error().starts_with("平台校验服务重定向到其他地址，请求未发送: the service redirected elsewhere"))
          << result.error();
    }
  }
  // The message alone would not prove that nothing was sent, so the other service's list is
  // checked too.
  EXPECT_TRUE(other.requests().empty());

  platform_.on("POST", std::string(FakeModelService::kVerifyPath) + "/",
               FakeReply::json(R"({"valid":true,"name":"n"})"));
  // A path that differs by a slash stays within the origin, so the redirect is followed and the
  // body is posted again.
  auto slashed = verify(FakeReply::redirect(std::string(FakeModelService::kVerifyPath) + "/", 307));
  ASSERT_TRUE(slashed.ok()) << slashed.error();
  EXPECT_EQ(slashed->name, "n");
  EXPECT_EQ(platform_.requests_to(std::string(FakeModelService::kVerifyPath) + "/").at(0).body,
            R"({"token":"pv-key"})");
}

TEST(PlatformVerifyBase, AddressChecks) {
  ScopedEnv env;
  struct Case {
    std::string base;
    std::string error_prefix;  // the failure before or instead of sending
  };
  const int closed = testing::closed_port();
  // A blank base is an error here and does not fall back to the built-in one. Plain HTTP is
  // allowed for loopback hosts; a private network address is refused like a public one. The last
  // three cases show hosts that pass that check, since they get as far as the closed port and fail
  // on connecting.
  const Case cases[] = {
      {"", "平台校验地址未配置"},
      {" // ", "平台校验地址未配置"},
      {"not a url", "平台校验地址格式不正确"},
      {"https://", "平台校验地址格式不正确"},
      {"ftp://platform.example", kHttps},
      {"http://192.168.1.5", kHttps},
      {"http://example.com", kHttps},
      {"http://127.0.0.2:" + std::to_string(closed), "无法连接平台校验服务: "},
      {"http://localhost:" + std::to_string(closed), "无法连接平台校验服务: "},
      {"http://[::1]:" + std::to_string(closed), "无法连接平台校验服务: "},
  };
  for (const auto& c : cases) {
    auto result = fetch_verify_response("pv-k", c.base, direct_config());
    ASSERT_FALSE(result.ok()) << c.base;
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.base << ": " << result.error();
  }
}

}  // namespace
}  // namespace tessaly::router
