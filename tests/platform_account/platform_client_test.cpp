/*
 * Tests the HTTP layer beneath the platform calls: how requests are built and routed, and how
 * replies become a body or an error with a kind. Most cases run against a fake platform whose
 * address is set through the environment, and the recorded requests show what really went over the
 * wire. platform_request reports failures in detail, while platform_lookup yields a body or
 * nothing. Size limits, redirects and the proxy are tested here because calls built on this layer
 * depend on them.
 */
#include "platform_account/platform_client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_proxy.hpp"
#include "test_support.hpp"

namespace tessaly::platform_account {
namespace {

using namespace testing;

class PlatformClientTest : public PlatformTest {};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Names of the headers the client chose, in the order they arrived.
std::vector<std::string> our_headers(const RecordedRequest& request) {
  // Headers added by the HTTP library itself, such as Host, are skipped, so comparing the list
  // checks both the order and the absence of others among the three.
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers)
    if (name == "accept" || name == "content-type" || name == "authorization") names.push_back(name + ": " + value);
  return names;
}

TEST_F(PlatformClientTest, HeadersInOrderAndCompactSortedBody) {
  platform_.on("POST", "/api/v1/x", FakeReply::json("{}"));
  platform_.on("GET", "/api/v1/y", FakeReply::json("{}"));
  core::Json body = core::Json::object();
  // The keys are set out of alphabetical order on purpose; the body is expected sorted.
  body["password"] = "p w";
  body["email"] = "a@b";
  body["name"] = "中文";
  ASSERT_TRUE(platform_request(Method::Post, "/api/v1/x", std::string("tok en"), body).ok());
  ASSERT_TRUE(platform_request(Method::Get, "/api/v1/y").ok());

  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(our_headers(seen[0]),
            (std::vector<std::string>{"accept: application/json", "content-type: application/json",
                                      "authorization: Bearer tok en"}));
  EXPECT_EQ(seen[0].body, R"({"email":"a@b","name":"中文","password":"p w"})");
  EXPECT_EQ(seen[1].method, "GET");
  // Without a token or a body, neither the authorization nor the content type header may appear.
  EXPECT_EQ(our_headers(seen[1]), (std::vector<std::string>{"accept: application/json"}));
  EXPECT_EQ(seen[1].body, "");
}

TEST_F(PlatformClientTest, BaseWithTrailingSlashesIsJoinedOnce) {
  // Plain concatenation would give three slashes before "api"; the request must arrive under the
  // normal path.
  env_.set("TESSALY_PLATFORM_API_BASE", platform_.origin() + "//");
  platform_.on("GET", "/api/v1/plans", FakeReply::json("{}"));
  ASSERT_TRUE(platform_request(Method::Get, "/api/v1/plans").ok());
  EXPECT_EQ(platform_.requests_to("/api/v1/plans").size(), 1u);
}

TEST_F(PlatformClientTest, SuccessfulBodiesUpToTheCap) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string message;
  };
  // Exactly at the cap a body is accepted, and one byte more fails. A run of x is not JSON, which
  // also shows that platform_request returns a successful body without parsing it.
  const std::string exact(kMaxPlatformBody, 'x');
  const Case cases[] = {
      {200, exact, true, ""},
      {200, exact + "y", false, "平台响应过大"},
      {204, "", true, ""},
      {201, R"({"a":1})", true, ""},
  };
  for (const auto& c : cases) {
    platform_.on("GET", "/api/v1/z", FakeReply::text(c.status, c.body, "application/json"));
    auto result = platform_request(Method::Get, "/api/v1/z");
    ASSERT_EQ(result.ok(), c.ok) << c.status << " " << c.body.size();
    if (c.ok) {
      EXPECT_EQ(*result, c.body);
    } else {
      EXPECT_EQ(result.error(), c.message);
      EXPECT_EQ(result.error_kind(), core::ErrorKind::other);
    }
  }
  // An empty 204 reaches the caller's decoding.
  auto decoded = decode_reply("", [](const core::Json&) { return std::optional<int>(1); });
  // The callback accepts any JSON value, so this failure comes from parsing the empty text.
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), kInvalidJsonText);
}

