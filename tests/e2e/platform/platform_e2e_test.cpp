// Whole-program tests of the platform account: each step is one tessaly-driver process in a
// temporary HOME against a loopback fake platform that records every request. After each step the
// test looks at what the fake received, the envelope file and the secret-store item.

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixtures.hpp"
#include "core/base64.hpp"
#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "platform/linux/file_secret_backend.hpp"
#include "secrets/secret_envelope.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::RecordedRequest;
using Json = nlohmann::ordered_json;
using transaction::testing::mode_of;
using transaction::testing::read_bytes;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;

const std::string kUser = R"({"id":"u1","email":"ann@example.com","name":"Ann","plan":"free","referral_code":"ANN1"})";
const std::string kUserPlus =
    R"({"id":"u1","email":"ann@example.com","name":"Ann","plan":"plus","referral_code":"ANN1"})";
const std::string kUserPro =
    R"({"id":"u1","email":"ann@example.com","name":"Ann","plan":"pro","referral_code":"ANN1"})";

// Holds one reply back until the test lets it go.
class Gate {
 public:
  void arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_arrived() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

class PlatformEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(platform_.port(), 0);
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    runtime_ = home_ / "Library" / "Application Support" / "Tessaly" / "runtime";
    item_ = home_ / ".local/share/tessaly-keychain" /
            platform::FileSecretBackend::item_file_name(
                "tessaly", secrets::envelope_slot(secrets::kSlotPrefixPlatformSession, runtime_));
  }
  void TearDown() override {
    if (!home_.empty() && !HasFailure()) fs::remove_all(home_);
  }

  std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {{"PATH", path ? path : "/usr/bin:/bin"},
                                              {"HOME", home_.string()},
                                              {"LANG", "C.UTF-8"},
                                              {"TESSALY_PLATFORM_API_BASE", platform_.origin()}};
    for (const auto& [name, value] : extra_env_) env[name] = value;
    return env;
  }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}",
                   const std::map<std::string, std::string>& overrides = {}) {
    auto env = environment();
    for (const auto& [name, value] : overrides) env[name] = value;
    ChildResult child = run_child({kDriver, command, arguments}, env, home_, std::chrono::seconds(120));
    EXPECT_FALSE(child.timed_out) << command;
    return driver_run_of(child);
  }

  // What the fake received since the last call, as "METHOD path" lines.
  std::vector<RecordedRequest> take_requests() {
    auto all = platform_.requests();
    std::vector<RecordedRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  static std::vector<std::string> lines_of(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.path);
    return out;
  }
  // The headers the program chose (Host, Content-Length and the like left out), in order.
  static std::vector<std::string> chosen_headers(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers)
      if (name == "accept" || name == "content-type" || name == "authorization" || name == "user-agent")
        out.push_back(name + ": " + value);
    return out;
  }

  std::string expected_envelope() const {
    return "{\n  \"schemaVersion\": 1,\n  \"kind\": \"platformSession\",\n  \"storage\": \"keychain\",\n"
           "  \"slot\": \"" +
           secrets::envelope_slot(secrets::kSlotPrefixPlatformSession, runtime_) + "\",\n  \"payload\": null\n}\n";
  }
  fs::path envelope() const { return runtime_ / "platform-session.json"; }
  std::string item_text() const { return read_bytes(item_).value_or(""); }
  static std::string stored(const std::string& token, const std::string& plan) {
    return R"({"token":")" + token + R"(","profile":{"id":"u1","email":"ann@example.com","name":"Ann","plan":")" +
           plan + R"(","planExpiresAt":null,"referralCode":"ANN1"}})";
  }
  void expect_logged_in_files(const std::string& token, const std::string& plan) {
    EXPECT_EQ(read_bytes(envelope()).value_or("(absent)"), expected_envelope());
    EXPECT_EQ(item_text(), stored(token, plan));
    EXPECT_EQ(mode_of(item_), 0600u);
    EXPECT_EQ(mode_of(item_.parent_path()), 0700u);
  }
  void script_status(const std::string& user) {
    platform_.on("GET", "/api/v1/users/me", FakeReply::json(user));
    platform_.on(
        "GET", "/api/v1/referrals/me",
        FakeReply::json(
            R"({"code":"ANN1","invitee_count":1,"rebate_rate":0.2,"invitees":)"
            R"([{"id":"i1","email":"bo@example.com","name":"Bo","plan":"free","created_at":"2026-12-01T08:00:00Z"}]})"));
    platform_.on(
        "GET", "/api/v1/usage/me",
        FakeReply::json(
            R"({"day":"2026-12-15","used":3,"limit":100,"tokens_used":1500,"tokens_limit":-1,"balance":20000})"));
  }

  // A session stored by hand in the plain form the reader accepts, with a token no login gave.
  void store_plain_session(const std::string& token) {
    Json session = {{"token", token},
                    {"profile",
                     {{"id", "u1"},
                      {"email", "ann@example.com"},
                      {"name", "Ann"},
                      {"plan", "free"},
                      {"planExpiresAt", nullptr},
                      {"referralCode", "ANN1"}}}};
    Json file = {{"schemaVersion", 1},
                 {"kind", "platformSession"},
                 {"storage", "plain"},
                 {"slot", secrets::envelope_slot(secrets::kSlotPrefixPlatformSession, runtime_)},
                 {"payload", core::base64_encode(session.dump())}};
    fs::create_directories(runtime_);
    transaction::testing::write_bytes(envelope(), file.dump(2) + "\n");
  }
  // Every request any fake received that carries the header a line break would have made.
  static std::size_t injected(const std::vector<RecordedRequest>& requests) {
    std::size_t n = 0;
    for (const auto& r : requests)
      if (r.header("x-injected")) ++n;
    return n;
  }

  FakeModelService platform_;
  fs::path home_, runtime_, item_;
  std::size_t seen_ = 0;
  std::map<std::string, std::string> extra_env_;
};

