/*
 * Tests the account usage client from its pure helpers up to whole requests. The first tests cover
 * the base address, time stamps, the reading of windows, answers and stored records, and the check
 * on where a bearer may be sent. The tests on the FetchUsage fixture then run fetch_usage against
 * a FakeModelService: a scripted reply has to be registered before the fetch, and afterwards the
 * test looks at the result or at the requests the service recorded. Environment variables are
 * shared by the whole process, so ScopedEnv changes them for one scope and puts them back.
 */
#include "account/usage_client.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/build_config.hpp"
#include "fakes/fake_model_service.hpp"

namespace tessaly::account {
namespace {

using core::Json;
using fakes::FakeModelService;
using fakes::FakeReply;

// Sets or clears one variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv and unsetenv may
  // invalidate the pointer that getenv returned. A null value removes the variable, which is not
  // the same as setting it to an empty text.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than left empty. Nested scopes on
  // one name must end in reverse order, which block scoping gives.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals passed here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AccountApiBase, EnvironmentOrDefault) {
  {
    ScopedEnv env("TESSALY_ACCOUNT_API_BASE", nullptr);
    EXPECT_EQ(account_api_base(), core::build::kAccountApiBase);
  }
  // A blank value counts as unset and falls back to the built-in base.
  for (const char* blank : {"", "  \t"}) {
    ScopedEnv env("TESSALY_ACCOUNT_API_BASE", blank);
    EXPECT_EQ(account_api_base(), core::build::kAccountApiBase);
  }
  // Blanks around the address are trimmed but its trailing slash stays. Dropping slashes, however
  // many, is left to usage_url, which does it before appending the path.
  ScopedEnv env("TESSALY_ACCOUNT_API_BASE", "  http://127.0.0.1:9/api/  ");
  EXPECT_EQ(account_api_base(), "http://127.0.0.1:9/api/");
  EXPECT_EQ(usage_url("http://h/base///"), "http://h/base/wham/usage");
  EXPECT_EQ(usage_url("http://h/base"), "http://h/base/wham/usage");
}

TEST(TimeStamps, Rfc3339FromUnixCoversTheYears0000To9999) {
  EXPECT_EQ(rfc3339_from_unix(0), "1970-01-01T00:00:00Z");
  // 951782400 is 11016 whole days of 86400 seconds and lands on the leap day of 2000, a century
  // year that has one because 400 divides it.
  EXPECT_EQ(rfc3339_from_unix(951782400), "2000-02-29T00:00:00Z");
  // Negative times must round down: -1 is the last second of the day before the epoch, where
  // division that truncates would stay on day 0.
  EXPECT_EQ(rfc3339_from_unix(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339_from_unix(253402300799), "9999-12-31T23:59:59Z");
  // One second past the last four-digit year gives none, as does one second before year 0000
  // below, so the year always fits its four digits.
  EXPECT_EQ(rfc3339_from_unix(253402300800), std::nullopt);
  EXPECT_EQ(rfc3339_from_unix(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_from_unix(-62167219201), std::nullopt);
  auto now = rfc3339_now();
  ASSERT_TRUE(now.ok());
  // Date, T, time and Z take 10 + 1 + 8 + 1 = 20 characters, so the current time is written in
  // whole seconds.
  EXPECT_EQ(now->size(), 20u);
}

TEST(TimeStamps, ParsesRfc3339) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  // 01:00:00.5 at an offset of +01:00 is half a second past midnight UTC, and the fraction is
  // dropped, which leaves 0.
  EXPECT_EQ(parse_rfc3339("1970-01-01T01:00:00.5+01:00"), 0);
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z"), 253402300799);
  // An offset is required, the date must exist in the calendar (2023 has no 29 February), and
  // nothing may follow the Z.
  for (const char* bad : {"", "1970-01-01", "1970-01-01T00:00:00", "1970-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "1970-01-01T00:00:00Zx", "soon"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

// The bounds 0 and 100 must be applied while the number is still wide. Converting 1e300 to an
// integer first would be undefined, and 300 cut to eight bits would come out as 44 instead of 100.
// Halves round up, so 42.5 gives 43.
TEST(ParseWindow, RoundsAndClampsBeforeNarrowing) {
  struct Case {
    const char* json;
    // None here means that no window at all is expected, as when the percentage is text or
    // missing.
    std::optional<int> percent;
  };
  const Case cases[] = {
      {R"({"used_percent":42.5})", 43},
      {R"({"used_percent":42.4})", 42},
      {R"({"used_percent":150})", 100},
      {R"({"used_percent":-3})", 0},
      {R"({"used_percent":1e300})", 100},
      {R"({"used_percent":300})", 100},
      {R"({"used_percent":"42"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    auto w = parse_window(&v);
    ASSERT_EQ(w.has_value(), c.percent.has_value()) << c.json;
    if (w) {
      EXPECT_EQ(w->used_percent, *c.percent) << c.json;
    }
  }
  EXPECT_FALSE(parse_window(nullptr).has_value());

  // A negative delay becomes 0, while a reset_at of 0 is a real time, the epoch, and does not
  // stand for a missing one.
  Json full =
      Json::parse(R"({"used_percent":42.5,"limit_window_seconds":18000,"reset_after_seconds":-5,"reset_at":0})");
  EXPECT_EQ(core::to_compact(parse_window(&full)->to_json()),
            R"({"usedPercent":43,"limitWindowSeconds":18000,"resetAfterSeconds":0,"resetAt":"1970-01-01T00:00:00Z"})");
  // A reset time counts only as a JSON integer inside the printable years. 1.7e9 and 1700000000.0
  // are whole numbers, but the parser holds them as floating point, so they are left out like the
  // text and the late one. The window itself survives, and its fractional length of 2.5 reads as
  // 0.
  for (const char* at : {"253402300800", "1.7e9", "1700000000.0", "\"1700000000\""}) {
    Json v = Json::parse(std::string(R"({"used_percent":1,"limit_window_seconds":2.5,"reset_at":)") + at + "}");
    auto w = parse_window(&v);
    EXPECT_EQ(w->reset_at, std::nullopt) << at;
    EXPECT_EQ(w->limit_window_seconds, 0u);
  }
  Json last = Json::parse(R"({"used_percent":1,"reset_at":253402300799})");
  EXPECT_EQ(parse_window(&last)->reset_at, "9999-12-31T23:59:59Z");
}

TEST(UsageFromAnswer, DefaultsAndMembers) {
  // Missing, null or wrongly typed parts fall back to allowed and not limited. The text "false" is
  // not a boolean, so it does not block the account.
  for (const char* empty : {"{}", "[]", "null", R"({"rate_limit":null})", R"({"rate_limit":{"allowed":"false"}})"}) {
    auto u = usage_from_answer(Json::parse(empty), "T");
    EXPECT_EQ(
        core::to_compact(u.to_json()),
        R"({"fetchedAt":"T","allowed":true,"limitReached":false,"primaryWindow":null,"secondaryWindow":null,"credits":null})")
        << empty;
  }
  // The secondary percentage is text, so that window alone is dropped; the primary window and the
  // credits are still read.
  auto u = usage_from_answer(Json::parse(R"({"rate_limit":{"allowed":false,"limit_reached":true,
      "primary_window":{"used_percent":100},"secondary_window":{"used_percent":"x"}},
      "credits":{"has_credits":true,"balance":12.5}})"),
                             "T");
  EXPECT_FALSE(u.allowed);
  EXPECT_TRUE(u.limit_reached);
  ASSERT_TRUE(u.primary_window);
  EXPECT_EQ(u.primary_window->used_percent, 100);
  EXPECT_FALSE(u.secondary_window);
  ASSERT_TRUE(u.credits);
  EXPECT_TRUE(u.credits->has_credits);
  EXPECT_FALSE(u.credits->unlimited);
  EXPECT_EQ(u.credits->balance, std::nullopt) << "a numeric balance gives none";
  EXPECT_FALSE(usage_from_answer(Json::parse(R"({"credits":"lots"})"), "T").credits);
  // The balance stays the text it came as, so the final zero of 12.50 is kept.
  EXPECT_EQ(usage_from_answer(Json::parse(R"({"credits":{"balance":"12.50"}})"), "T").credits->balance, "12.50");
}

// Stored records are read more strictly than a service's answer: a wrongly typed flag refuses the
// whole record here, where usage_from_answer would use a default. The windows and the credits may
// be absent, and fetchedAt need not be a real time.
TEST(UsageRecords, ReadBackByTheirOwnRules) {
  auto read = [](const char* text) { return AccountUsageV1::from_json(Json::parse(text)); };
  EXPECT_TRUE(read(R"({"fetchedAt":"x","allowed":true,"limitReached":false})"));
  EXPECT_FALSE(read(R"({"allowed":true,"limitReached":false})"));
  EXPECT_FALSE(read(R"({"fetchedAt":"x","allowed":"yes","limitReached":false})"));
  // The stored percentage is bounded by eight bits and not by 100, so 255 reads back and 256
  // refuses the record.
  EXPECT_TRUE(read(R"({"fetchedAt":"x","allowed":true,"limitReached":false,"primaryWindow":{"usedPercent":255,
      "limitWindowSeconds":0,"resetAfterSeconds":0}})"));
  EXPECT_FALSE(read(R"({"fetchedAt":"x","allowed":true,"limitReached":false,"primaryWindow":{"usedPercent":256,
      "limitWindowSeconds":0,"resetAfterSeconds":0}})"));
  EXPECT_FALSE(read(R"({"fetchedAt":"x","allowed":true,"limitReached":false,"primaryWindow":{"usedPercent":1}})"));
  // Credits need both flags, and a balance that is present must be text.
  EXPECT_FALSE(read(R"({"fetchedAt":"x","allowed":true,"limitReached":false,"credits":{"hasCredits":true}})"));
  EXPECT_FALSE(read(R"({"fetchedAt":"x","allowed":true,"limitReached":false,"credits":{"hasCredits":true,
      "unlimited":false,"balance":5}})"));
}

TEST(CredentialEndpoint, HttpsOrThisMachine) {
  using E = EndpointCheck;
  const std::pair<const char*, E> cases[] = {
      {"https://auth.example.com/oauth/token", E::Ok},
      {"http://127.0.0.1:8080/t", E::Ok},
      {"http://localhost/t", E::Ok},
      {"http://[::1]:9/t", E::Ok},
      {"http://LOCALHOST/t", E::Ok},
      {"http://127.0.0.2/t", E::NotSecure},
      {"http://example.com/t", E::NotSecure},
      {"ftp://example.com/t", E::NotSecure},
      {"example.com/t", E::NotUrl},
      {"https://", E::NotUrl},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(check_credential_endpoint(address), expected) << address;
}

class FetchUsage : public ::testing::Test {
 protected:
  // The proxy variables are cleared before service_ is built, so a proxy set on the machine cannot
  // take the requests meant for it. Members are destroyed in reverse, so the service is gone
  // before they come back.
  ScopedEnv no_proxy_{"ALL_PROXY", nullptr};
  ScopedEnv no_proxy2_{"HTTP_PROXY", nullptr};
  ScopedEnv no_proxy3_{"http_proxy", nullptr};
  FakeModelService service_;
};

TEST_F(FetchUsage, SendsTheHeadersInOrder) {
  service_.on("GET", "/api/wham/usage", FakeReply::json(R"({"rate_limit":{"primary_window":{"used_percent":7}}})"));
  // Both trailing slashes of the base must go for the request to reach the registered path. The
  // spaces inside the token and the account id are sent as they are.
  auto got = fetch_usage(service_.origin() + "/api//", "tok en", std::string("acct 1"));
  ASSERT_TRUE(got.usage) << got.error->message;
  EXPECT_EQ(got.usage->primary_window->used_percent, 7);
  auto requests = service_.requests_to("/api/wham/usage");
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::pair<std::string, std::string>> ours;
  // The host header is skipped because it depends on the service's port. The rest is compared as
  // an ordered list, so an added or moved header fails the test.
  for (const auto& [name, value] : requests[0].headers)
    if (name != "host") ours.emplace_back(name, value);
  const std::vector<std::pair<std::string, std::string>> expected = {{"accept", "application/json"},
                                                                     {"user-agent", "codex_cli_rs/0.9.16"},
                                                                     {"authorization", "Bearer tok en"},
                                                                     {"chatgpt-account-id", "acct 1"}};
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(requests[0].body, "");

  // Without a usable account id the header is left out altogether, not sent empty. The latest
  // request is the one to look at, since the service keeps the earlier ones.
  for (std::optional<std::string> blank :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("  ")}) {
    (void)fetch_usage(service_.origin() + "/api", "t", blank);
    EXPECT_FALSE(service_.requests_to("/api/wham/usage").back().header("chatgpt-account-id"));
  }
}

TEST_F(FetchUsage, StatusesAndBodies) {
  using K = UsageFetchError::Kind;
  struct Case {
    FakeReply reply;
    std::optional<K> kind;
    std::string message;
  };
  // Together with the two bytes of "{}" this makes exactly 1048576 bytes, which is accepted
  // because blanks may follow a JSON value. One more blank goes over the limit.
  const std::string cap(1'048'576 - 2, ' ');
  // 401 and 403 share one message that tells the user to log in again, while the other failing
  // statuses name their number. The 150000 nested brackets are well-formed, yet they must come
  // back as an ordinary error instead of exhausting the stack.
  const Case cases[] = {
      {FakeReply::json("{}", 401), K::AuthExpired,
       "Codex 登录状态已过期。请在终端运行 codex login 重新登录后，再回到此页导入"},
      {FakeReply::json("{}", 403), K::AuthExpired,
       "Codex 登录状态已过期。请在终端运行 codex login 重新登录后，再回到此页导入"},
      {FakeReply::json("{}", 400), K::Failed, "用量接口返回 HTTP 400"},
      {FakeReply::json("{}", 404), K::Failed, "用量接口返回 HTTP 404"},
      {FakeReply::json("{}", 429), K::Failed, "用量接口返回 HTTP 429"},
      {FakeReply::json("{}", 500), K::Failed, "用量接口返回 HTTP 500"},
      {FakeReply::json("not json"), K::Failed, "用量接口未返回有效 JSON"},
      {FakeReply::json(std::string(150'000, '[') + std::string(150'000, ']')), K::Failed, "用量接口未返回有效 JSON"},
      {FakeReply::json("{}" + cap), std::nullopt, ""},
      {FakeReply::json("{}" + cap + " "), K::Failed, "用量响应超过安全大小限制"},
  };
  for (const auto& c : cases) {
    service_.on("GET", "/wham/usage", c.reply);
    auto got = fetch_usage(service_.origin(), "t", std::nullopt);
    ASSERT_EQ(got.error.has_value(), c.kind.has_value()) << c.message;
    if (c.kind) {
      EXPECT_EQ(got.error->kind, *c.kind);
      EXPECT_EQ(got.error->message, c.message);
    }
  }
}

// A service that sends its answer one byte a second fails once the request's deadline has passed,
// however often a byte arrives.
TEST_F(FetchUsage, ATricklingAnswerEndsAtTheDeadline) {
  const FakeReply trickle = FakeReply::trickle();
  service_.on("GET", "/wham/usage", trickle);
  // The fetch gets three seconds and the test waits up to two minutes, so a slow machine does not
  // fail it.
  auto pending = std::async(std::launch::async,
                            [&] { return fetch_usage(service_.origin(), "t", std::nullopt, std::chrono::seconds(3)); });
  ASSERT_EQ(pending.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "still reading";
  const UsageFetch got = pending.get();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, UsageFetchError::Kind::Failed);
  EXPECT_TRUE(got.error->message.starts_with("读取用量响应失败: operation timed out")) << got.error->message;
}

// Another address's answer is not this account's usage, whatever it says.
TEST_F(FetchUsage, ARedirectIsAFailure) {
  // This service has its own port and an answer that reports a used-up account, so a followed
  // redirect would show both in its request list and in the result.
  FakeModelService elsewhere;
  elsewhere.on(
      "GET", "/elsewhere",
      FakeReply::json(R"({"rate_limit":{"allowed":false,"limit_reached":true,)"
                      R"("primary_window":{"used_percent":100}},"credits":{"has_credits":true,"balance":"0.00"}})"));
  for (int status : {301, 302, 303, 307, 308}) {
    service_.on("GET", "/wham/usage",
                FakeReply::redirect("http://localhost:" + std::to_string(elsewhere.port()) + "/elsewhere", status));
    auto got = fetch_usage(service_.origin(), "t", std::nullopt);
    EXPECT_FALSE(got.usage) << status;
    ASSERT_TRUE(got.error) << status;
    EXPECT_EQ(got.error->kind, UsageFetchError::Kind::Failed);
    EXPECT_EQ(got.error->message, "用量接口重定向到其他地址（HTTP " + std::to_string(status) + "），未采用其应答");
  }
  // The error alone would not be enough: a client could follow the redirect, sending a request
  // there, and reject the answer afterwards.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(FetchUsage, RefusesToSendTheBearerInTheClear) {
  // The port is that of the running service, so the empty request list below shows that the
  // refusal came before a request was made.
  auto got = fetch_usage("http://127.0.0.2:" + std::to_string(service_.port()), "secret", std::nullopt);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, UsageFetchError::Kind::Failed);
  EXPECT_EQ(got.error->message, "用量接口地址必须使用 HTTPS（本机回环除外）");
  EXPECT_TRUE(service_.requests().empty());

  // This address passes the endpoint check and fails at the connection instead, assuming nothing
  // listens on port 1. Just the start of the message is compared, as the rest is the cause of the
  // failure.
  auto refused = fetch_usage("http://127.0.0.1:1", "t", std::nullopt);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message.rfind("无法连接用量接口: ", 0), 0u) << refused.error->message;
}

}  // namespace
}  // namespace tessaly::account