TEST_F(PlatformClientTest, ErrorStatusesAndTheirTexts) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool unauthorized;
  };
  // The closing quote and brace lie beyond the cap, so the part that is kept is broken JSON.
  const std::string long_error = R"({"error":")" + std::string(kMaxPlatformBody, 'e') + R"("})";
  // An error text is used if it is a non-empty string; null, 42 or a body that is no object falls
  // back to the status's text. The "fits" body has 16 characters plus the cap less 20, so it stays
  // 4 below the cap. The limit of 300 counts characters, since "拒" takes three bytes. Controls are
  // removed before counting, so 300 letters and one control get no ellipsis, and a text made of
  // controls alone counts as empty.
  const Case cases[] = {
      {401, R"({"error":"账号已冻结"})", "账号已冻结", true},
      {401, "", kSessionRefusedText, true},
      {409, R"({"error":""})", "该邮箱已注册", false},
      {409, "", "该邮箱已注册", false},
      {500, "<html>oops</html>", "平台服务返回 HTTP 500", false},
      {500, R"({"error":null})", "平台服务返回 HTTP 500", false},
      {502, R"({"error":42})", "平台服务返回 HTTP 502", false},
      {404, R"({"error":"no such route","code":7})", "no such route", false},
      {400, R"({"error":"   "})", "   ", false},
      {403, R"(["error"])", "平台服务返回 HTTP 403", false},
      // Cut at the cap, the body no longer parses: the status text, and no size failure.
      {422, long_error, "平台服务返回 HTTP 422", false},
      {422, R"({"error":"fits"})" + std::string(kMaxPlatformBody - 20, ' '), "fits", false},
      // The platform's text is cut after 300 characters and loses its bidirectional controls.
      {400, R"({"error":")" + repeat("拒", 87'000) + R"("})", repeat("拒", 300) + "…", false},
      {400, R"({"error":")" + repeat("拒", 300) + R"("})", repeat("拒", 300), false},
      {400, R"({"error":")" + repeat("a", 300) + R"(\u202e"})", repeat("a", 300), false},
      {400, R"({"error":"请访问 \u202egro.live//:sptth\u202c 以恢复账号"})", "请访问 gro.live//:sptth 以恢复账号",
       false},
      {400, R"({"error":"\u202a\u202b\u202d\u2066\u2067\u2068\u2069\u200f名\u2069"})", "\u200f名", false},
      {503, R"({"error":"\u202e\u202c"})", "平台服务返回 HTTP 503", false},
  };
  for (const auto& c : cases) {
    platform_.on("POST", "/api/v1/plans/upgrade", FakeReply::text(c.status, c.body, "application/json"));
    // The token is given here, so a 401 without a text means that the session was refused.
    auto result = platform_request(Method::Post, "/api/v1/plans/upgrade", std::string("t"), core::Json{{"plan", "p"}});
    ASSERT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.error(), c.message) << c.status << " " << c.body.substr(0, 40);
    // The kind follows the status and not the message, so a 401 with its own text is still
    // unauthorized.
    EXPECT_EQ(result.error_kind() == core::ErrorKind::unauthorized, c.unauthorized) << c.status;
  }
  // Without the session's token a bare 401 is the sign-in's refusal.
  platform_.on("POST", "/api/v1/users/login", FakeReply::text(401, "", "application/json"));
  auto login = platform_request(Method::Post, "/api/v1/users/login", std::nullopt, core::Json{{"email", "e"}});
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error(), "邮箱或密码错误");
  EXPECT_EQ(login.error_kind(), core::ErrorKind::unauthorized);
}

TEST_F(PlatformClientTest, NoReplyIsAConnectionFailure) {
  int port = 0;
  {
    // Started just to obtain a port number; leaving the block destroys the service, so the later
    // connection finds no listener.
    FakeModelService gone;
    port = gone.port();
  }
  env_.set("TESSALY_PLATFORM_API_BASE", "http://127.0.0.1:" + std::to_string(port));
  auto result = platform_request(Method::Get, "/api/v1/users/me", std::string("t"));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("无法连接平台服务: ")) << result.error();
  // Some detail about the failure must follow the fixed prefix.
  EXPECT_GT(result.error().size(), std::string("无法连接平台服务: ").size());
  EXPECT_EQ(result.error_kind(), core::ErrorKind::other);
}