TEST_F(PlatformEndToEnd, AccountLifeThroughTheDriver) {
  // A validation failure sends nothing.
  auto invalid =
      driver("platform_register", R"({"request":{"email":"ann@example.com","name":"Ann","password":"short"}})");
  EXPECT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error()["stage"], "platform_register");
  EXPECT_TRUE(take_requests().empty());
  EXPECT_FALSE(fs::exists(runtime_));

  // Registration with a referral code.
  platform_.on("POST", "/api/v1/users/register",
               FakeReply::json(R"({"token":{"token":"pv-tok-1"},"user":)" + kUser + "}"));
  script_status(kUser);
  auto reg = driver("platform_register", R"({"request":{"email":" ann@example.com ","name":"Ann",)"
                                         R"("password":"pass word 1","referralCode":" FRIEND "}})");
  ASSERT_TRUE(reg.ok()) << reg.last.dump() << reg.err;
  EXPECT_EQ(reg.value()["loggedIn"], true);
  EXPECT_EQ(reg.value()["token"], "pv-tok-1");
  EXPECT_EQ(reg.value()["gatewayBase"], platform_.origin() + "/v1");
  auto sent = take_requests();
  ASSERT_EQ(lines_of(sent), (std::vector<std::string>{"POST /api/v1/users/register", "GET /api/v1/users/me",
                                                      "GET /api/v1/referrals/me", "GET /api/v1/usage/me"}));
  EXPECT_EQ(sent[0].body,
            R"({"email":"ann@example.com","name":"Ann","password":"pass word 1","referral_code":"FRIEND"})");
  EXPECT_EQ(chosen_headers(sent[0]),
            (std::vector<std::string>{"accept: application/json", "content-type: application/json"}));
  EXPECT_EQ(chosen_headers(sent[1]),
            (std::vector<std::string>{"accept: application/json", "authorization: Bearer pv-tok-1"}));
  expect_logged_in_files("pv-tok-1", "free");

  // Status: the platform now reports another plan, so the session is stored again.
  script_status(kUserPlus);
  auto status = driver("get_platform_account_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["message"], "已登录助手账号");
  EXPECT_EQ(status.value()["profile"]["plan"], "plus");
  EXPECT_EQ(status.value()["usage"]["tokensLimit"], -1);
  EXPECT_EQ(status.value()["referrals"]["invitees"][0]["name"], "Bo");
  EXPECT_EQ(take_requests().size(), 3u);
  expect_logged_in_files("pv-tok-1", "plus");

  // Plans: no credentials.
  platform_.on("GET", "/api/v1/plans",
               FakeReply::json(R"({"plans":[{"id":"free","name":"免费版"},{"id":"pro","name":"Pro","daily_quota":-1,)"
                               R"("daily_tokens":-1,"monthly_credits":9900}]})"));
  auto plans = driver("platform_list_plans");
  ASSERT_TRUE(plans.ok());
  EXPECT_EQ(plans.value().dump(),
            R"([{"id":"free","name":"免费版","description":"","dailyQuota":0,"dailyTokens":0,"monthlyCredits":0},)"
            R"({"id":"pro","name":"Pro","description":"","dailyQuota":-1,"dailyTokens":-1,"monthlyCredits":9900}])");
  sent = take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(chosen_headers(sent[0]), (std::vector<std::string>{"accept: application/json"}));

  // Upgrade: the new profile is stored with the same token.
  platform_.on("POST", "/api/v1/plans/upgrade",
               FakeReply::json(R"({"user":)" + kUserPro + R"(,"balance":10100,"charged":9900})"));
  auto upgrade = driver("platform_upgrade_plan", R"({"plan":"pro"})");
  ASSERT_TRUE(upgrade.ok()) << upgrade.last.dump();
  EXPECT_EQ(upgrade.value()["charged"], 9900);
  sent = take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"plan":"pro"})");
  EXPECT_EQ(chosen_headers(sent[0]),
            (std::vector<std::string>{"accept: application/json", "content-type: application/json",
                                      "authorization: Bearer pv-tok-1"}));
  expect_logged_in_files("pv-tok-1", "pro");

  // The profile request fails with 500: the stored profile is shown, nothing is written.
  platform_.on("GET", "/api/v1/users/me", FakeReply::json(R"({"error":"数据库维护中"})", 500));
  auto cached = driver("get_platform_account_status");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached.value()["loggedIn"], true);
  EXPECT_EQ(cached.value()["message"], "平台服务暂时不可达，展示本地缓存（数据库维护中）");
  EXPECT_EQ(cached.value()["profile"]["plan"], "pro");
  EXPECT_TRUE(cached.value()["usage"].is_null());
  EXPECT_EQ(take_requests().size(), 1u);
  expect_logged_in_files("pv-tok-1", "pro");

  // The referrals answer 401: only the referrals are missing, the session stays.
  script_status(kUserPro);
  platform_.on("GET", "/api/v1/referrals/me", FakeReply::text(401, "", "application/json"));
  auto partial = driver("get_platform_account_status");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial.value()["loggedIn"], true);
  EXPECT_TRUE(partial.value()["referrals"].is_null());
  EXPECT_FALSE(partial.value()["usage"].is_null());
  EXPECT_EQ(take_requests().size(), 3u);
  expect_logged_in_files("pv-tok-1", "pro");

  // The session has expired: the envelope goes, the item stays.
  platform_.on("GET", "/api/v1/users/me", FakeReply::json(R"({"error":"token expired"})", 401));
  auto expired = driver("get_platform_account_status");
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(expired.value()["message"], "平台会话已过期，请重新登录");
  EXPECT_TRUE(expired.value()["token"].is_null());
  EXPECT_EQ(take_requests().size(), 1u);
  EXPECT_FALSE(fs::exists(envelope()));
  EXPECT_EQ(item_text(), stored("pv-tok-1", "pro"));

  // Log in again, then out: no server is asked for the logout.
  platform_.on("POST", "/api/v1/users/login",
               FakeReply::json(R"({"token":{"token":"pv-tok-2"},"user":)" + kUserPro + "}"));
  script_status(kUserPro);
  ASSERT_TRUE(driver("platform_login", R"({"request":{"email":"ann@example.com","password":" secret "}})").ok());
  sent = take_requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"email":"ann@example.com","password":" secret "})");
  expect_logged_in_files("pv-tok-2", "pro");
  auto out = driver("platform_logout");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()["message"], "已退出助手账号");
  EXPECT_TRUE(take_requests().empty());
  EXPECT_FALSE(fs::exists(envelope()));
  EXPECT_EQ(item_text(), stored("pv-tok-2", "pro"));
}

