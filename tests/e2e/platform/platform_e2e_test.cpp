// Whole-program tests of the platform account: each step is one tessaly-driver process in a
// temporary HOME against a loopback fake platform that records every request. After each step the
// test looks at what the fake received, the envelope file and the secret-store item.

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "fakes/fake_model_service.hpp"
#include "platform/linux/file_secret_backend.hpp"
#include "setup/secret_envelope.hpp"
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
const std::string kUserPlus = R"({"id":"u1","email":"ann@example.com","name":"Ann","plan":"plus","referral_code":"ANN1"})";
const std::string kUserPro = R"({"id":"u1","email":"ann@example.com","name":"Ann","plan":"pro","referral_code":"ANN1"})";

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

struct DriverRun {
  int exit_code = -1;
  Json last = Json::object();
  std::string err;
  bool ok() const { return last.value("ok", false); }
  const Json& value() const { return last["value"]; }
  const Json& error() const { return last["error"]; }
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
                "tessaly", setup::envelope_slot(setup::kSlotPrefixPlatformSession, runtime_));
  }
  void TearDown() override {
    if (!home_.empty() && !HasFailure()) fs::remove_all(home_);
  }

  std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"LANG", "C.UTF-8"},
            {"TESSALY_PLATFORM_API_BASE", platform_.origin()}};
  }

  DriverRun driver(const std::string& command, const std::string& arguments = "{}") {
    ChildResult child = run_child({kDriver, command, arguments}, environment(), home_, std::chrono::seconds(120));
    DriverRun run;
    run.exit_code = child.exit_code;
    run.err = child.err;
    EXPECT_FALSE(child.timed_out) << command;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
      auto parsed = Json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && !parsed.contains("event")) run.last = parsed;
    }
    return run;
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
           "  \"slot\": \"" + setup::envelope_slot(setup::kSlotPrefixPlatformSession, runtime_) +
           "\",\n  \"payload\": null\n}\n";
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
    platform_.on("GET", "/api/v1/referrals/me",
                 FakeReply::json(R"({"code":"ANN1","invitee_count":1,"rebate_rate":0.2,"invitees":)"
                                 R"([{"id":"i1","email":"bo@example.com","name":"Bo","plan":"free","created_at":"2026-12-01T08:00:00Z"}]})"));
    platform_.on("GET", "/api/v1/usage/me",
                 FakeReply::json(R"({"day":"2026-12-15","used":3,"limit":100,"tokens_used":1500,"tokens_limit":-1,"balance":20000})"));
  }

  FakeModelService platform_;
  fs::path home_, runtime_, item_;
  std::size_t seen_ = 0;
};

TEST_F(PlatformEndToEnd, AccountLifeThroughTheDriver) {
  // A validation failure sends nothing.
  auto invalid = driver("platform_register", R"({"request":{"email":"ann@example.com","name":"Ann","password":"short"}})");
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
  EXPECT_EQ(sent[0].body, R"({"email":"ann@example.com","name":"Ann","password":"pass word 1","referral_code":"FRIEND"})");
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
  platform_.on("POST", "/api/v1/users/login", FakeReply::json(R"({"token":{"token":"pv-tok-2"},"user":)" + kUserPro + "}"));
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

    Gate gate;
    const std::string held = std::string(step) == "status" ? "/api/v1/usage/me" : "/api/v1/plans/upgrade";
    platform_.on("GET", "/api/v1/users/me", FakeReply::json(kUserPlus));  // a changed profile
    platform_.on(std::string(step) == "status" ? "GET" : "POST", held, [&](const RecordedRequest&) {
      gate.arrive();
      return FakeReply::json(std::string(step) == "status" ? "{}" : R"({"user":)" + kUserPro + "}");
    });
    auto running = std::async(std::launch::async, [&] {
      return driver(std::string(step) == "status" ? "get_platform_account_status" : "platform_upgrade_plan",
                    std::string(step) == "status" ? "{}" : R"({"plan":"pro"})");
    });
    ASSERT_TRUE(gate.wait_arrived());
    ASSERT_TRUE(driver("platform_logout").ok());
    gate.open();
    auto finished = running.get();
    ASSERT_TRUE(finished.ok()) << finished.last.dump();
    EXPECT_FALSE(fs::exists(envelope()));
    EXPECT_EQ(driver("get_platform_account_status").value()["message"], "未登录助手账号");
    script_status(kUser);
  }
}

}  // namespace
}  // namespace tessaly::e2e
