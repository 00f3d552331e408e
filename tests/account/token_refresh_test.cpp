#include "account/token_refresh.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "account/login_file.hpp"
#include "account_fixtures.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fakes::FakeModelService;
using fakes::FakeReply;

constexpr const char* kExpired = "Codex 登录状态已过期。请在终端运行 codex login 重新登录后再导入";

class TokenRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
      ::unsetenv(v);
    testing::write_auth(dir_.path(), testing::chatgpt_auth(0));
    ::chmod(auth().c_str(), 0644);
  }
  fs::path auth() const { return dir_ / "auth.json"; }
  std::string endpoint() const { return service_.origin() + "/oauth/token"; }
  std::size_t posts() const { return service_.requests_to("/oauth/token").size(); }

  fakes::TempDir dir_;
  FakeModelService service_;
};

TEST_F(TokenRefresh, PostsTheCompactBodyAndWritesBackOnlyTheNamedKeys) {
  testing::write_auth(dir_.path(), R"({"zeta":{"b":1,"a":[{"y":1,"x":2}]},"OPENAI_API_KEY":null,"auth_mode":"chatgpt",)"
                                   R"("tokens":{"refresh_token":"rt-old","id_token":"idt-old","access_token":"at-old",)"
                                   R"("account_id":"acct","extra":true}})");
  ::chmod(auth().c_str(), 0644);
  service_.on("POST", "/oauth/token", FakeReply::json(R"({"access_token":"  at-new  ","refresh_token":" ","expires_in":3600})"));
  auto token = refresh_access_token(auth(), std::string("rt-old"), "  " + endpoint() + "//  ");
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(*token, "  at-new  ");

  auto req = service_.requests_to("/oauth/token");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body, R"({"client_id":"app_EMoamEEZ73f0CkXaXp7hrann","grant_type":"refresh_token","refresh_token":"rt-old"})");
  EXPECT_EQ(req[0].header("accept"), "application/json");
  EXPECT_EQ(req[0].header("content-type"), "application/json");
  EXPECT_FALSE(req[0].header("user-agent"));

  std::string written = fakes::read_file(auth());
  Json doc = Json::parse(written);
  std::string stamp = doc["last_refresh"];
  // An independent serialiser: keys sorted at every level, two-space indent, no final newline.
  const std::string expected = "{\n"
                               "  \"OPENAI_API_KEY\": null,\n"
                               "  \"auth_mode\": \"chatgpt\",\n"
                               "  \"last_refresh\": \"" + stamp + "\",\n"
                               "  \"tokens\": {\n"
                               "    \"access_token\": \"at-new\",\n"
                               "    \"account_id\": \"acct\",\n"
                               "    \"extra\": true,\n"
                               "    \"id_token\": \"idt-old\",\n"
                               "    \"refresh_token\": \"rt-old\"\n"
                               "  },\n"
                               "  \"zeta\": {\n"
                               "    \"a\": [\n"
                               "      {\n"
                               "        \"x\": 2,\n"
                               "        \"y\": 1\n"
                               "      }\n"
                               "    ],\n"
                               "    \"b\": 1\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(written, expected);
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(fakes::mode_of(auth()), 0600u);
}

TEST_F(TokenRefresh, ReplacesIdAndRefreshTokensWhenGiven) {
  service_.on("POST", "/oauth/token", FakeReply::json(R"({"access_token":"a2","id_token":" i2 ","refresh_token":"r2"})"));
  ASSERT_TRUE(refresh_access_token(auth(), std::string("rt-1"), endpoint()).ok());
  Json doc = Json::parse(fakes::read_file(auth()));
  EXPECT_EQ(doc["tokens"]["id_token"], "i2");
  EXPECT_EQ(doc["tokens"]["refresh_token"], "r2");
  EXPECT_EQ(doc["tokens"]["account_id"], "acct-file");
  EXPECT_EQ(doc["auth_mode"], "chatgpt");
}

TEST_F(TokenRefresh, EndpointRulesSendNothing) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "登录刷新地址未配置"},
      {" /// ", "登录刷新地址未配置"},
      {"auth.example.com/oauth/token", "登录刷新地址格式不正确"},
      {"ftp://auth.example.com/token", "登录刷新地址必须使用 HTTPS（本机回环除外）"},
      {"http://example.com/token", "登录刷新地址必须使用 HTTPS（本机回环除外）"},
      {"http://127.0.0.2:" + std::to_string(service_.port()) + "/oauth/token",
       "登录刷新地址必须使用 HTTPS（本机回环除外）"},
  };
  for (const auto& [address, text] : cases) {
    auto r = refresh_access_token(auth(), std::string("rt"), address);
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error(), text) << address;
  }
  auto none = refresh_access_token(auth(), std::nullopt, endpoint());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Codex 登录状态已过期，且没有可刷新的 refresh_token。请在终端运行 codex login 重新登录");
  EXPECT_EQ(posts(), 0u);
}