// A status or an upgrade still under way when another process logs out leaves no session behind.
TEST_F(PlatformEndToEnd, ALogoutInAnotherProcessIsNotUndone) {
  platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"token":{"token":"pv-tok"},"user":)" + kUser + "}"));
  script_status(kUser);
  for (const char* step : {"status", "upgrade"}) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(driver("platform_login", R"({"request":{"email":"ann@example.com","password":"pw"}})").ok());
    ASSERT_TRUE(fs::exists(envelope()));

    // Shared with the handler: the fake's thread may still be leaving it when this turn ends (the
    // driver's exit orders nothing between the two threads).
    auto gate = std::make_shared<Gate>();
    const std::string held = std::string(step) == "status" ? "/api/v1/usage/me" : "/api/v1/plans/upgrade";
    platform_.on("GET", "/api/v1/users/me", FakeReply::json(kUserPlus));  // a changed profile
    platform_.on(std::string(step) == "status" ? "GET" : "POST", held, [gate, step](const RecordedRequest&) {
      gate->arrive();
      return FakeReply::json(std::string(step) == "status" ? "{}" : R"({"user":)" + kUserPro + "}");
    });
    auto running = std::async(std::launch::async, [&] {
      return driver(std::string(step) == "status" ? "get_platform_account_status" : "platform_upgrade_plan",
                    std::string(step) == "status" ? "{}" : R"({"plan":"pro"})");
    });
    ASSERT_TRUE(gate->wait_arrived());
    ASSERT_TRUE(driver("platform_logout").ok());
    gate->open();
    auto finished = running.get();
    ASSERT_TRUE(finished.ok()) << finished.last.dump();
    EXPECT_FALSE(fs::exists(envelope()));
    EXPECT_EQ(driver("get_platform_account_status").value()["message"], "未登录助手账号");
    script_status(kUser);
  }
}

