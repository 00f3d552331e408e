/*
 * Tests registering and signing in, from the checks on the input to the session left behind. Input
 * is trimmed and validated before a request is sent, and a reply must hold a usable token and a
 * complete user before the session is replaced. Afterwards the profile is fetched with the new
 * token. The fixture prepares successful replies for these requests, and single tests replace them
 * to provoke failures.
 */
#include "platform_account/platform_auth.hpp"

#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tessaly::platform_account {
namespace {

using namespace testing;

constexpr const char* kRegister = "/api/v1/users/register";
constexpr const char* kLogin = "/api/v1/users/login";
const std::string kRegisterText = "邮箱、昵称必填，密码至少 8 位";

// Both arguments are pasted into the JSON unescaped. A caller that wants a line break in the token
// writes "\\n", which turns into a real one when the reply is decoded.
std::string auth_reply(const std::string& token, const std::string& user = kProfileWire) {
  return R"({"token":{"token":")" + token + R"("},"user":)" + user + "}";
}

class AuthTest : public PlatformTest {
 protected:
  void SetUp() override {
    // An override replaces the base version, so the shared setup has to be called explicitly, here
    // before the replies are registered.
    PlatformTest::SetUp();
    platform_.on("POST", kRegister, FakeReply::json(auth_reply("tok-new")));
    platform_.on("POST", kLogin, FakeReply::json(auth_reply("tok-new")));
    platform_.on("GET", "/api/v1/users/me", FakeReply::json(kProfileWire));
  }
};

TEST_F(AuthTest, ValidationComesBeforeAnyRequest) {
  struct Case {
    PlatformRegisterRequest request;
    std::optional<std::string> sent;  // the body, or none for a validation failure
  };
  // Email and name lose surrounding Unicode blanks, but the password is sent untouched. Its
  // minimum of 8 counts bytes: "中文字" has three characters but nine bytes and passes, while
  // "1234567" fails. A blank referral code is left out of the body.
  const Case cases[] = {
      {{" \u3000a@b\t", " Ann ", "12345678", std::nullopt}, R"({"email":"a@b","name":"Ann","password":"12345678"})"},
      {{"a@b", "Ann", " pass word ", " R1 "},
       R"({"email":"a@b","name":"Ann","password":" pass word ","referral_code":"R1"})"},
      {{"a@b", "Ann", "中文字", "   "}, R"({"email":"a@b","name":"Ann","password":"中文字"})"},
      {{"a@b", "Ann", "1234567", std::nullopt}, std::nullopt},
      {{"  ", "Ann", "12345678", std::nullopt}, std::nullopt},
      {{"a@b", "\u2003", "12345678", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Requests add up over the cases, so each one is judged by the change in the count.
    const auto before = platform_.requests_to(kRegister).size();
    auto status = register_account(runtime_, c.request);
    auto seen = platform_.requests_to(kRegister);
    if (!c.sent) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), kRegisterText);
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().body, *c.sent);
  }

  // An empty password is refused, but the single blank used further down is accepted, because
  // passwords are not trimmed.
  const PlatformLoginRequest logins[] = {{"", "x"}, {" \n", "x"}, {"a@b", ""}};
  for (const auto& request : logins) {
    auto status = login(runtime_, request);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "邮箱与密码必填");
  }
  EXPECT_TRUE(platform_.requests_to(kLogin).empty());
  ASSERT_TRUE(login(runtime_, {" a@b ", " "}).ok());
  EXPECT_EQ(platform_.requests_to(kLogin).back().body, R"({"email":"a@b","password":" "})");
}

TEST_F(AuthTest, SuccessStoresTheSessionAndAnswersTheStatus) {
  // The token starts with a blank. Blanks matter when deciding whether a token is empty, yet the
  // stored token keeps them.
  platform_.on("POST", kLogin, FakeReply::json(auth_reply(" tok new")));
  auto status = login(runtime_, {"a@example.com", "secret"});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->logged_in);
  EXPECT_EQ(status->token, " tok new");
  EXPECT_EQ(status->message, kLoggedInText);
  EXPECT_EQ(read_session(runtime_)->token, " tok new");
  // The profile request carries the token unchanged.
  EXPECT_EQ(platform_.requests_to("/api/v1/users/me").back().header("authorization"), "Bearer  tok new");
}

TEST_F(AuthTest, FailuresLeaveTheEarlierSession) {
  // This older session must still be there after each failure, so nothing may be stored before the
  // whole reply has been accepted.
  store_session("tok-old");
  struct Case {
    FakeReply reply;
    std::string text;
  };
  // An error text in the reply wins over the status's default. An unusable token has its own
  // message, while a missing or incomplete user, a token that is not nested, or trailing text
  // counts as invalid JSON.
  const Case cases[] = {
      {FakeReply::text(401, "", "application/json"), "邮箱或密码错误"},
      {FakeReply::json(R"({"error":"账号已停用"})", 401), "账号已停用"},
      {FakeReply::text(409, "", "application/json"), "该邮箱已注册"},
      {FakeReply::json(R"({"error":"邀请码无效"})", 409), "邀请码无效"},
      {FakeReply::json(auth_reply("   ")), "平台服务未返回 token"},
      // A token that would break the header line it is sent back in is no token.
      {FakeReply::json(auth_reply("tok\\r\\nX-Injected: 1")), "平台服务未返回 token"},
      {FakeReply::json(auth_reply("tok\\n")), "平台服务未返回 token"},
      {FakeReply::json(auth_reply("tok\\u0000x")), "平台服务未返回 token"},
      {FakeReply::json(auth_reply("tok\\u007f")), "平台服务未返回 token"},
      {FakeReply::json(R"({"token":{"token":"t"}})"), kInvalidJsonText},
      {FakeReply::json(auth_reply("t", R"({"email":"e"})")), kInvalidJsonText},
      {FakeReply::json(R"({"token":"t","user":)" + std::string(kProfileWire) + "}"), kInvalidJsonText},
      {FakeReply::json(auth_reply("t") + "x"), kInvalidJsonText},
  };
  for (const auto& c : cases) {
    platform_.on("POST", kRegister, c.reply);
    auto status = register_account(runtime_, {"a@b", "Ann", "12345678", std::nullopt});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.text);
    EXPECT_EQ(read_session(runtime_)->token, "tok-old");
  }
}

}  // namespace
}  // namespace tessaly::platform_account