// The password is in the body: it follows a redirect within the platform's origin only.
TEST_F(PlatformClientTest, ABodyIsRedirectedOnlyWithinTheOrigin) {
  // A second service on its own port is a different origin, although the host is the same.
  FakeModelService other;
  const core::Json credentials{{"email", "a@example.com"}, {"password", "hunter2-PASSWORD"}};
  // Both statuses tell a client to repeat the method and body, so following them would hand the
  // password to the other service.
  for (int status : {307, 308}) {
    platform_.on("POST", "/api/v1/users/login", FakeReply::redirect(other.origin() + "/api/v1/users/login", status));
    auto refused = platform_request(Method::Post, "/api/v1/users/login", std::nullopt, credentials);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("平台服务重定向到其他地址，请求未发送: the service redirected elsewhere"))
        << refused.error();
    EXPECT_EQ(refused.error_kind(), core::ErrorKind::redirect_refused);
  }
  // The error message alone would not prove that nothing was sent; the other service's empty
  // record does.
  EXPECT_TRUE(other.requests().empty());

  // A relative target stays within the origin, so this redirect is followed, and the POST must
  // arrive there with its body intact.
  platform_.on("POST", "/api/v1/users/login", FakeReply::redirect("/api/v1/users/login/", 307));
  platform_.on("POST", "/api/v1/users/login/", FakeReply::json(R"({"token":"t"})"));
  auto followed = platform_request(Method::Post, "/api/v1/users/login", std::nullopt, credentials);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(*followed, R"({"token":"t"})");
  EXPECT_EQ(platform_.requests_to("/api/v1/users/login/").at(0).body,
            R"({"email":"a@example.com","password":"hunter2-PASSWORD"})");
}

TEST_F(PlatformClientTest, CallsAndLookUpsGoThroughTheEnvironmentsProxy) {
  fakes::FakeProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  env_.set("HTTP_PROXY", proxy.address());
  env_.set("NO_PROXY", "127.0.0.1,localhost");  // never consulted
  platform_.on("GET", "/api/v1/plans", FakeReply::json("{}"));
  platform_.on("GET", "/api/v1/recharge-tiers", FakeReply::json("{}"));
  ASSERT_TRUE(platform_request(Method::Get, "/api/v1/plans").ok());
  ASSERT_TRUE(platform_lookup(platform_.origin(), "/api/v1/recharge-tiers"));
  // A client writes the full address in the request line when it talks to a proxy, and just the
  // path when it talks to the server directly. The two lines therefore show that both functions
  // took the proxy, in the order of the calls.
  EXPECT_EQ(proxy.request_lines(),
            (std::vector<std::string>{"GET " + platform_.origin() + "/api/v1/plans HTTP/1.1",
                                      "GET " + platform_.origin() + "/api/v1/recharge-tiers HTTP/1.1"}));
}

TEST_F(PlatformClientTest, LookupTakesOnly200AndCutsWithoutFailing) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::size_t> size;
  };
  // Stricter and more lenient than platform_request at once: a 201 yields nothing here, while a
  // body 10 bytes over the cap is cut to the cap and still returned.
  const Case cases[] = {
      {200, "{}", 2},
      {200, std::string(kMaxPlatformBody + 10, 'x'), kMaxPlatformBody},
      {201, "{}", std::nullopt},
      {404, "{}", std::nullopt},
      {500, "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    platform_.on("GET", "/api/v1/recharge-tiers", FakeReply::text(c.status, c.body, "application/json"));
    // Here the base is an argument and not read from the environment, and its trailing slashes
    // must be dropped as well.
    auto body = platform_lookup(platform_.origin() + "///", "/api/v1/recharge-tiers");
    ASSERT_EQ(body.has_value(), c.size.has_value()) << c.status;
    if (body) {
      EXPECT_EQ(body->size(), *c.size);
    }
  }
  // Covers the requests from each round, including those that yielded nothing: a lookup sends no
  // authorization header.
  for (const auto& request : platform_.requests_to("/api/v1/recharge-tiers"))
    EXPECT_EQ(our_headers(request), (std::vector<std::string>{"accept: application/json"}));
}

}  // namespace
}  // namespace tessaly::platform_account