// What the user reads of a platform failure is the platform's (or the program's) own sentence, and
// nothing in it speaks of a model service.
TEST_F(PlatformEndToEnd, EveryRefusalReachesTheMessage) {
  struct Case {
    const char* name;
    const char* command;
    std::string arguments;
    std::function<void()> script;
    std::string message;
  };
  const std::string login = R"({"request":{"email":"ann@example.com","password":"1234567"}})";
  const std::string reg = R"({"request":{"email":"ann@example.com","name":"Ann","password":"1234567"}})";
  const std::string good_reg = R"({"request":{"email":"ann@example.com","name":"Ann","password":"12345678"}})";
  const std::vector<Case> logged_out = {
      {"short password", "platform_register", reg, [] {}, "邮箱、昵称必填，密码至少 8 位"},
      {"wrong password", "platform_login", login,
       [&] { platform_.on("POST", "/api/v1/users/login", FakeReply::text(401, "", "application/json")); },
       "邮箱或密码错误"},
      {"platform's own text", "platform_login", login,
       [&] {
         platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"error":"账号已冻结，请联系客服"})", 403));
       },
       "账号已冻结，请联系客服"},
      {"taken address", "platform_register", good_reg,
       [&] {
         platform_.on("POST", "/api/v1/users/register", FakeReply::text(409, "<html>conflict</html>", "text/html"));
       },
       "该邮箱已注册"},
      {"zero amount", "platform_create_payment", R"({"amountCents":0})", [] {}, "充值金额必须大于 0"},
      {"no session to pay with", "platform_create_payment", R"({"amountCents":1000})", [] {}, "请先登录助手账号"},
      {"no session to upgrade", "platform_upgrade_plan", R"({"plan":"pro"})", [] {}, "请先登录助手账号"},
      {"huge plan list", "platform_list_plans", "{}",
       [&] {
         platform_.on("GET", "/api/v1/plans",
                      FakeReply::json(R"({"plans":[],"pad":")" + std::string(300000, 'x') + R"("})"));
       },
       "平台响应过大"},
      {"server failure", "platform_list_plans", "{}",
       [&] { platform_.on("GET", "/api/v1/plans", FakeReply::text(502, "<html>Bad Gateway</html>", "text/html")); },
       "平台服务返回 HTTP 502"},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    c.script();
    auto run = driver(c.command, c.arguments);
    ASSERT_FALSE(run.ok()) << run.last.dump();
    EXPECT_EQ(run.error()["message"], c.message);
    EXPECT_EQ(run.error()["technical"]["detail"], c.message);
    EXPECT_EQ(run.error()["title"].get<std::string>().find("模型服务"), std::string::npos) << run.error().dump();
  };
  for (const auto& c : logged_out) check(c);

  // Logged in, the orders' 401 speaks of the session, not of the password.
  platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"token":{"token":"pv-tok"},"user":)" + kUser + "}"));
  script_status(kUser);
  ASSERT_TRUE(driver("platform_login", R"({"request":{"email":"ann@example.com","password":"pw"}})").ok());
  const std::vector<Case> logged_in = {
      {"order refused", "platform_create_payment", R"({"amountCents":1000})",
       [&] { platform_.on("POST", "/api/v1/payments", FakeReply::text(401, "", "application/json")); },
       "平台会话已过期，请重新登录"},
      {"query refused", "platform_query_payment", R"({"outTradeNo":"T1"})",
       [&] { platform_.on("GET", "/api/v1/payments/T1", FakeReply::text(401, "", "application/json")); },
       "平台会话已过期，请重新登录"},
      {"upgrade refused", "platform_upgrade_plan", R"({"plan":"pro"})",
       [&] { platform_.on("POST", "/api/v1/plans/upgrade", FakeReply::json(R"({"error":"积分不足"})", 402)); },
       "积分不足"},
  };
  for (const auto& c : logged_in) check(c);
  EXPECT_TRUE(fs::exists(envelope())) << "no order failure ends the session";

  // An unreachable platform is the platform service, never the model service: its own code, with
  // what the call did not do (not the key check's words of the access key), and the client's words
  // as the technical detail.
  int closed = 0;
  {
    FakeModelService gone;
    closed = gone.port();
  }
  extra_env_["TESSALY_PLATFORM_API_BASE"] = "http://127.0.0.1:" + std::to_string(closed);
  const std::pair<const char*, const char*> unreachable[] = {{"platform_login", "这次没有登录"},
                                                             {"platform_list_plans", "套餐没有改动"},
                                                             {"platform_create_payment", "充值订单"}};
  for (const auto& [command, says] : unreachable) {
    SCOPED_TRACE(command);
    auto run = driver(command, std::string(command) == "platform_create_payment" ? R"({"amountCents":1000})"
                               : std::string(command) == "platform_login"        ? login
                                                                                 : "{}");
    ASSERT_FALSE(run.ok());
    const std::string message = run.error()["message"].get<std::string>();
    const std::string text = run.error()["title"].get<std::string>() + message;
    EXPECT_EQ(run.error()["code"], "PLATFORM_UNREACHABLE") << text;
    EXPECT_EQ(run.error()["title"], "无法连接平台服务");
    EXPECT_NE(message.find(says), std::string::npos) << text;
    EXPECT_EQ(message.find("访问密钥"), std::string::npos) << text;
    EXPECT_EQ(run.error()["technical"]["detail"].get<std::string>().rfind("无法连接平台服务: ", 0), 0u)
        << run.error().dump();
    EXPECT_EQ(text.find("模型服务"), std::string::npos) << text;
  }
}