TEST_F(TokenRefresh, AnswersThatLeaveTheFileAlone) {
  struct Case {
    FakeReply reply;
    std::string text;
  };
  const Case cases[] = {
      {FakeReply::json("{}", 401), kExpired},
      {FakeReply::json("{}", 403), kExpired},
      {FakeReply::json("{}", 400), "刷新登录状态失败：HTTP 400"},
      {FakeReply::json("{}", 500), "刷新登录状态失败：HTTP 500"},
      {FakeReply::json("{}"), "登录刷新服务未返回 access_token"},
      {FakeReply::json(R"({"access_token":"  "})"), "登录刷新服务未返回 access_token"},
      {FakeReply::json(R"({"access_token":5})"), "登录刷新服务未返回有效 JSON"},
      {FakeReply::json(R"({"access_token":"a","access_token":"b"})"), "登录刷新服务未返回有效 JSON"},
      {FakeReply::json("<html>"), "登录刷新服务未返回有效 JSON"},
      {FakeReply::json(R"({"access_token":"a"})" + std::string(65'536 - 20 + 1, ' ')), "刷新响应过大"},
      // The redirect answer itself is judged; the token is not posted to its Location.
      {FakeReply::redirect("/elsewhere", 307), "登录刷新服务未返回有效 JSON"},
  };
  const std::string before = fakes::read_file(auth());
  for (const auto& c : cases) {
    service_.on("POST", "/oauth/token", c.reply);
    auto r = refresh_access_token(auth(), std::string("rt"), endpoint());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(fakes::read_file(auth()), before);
  }
  EXPECT_TRUE(service_.requests_to("/elsewhere").empty());

  service_.on("POST", "/oauth/token", FakeReply::json(R"({"access_token":"a"})" + std::string(65'536 - 20, ' ')));
  EXPECT_TRUE(refresh_access_token(auth(), std::string("rt"), endpoint()).ok()) << "exactly 65,536 bytes pass";

  auto refused = refresh_access_token(auth(), std::string("rt"), "http://127.0.0.1:1/t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("无法连接登录刷新服务: ", 0), 0u) << refused.error();
}

TEST_F(TokenRefresh, AFileThatCannotBeWrittenBackIsCheckedBeforeSending) {
  service_.on("POST", "/oauth/token", FakeReply::json(R"({"access_token":"new"})"));
  fakes::write_file(dir_ / "real.json", testing::chatgpt_auth(0));
  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"a link into the Codex home",
       [&] {
         fs::remove(auth());
         fs::create_symlink("real.json", auth());
       },
       "Codex 登录文件是符号链接，已拒绝写回刷新结果"},
      {"tokens null", [&] { testing::write_auth(dir_.path(), R"({"tokens":null})"); },
       "Codex 登录文件缺少 tokens，已停止写回"},
      {"no tokens", [&] { testing::write_auth(dir_.path(), R"({"OPENAI_API_KEY":"k"})"); },
       "Codex 登录文件缺少 tokens，已停止写回"},
      {"not JSON", [&] { testing::write_auth(dir_.path(), "{"); }, "Codex 登录文件内容损坏，无法写回刷新结果（"},
  };
  for (const auto& c : cases) {
    fs::remove(auth());
    c.arrange();
    auto r = refresh_access_token(auth(), std::string("rt"), endpoint());
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << c.why << ": " << r.error();
  }
  EXPECT_EQ(posts(), 0u) << "no refresh is asked for that could not be stored";

  // Checked again at write time: the file changed between the request and the write-back.
  testing::write_auth(dir_.path(), R"({"tokens":{}})");
  RefreshResponse reply{std::nullopt, std::string("a"), std::nullopt};
  testing::write_auth(dir_.path(), R"({"tokens":"gone"})");
  auto late = persist_refreshed_tokens(auth(), reply);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Codex 登录文件缺少 tokens，已停止写回");
}

TEST(RefreshTokenEndpoint, OverrideOrDefault) {
  ::unsetenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE");
  EXPECT_EQ(refresh_token_endpoint(), "https://auth.openai.com/oauth/token");
  ::setenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE", " \t ", 1);
  EXPECT_EQ(refresh_token_endpoint(), "https://auth.openai.com/oauth/token");
  ::setenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE", "  http://127.0.0.1:5/t/  ", 1);
  EXPECT_EQ(refresh_token_endpoint(), "http://127.0.0.1:5/t/");
  ::unsetenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE");
}

}  // namespace
}  // namespace tessaly::account