// A token or account id with a line break is never sent: it would have become further headers.
TEST_F(PlatformEndToEnd, CredentialsWithLineBreaksAreNeverSent) {
  // A login that hands out such a token gives no session.
  platform_.on("POST", "/api/v1/users/login",
               FakeReply::json(R"({"token":{"token":"pv-tok\r\nX-Injected: 1"},"user":)" + kUser + "}"));
  script_status(kUser);
  auto login = driver("platform_login", R"({"request":{"email":"ann@example.com","password":"pw"}})");
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error()["message"], "平台服务未返回 token");
  EXPECT_FALSE(fs::exists(envelope()));
  EXPECT_EQ(lines_of(take_requests()), (std::vector<std::string>{"POST /api/v1/users/login"}));

  // A stored one (written by an older build, or by hand) reaches no server with the line break.
  for (const std::string& token :
       std::vector<std::string>{"pv-tok\r\nX-Injected: 1", "pv-tok\nX-Injected: 1", std::string("pv\0tok", 6)}) {
    store_plain_session(token);
    auto status = driver("get_platform_account_status");
    ASSERT_TRUE(status.ok()) << status.last.dump();
    EXPECT_TRUE(status.value()["message"].get<std::string>().starts_with(
        "平台服务暂时不可达，展示本地缓存（无法连接平台服务: "))
        << status.value()["message"];
    for (const char* command : {"platform_create_payment", "platform_upgrade_plan"}) {
      auto run = driver(
          command, std::string(command) == "platform_upgrade_plan" ? R"({"plan":"pro"})" : R"({"amountCents":1000})");
      EXPECT_FALSE(run.ok()) << command;
    }
    EXPECT_TRUE(take_requests().empty());
  }

  // The Codex login's account id goes to the usage service as a header of its own.
  FakeModelService usage;
  usage.on("GET", "/backend-api/wham/usage", FakeReply::json("{}"));
  extra_env_["TESSALY_ACCOUNT_API_BASE"] = usage.origin() + "/backend-api";
  auto auth = Json::parse(account::testing::chatgpt_auth(1893456000, "at-1", "rt-1"));
  for (const char* field : {"account_id", "access_token"}) {
    SCOPED_TRACE(field);
    auto doc = auth;
    doc["tokens"][field] = doc["tokens"][field].get<std::string>() + "\r\nX-Injected: 1";
    account::testing::write_auth(home_ / ".codex", doc.dump(2));
    auto run = driver("import_codex_account");
    EXPECT_TRUE(!run.ok() || run.value()["snapshot"]["usage"].is_null()) << run.last.dump();
  }
  EXPECT_EQ(injected(usage.requests()), 0u);
  EXPECT_TRUE(usage.requests().empty());
}

// A proxy in front of the platform that adds a trailing slash keeps the user logged in; a hop to
// another origin takes no credential along, whichever client sends it.
TEST_F(PlatformEndToEnd, RedirectsKeepCredentialsOnTheirOrigin) {
  platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"token":{"token":"pv-tok"},"user":)" + kUser + "}"));
  script_status(kUser);
  ASSERT_TRUE(driver("platform_login", R"({"request":{"email":"ann@example.com","password":"pw"}})").ok());
  take_requests();

  for (const char* path : {"/api/v1/users/me", "/api/v1/referrals/me", "/api/v1/usage/me"})
    platform_.on("GET", path, FakeReply::redirect(std::string(path) + "/", 307));
  platform_.on("GET", "/api/v1/users/me/", FakeReply::json(kUser));
  platform_.on("GET", "/api/v1/referrals/me/", FakeReply::json(R"({"code":"ANN1"})"));
  platform_.on("GET", "/api/v1/usage/me/", FakeReply::json(R"({"balance":20000})"));
  for (int round = 0; round < 2; ++round) {
    auto status = driver("get_platform_account_status");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value()["message"], "已登录助手账号");
    EXPECT_EQ(status.value()["usage"]["balance"], 20000);
  }
  for (const auto& r : take_requests()) EXPECT_EQ(r.header("authorization"), "Bearer pv-tok") << r.path;
  EXPECT_TRUE(fs::exists(envelope()));

  // Another origin: the same server by name, and another server.
  FakeModelService elsewhere;
  elsewhere.on("GET", "/users/me", FakeReply::json(R"({"error":"nobody here"})", 401));
  elsewhere.on("POST", "/payments", FakeReply::json(R"({"error":"nobody here"})", 401));
  elsewhere.on("GET", "/backend-api/wham/usage", FakeReply::json("{}"));
  platform_.on("GET", "/api/v1/users/me", FakeReply::redirect(elsewhere.origin() + "/users/me", 307));
  platform_.on("POST", "/api/v1/payments",
               FakeReply::redirect("http://localhost:" + std::to_string(elsewhere.port()) + "/payments", 307));
  auto order = driver("platform_create_payment", R"({"amountCents":1000})");
  EXPECT_FALSE(order.ok());
  auto status = driver("get_platform_account_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["message"], "平台会话已过期，请重新登录");

  FakeModelService usage;
  usage.on("GET", "/backend-api/wham/usage", FakeReply::redirect(elsewhere.origin() + "/backend-api/wham/usage", 302));
  extra_env_["TESSALY_ACCOUNT_API_BASE"] = usage.origin() + "/backend-api";
  account::testing::write_auth(home_ / ".codex", account::testing::chatgpt_auth(1893456000, "at-1", "rt-1"));
  driver("import_codex_account");
  ASSERT_EQ(usage.requests().size(), 1u);
  EXPECT_EQ(usage.requests()[0].header("authorization"), "Bearer at-1");
  EXPECT_EQ(usage.requests()[0].header("chatgpt-account-id"), "acct-file");

  // Only the profile GET went there, without its bearer; the order's body and the usage request
  // (whose answer would have been taken for the account's) did not.
  auto arrived = elsewhere.requests();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].path, "/users/me");
  EXPECT_EQ(arrived[0].header("authorization"), std::nullopt);
}

// The password, the email and the key travel in the body: a 307 or 308 to another port or another
// loopback address takes them nowhere, and the call fails saying where the platform sent it.
TEST_F(PlatformEndToEnd, BodiesWithSecretsAreNotRedirectedElsewhere) {
  FakeModelService other_port;
  FakeModelService other_address(0, "127.0.0.2");
  ASSERT_GT(other_address.port(), 0) << "127.0.0.2 cannot be bound";
  struct Call {
    const char* command;
    std::string path;
    std::string arguments;
  };
  const Call calls[] = {
      {"platform_login", "/api/v1/users/login",
       R"({"request":{"email":"a@example.com","password":"hunter2-PASSWORD"}})"},
      {"platform_register", "/api/v1/users/register",
       R"({"request":{"email":"a@example.com","name":"Ann","password":"hunter2-PASSWORD"}})"},
      {"discover_models", FakeModelService::kVerifyPath,
       R"({"request":{"gateway":")" + platform_.base_url() + R"(","key":"pv-e2e-SECRETKEY"}})"},
  };
  for (const auto& call : calls) {
    for (int status : {307, 308}) {
      for (FakeModelService* target : {&other_port, &other_address}) {
        SCOPED_TRACE(std::string(call.command) + " " + std::to_string(status) + " to " + target->origin());
        platform_.on("POST", call.path, FakeReply::redirect(target->origin() + call.path, status));
        auto run = driver(call.command, call.arguments);
        ASSERT_FALSE(run.ok()) << run.last.dump();
        const std::string detail = run.error()["technical"]["detail"];
        EXPECT_NE(
            detail.find("重定向到其他地址，请求未发送: the service redirected elsewhere (to " + target->origin() + ")"),
            std::string::npos)
            << detail;
        if (call.command != std::string("discover_models")) {
          EXPECT_EQ(run.error()["message"], detail);
          EXPECT_FALSE(fs::exists(envelope()));
        }
      }
    }
  }
  for (FakeModelService* target : {&other_port, &other_address}) {
    EXPECT_EQ(lines_of(target->requests()), std::vector<std::string>{}) << target->origin();
    for (const auto& r : target->requests())
      for (const char* secret : {"hunter2", "a@example.com", "SECRETKEY"})
        EXPECT_EQ(r.body.find(secret), std::string::npos);
  }

  // Within the origin (a trailing slash added) the login goes on and succeeds.
  platform_.on("POST", "/api/v1/users/login", FakeReply::redirect("/api/v1/users/login/", 307));
  platform_.on("POST", "/api/v1/users/login/", FakeReply::json(R"({"token":{"token":"pv-tok"},"user":)" + kUser + "}"));
  script_status(kUser);
  auto login = driver("platform_login", calls[0].arguments);
  ASSERT_TRUE(login.ok()) << login.last.dump();
  EXPECT_EQ(login.value()["token"], "pv-tok");
  EXPECT_EQ(platform_.requests_to("/api/v1/users/login/").at(0).body,
            R"({"email":"a@example.com","password":"hunter2-PASSWORD"})");
  expect_logged_in_files("pv-tok", "free");
}

// The platform's own refusal texts, as nobody here wrote them: cut, and without the controls that
// would turn what is drawn around, in the call's envelope and in the status message alike.
TEST_F(PlatformEndToEnd, RefusalTextsAreCutAndLoseTheirDirectionControls) {
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Row {
    const char* why;
    std::string error;  // the JSON text of the body's `error`
    std::string shown;
  };
  const Row rows[] = {
      {"87,000 characters", "\"" + repeat("拒", 87'000) + "\"", repeat("拒", 300) + "…"},
      {"an override to the right-to-left", R"("请访问 \u202egro.live//:sptth\u202c 以恢复账号")",
       "请访问 gro.live//:sptth 以恢复账号"},
      {"an override, then 80,000 characters", "\"\\u202e" + repeat("拒", 80'000) + "\"", repeat("拒", 300) + "…"},
  };
  platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"token":{"token":"pv-tok"},"user":)" + kUser + "}"));
  script_status(kUser);
  ASSERT_TRUE(driver("platform_login", R"({"request":{"email":"ann@example.com","password":"pw"}})").ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string body = R"({"error":)" + row.error + "}";
    platform_.on("GET", "/api/v1/users/me", FakeReply::json(body, 503));
    auto status = driver("get_platform_account_status");
    ASSERT_TRUE(status.ok()) << status.last.dump().substr(0, 400);
    EXPECT_EQ(status.value()["message"], "平台服务暂时不可达，展示本地缓存（" + row.shown + "）");

    platform_.on("POST", "/api/v1/users/register", FakeReply::json(body, 400));
    auto refused =
        driver("platform_register", R"({"request":{"email":"bo@example.com","name":"Bo","password":"12345678"}})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error()["message"], row.shown);
    EXPECT_EQ(refused.error()["technical"]["detail"], row.shown);
  }
}

// A status read that the platform refuses only after another process has logged in anew does not
// end the new login: two driver processes, the first held at its profile request.
TEST_F(PlatformEndToEnd, ALateRefusalDoesNotEndAFreshLogin) {
  platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"token":{"token":"pv-old"},"user":)" + kUser + "}"));
  script_status(kUser);
  ASSERT_TRUE(driver("platform_login", R"({"request":{"email":"ann@example.com","password":"pw"}})").ok());

  Gate gate;
  platform_.on("GET", "/api/v1/users/me", [&](const RecordedRequest& r) {
    if (r.header("authorization") == "Bearer pv-new") return FakeReply::json(kUserPlus);
    gate.arrive();
    return FakeReply::json(R"({"error":"token revoked"})", 401);
  });
  auto slow = std::async(std::launch::async, [&] { return driver("get_platform_account_status"); });
  ASSERT_TRUE(gate.wait_arrived());
  platform_.on("POST", "/api/v1/users/login",
               FakeReply::json(R"({"token":{"token":"pv-new"},"user":)" + kUserPlus + "}"));
  auto fresh = driver("platform_login", R"({"request":{"email":"ann@example.com","password":"pw"}})");
  gate.open();
  ASSERT_TRUE(fresh.ok()) << fresh.last.dump();
  auto late = slow.get();
  ASSERT_TRUE(late.ok()) << late.last.dump();
  EXPECT_EQ(late.value()["loggedIn"], true);
  EXPECT_EQ(late.value()["token"], "pv-new");
  expect_logged_in_files("pv-new", "plus");
  auto after = driver("get_platform_account_status");
  EXPECT_EQ(after.value()["message"], "已登录助手账号");
  EXPECT_EQ(after.value()["token"], "pv-new");
}

}  // namespace
}  // namespace tessaly::e2e

namespace tessaly::e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct TimedRun {
  DriverRun run;
  Clock::duration took{};
};

// Each driver run on a thread of its own, so that runs that wait out a deadline overlap.
template <class Start>
std::vector<TimedRun> run_together(std::size_t count, Start start) {
  std::vector<std::future<TimedRun>> running;
  for (std::size_t i = 0; i < count; ++i)
    running.push_back(std::async(std::launch::async, [&start, i] {
      const auto began = Clock::now();
      DriverRun run = start(i);
      return TimedRun{std::move(run), Clock::now() - began};
    }));
  std::vector<TimedRun> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

// A platform that sends its answers one byte a second: every platform command ends at the
// platform's deadline of 30 s (the driver's own limit would end it otherwise, and the test fails),
// says the platform did not answer in time, and leaves the session as it was.
TEST_F(PlatformEndToEnd, ATricklingPlatformEndsEachCommandAtItsDeadline) {
  platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"token":{"token":"pv-tok"},"user":)" + kUser + "}"));
  script_status(kUser);
  ASSERT_TRUE(driver("platform_login", R"({"request":{"email":"ann@example.com","password":"pw"}})").ok());
  expect_logged_in_files("pv-tok", "free");

  struct Case {
    const char* command;
    const char* method;
    const char* path;
    std::string arguments;
  };
  const std::vector<Case> cases = {
      {"platform_login", "POST", "/api/v1/users/login", R"({"request":{"email":"ann@example.com","password":"pw"}})"},
      {"platform_register", "POST", "/api/v1/users/register",
       R"({"request":{"email":"ann@example.com","name":"Ann","password":"12345678"}})"},
      {"platform_list_plans", "GET", "/api/v1/plans", "{}"},
      {"platform_create_payment", "POST", "/api/v1/payments", R"({"amountCents":1000})"},
      {"platform_query_payment", "GET", "/api/v1/payments/T1", R"({"outTradeNo":"T1"})"},
      {"platform_upgrade_plan", "POST", "/api/v1/plans/upgrade", R"({"plan":"pro"})"},
      {"get_platform_account_status", "GET", "/api/v1/users/me", "{}"},
  };
  for (const auto& c : cases) platform_.on(c.method, c.path, FakeReply::trickle());

  const auto runs =
      run_together(cases.size(), [&](std::size_t i) { return driver(cases[i].command, cases[i].arguments); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const DriverRun& run = runs[i].run;
    SCOPED_TRACE(c.command);
    EXPECT_GE(runs[i].took, std::chrono::seconds(29)) << "the deadline is the platform's 30 s";
    if (c.command == std::string("get_platform_account_status")) {
      // The status shows the kept profile and why it is not fresh.
      ASSERT_TRUE(run.ok() && run.last.contains("value")) << run.last.dump();
      EXPECT_EQ(run.value()["loggedIn"], true);
      const std::string message = run.value()["message"];
      EXPECT_TRUE(message.starts_with("平台服务暂时不可达，展示本地缓存（读取平台响应失败: ")) << message;
      EXPECT_NE(message.find("timed out"), std::string::npos) << message;
      continue;
    }
    ASSERT_TRUE(run.last.contains("error")) << run.last.dump();
    EXPECT_EQ(run.error()["code"], "PLATFORM_TIMEOUT") << run.error().dump();
    EXPECT_EQ(run.error()["title"], "平台服务响应超时");
    EXPECT_EQ(run.error()["suggestedAction"], "retry");
    EXPECT_NE(run.error()["technical"]["detail"].get<std::string>().find("timed out"), std::string::npos)
        << run.error().dump();
  }
  expect_logged_in_files("pv-tok", "free");
}

// The platform check of a platform key: only the platform's refusal of the key calls it invalid;
// a platform that cannot be reached, is too slow or fails itself is told by its cause, with a
// retry, and the key is kept.
TEST_F(PlatformEndToEnd, ThePlatformCheckTellsARefusedKeyFromAnUnreachablePlatform) {
  int closed = 0;
  {
    FakeModelService gone;
    closed = gone.port();
  }
  struct Case {
    const char* name;
    std::optional<FakeReply> verify;  // none: nothing listens
    const char* code;
    const char* title;
    const char* action;
  };
  const std::vector<Case> cases = {
      {"refused connection", std::nullopt, "PLATFORM_UNREACHABLE", "无法连接平台服务", "retry"},
      {"time-out", FakeReply::trickle(), "PLATFORM_TIMEOUT", "平台服务响应超时", "retry"},
      {"server error", FakeReply::text(500, "<html>oops</html>", "text/html"), "PLATFORM_SERVER_ERROR",
       "平台服务内部出错", "retry"},
      {"401", FakeReply::json(R"({"error":"bad token"})", 401), "PLATFORM_TOKEN_INVALID", "平台访问密钥无效",
       "edit_key"},
      {"403", FakeReply::json("{}", 403), "PLATFORM_TOKEN_INVALID", "平台访问密钥无效", "edit_key"},
      {"the key is not valid", FakeReply::json(R"({"valid":false})"), "PLATFORM_TOKEN_INVALID", "平台访问密钥无效",
       "edit_key"},
  };
  std::vector<std::unique_ptr<FakeModelService>> platforms;
  for (const auto& c : cases) {
    platforms.push_back(std::make_unique<FakeModelService>());
    ASSERT_GT(platforms.back()->port(), 0);
    if (c.verify) platforms.back()->on("POST", FakeModelService::kVerifyPath, *c.verify);
  }
  const std::string arguments = R"({"request":{"gateway":"","key":"pv-e2e-key","useSavedKey":false}})";
  const auto runs = run_together(cases.size(), [&](std::size_t i) {
    const std::string base = cases[i].verify ? platforms[i]->origin() : "http://127.0.0.1:" + std::to_string(closed);
    return driver("discover_models", arguments, {{"TESSALY_PLATFORM_API_BASE", base}});
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const DriverRun& run = runs[i].run;
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run.last.contains("error")) << run.last.dump();
    EXPECT_EQ(run.error()["code"], c.code) << run.error().dump();
    EXPECT_EQ(run.error()["title"], c.title);
    EXPECT_EQ(run.error()["suggestedAction"], c.action);
    if (c.verify) {
      EXPECT_EQ(platforms[i]->requests_to(FakeModelService::kVerifyPath).size(), 1u);
    }
    // Nothing reaches the model gateway before the key is confirmed.
    if (c.verify) {
      EXPECT_TRUE(platforms[i]->requests_to(FakeModelService::kModelsPath).empty());
    }
  }
  EXPECT_GE(runs[1].took, std::chrono::seconds(29)) << "the check's deadline is the platform's 30 s";
  EXPECT_FALSE(fs::exists(runtime_)) << "a failed check writes nothing";
}

}  // namespace
}  // namespace tessaly::e2e
