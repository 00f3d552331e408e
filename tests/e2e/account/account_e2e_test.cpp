// Whole-program tests of the Codex account: each step is one tessaly-driver process in a temporary
// HOME against loopback fakes (usage service and token endpoint in one, recording every request)
// and, where a login file or its reader matters, the real Codex CLI.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/pending_tokens.hpp"
#include "account_fixtures.hpp"
#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/sanitizer_environment.hpp"
#include "fakes/test_files.hpp"
#include "platform/linux/file_secret_backend.hpp"
#include "secrets/secret_envelope.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kCodex = TESSALY_E2E_CODEX;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;
constexpr const char* kUsageBody =
    R"({"plan_type":"plus","rate_limit":{"allowed":true,"limit_reached":false,)"
    R"("primary_window":{"used_percent":42.5,"limit_window_seconds":18000,"reset_after_seconds":600,"reset_at":1767225600},)"
    R"("secondary_window":{"used_percent":7,"limit_window_seconds":604800,"reset_after_seconds":86400,"reset_at":1767830400}},)"
    R"("credits":{"has_credits":true,"unlimited":false,"balance":"12.50"}})";

std::int64_t now_plus(std::int64_t seconds) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
         seconds;
}

class AccountEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(service_.port(), 0);
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    codex_home_ = home_ / ".codex";
    runtime_ = home_ / "Library" / "Application Support" / "Tessaly" / "runtime";
    env_ = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"LANG", "C.UTF-8"},
            {"TESSALY_ACCOUNT_API_BASE", service_.origin() + "/backend-api"},
            {"CODEX_REFRESH_TOKEN_URL_OVERRIDE", service_.origin() + "/oauth/token"}};
    service_.on("GET", "/backend-api/wham/usage", FakeReply::json(kUsageBody));
    service_.on("POST", "/oauth/token",
                FakeReply::json(R"({"access_token":"at-refreshed","refresh_token":"rt-rotated","expires_in":3600})"));
  }
  void TearDown() override {
    if (!home_.empty() && !HasFailure()) fs::remove_all(home_);
  }

  DriverRun driver(const std::string& command) {
    ChildResult child = run_child({kDriver, command}, env_, home_, std::chrono::seconds(120));
    EXPECT_FALSE(child.timed_out) << command;
    return driver_run_of(child);
  }
  bool have_codex() const { return ::access(kCodex, X_OK) == 0; }
  ChildResult codex(const std::string& shell_line) {
    auto env = env_;
    env["CODEX_HOME"] = codex_home_.string();
    return run_child({"/bin/sh", "-c", shell_line}, env, home_, std::chrono::seconds(120));
  }
  std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : service_.requests_to(path)) out.push_back(r.method + " " + r.path);
    return out;
  }
  fs::path item_path() const {
    return home_ / ".local/share/tessaly-keychain" /
           platform::FileSecretBackend::item_file_name(
               "tessaly", secrets::envelope_slot(secrets::kSlotPrefixAccountSnapshot, runtime_));
  }
  // Every regular file under HOME but auth.json whose bytes hold `needle`.
  std::vector<std::string> files_holding(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (!e.is_regular_file() || e.path() == codex_home_ / "auth.json") continue;
      if (fakes::read_file(e.path()).find(needle) != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  FakeModelService service_;
  fs::path home_, codex_home_, runtime_;
  std::map<std::string, std::string> env_;
};

TEST_F(AccountEndToEnd, ImportsAChatGptLoginAfterOneRefresh) {
  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(3600), "at-old", "rt-old"));
  ::chmod((codex_home_ / "auth.json").c_str(), 0600);
  int turn = 0;
  service_.on("GET", "/backend-api/wham/usage", [&turn](const fakes::RecordedRequest&) {
    return ++turn == 1 ? FakeReply::json(R"({"detail":"expired"})", 401) : FakeReply::json(kUsageBody);
  });

  DriverRun run = driver("import_codex_account");
  ASSERT_TRUE(run.ok()) << run.last.dump();
  EXPECT_EQ(run.value()["message"], "已把当前账号信息导入到本地");
  const Json& usage = run.value()["snapshot"]["usage"];
  EXPECT_EQ(usage["primaryWindow"]["usedPercent"], 43);
  EXPECT_EQ(usage["primaryWindow"]["resetAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(usage["credits"]["balance"], "12.50");

  // One refresh, two usage requests, with the exact bytes.
  auto usage_requests = service_.requests_to("/backend-api/wham/usage");
  ASSERT_EQ(usage_requests.size(), 2u);
  EXPECT_EQ(usage_requests[0].header("authorization"), "Bearer at-old");
  EXPECT_EQ(usage_requests[1].header("authorization"), "Bearer at-refreshed");
  EXPECT_EQ(usage_requests[1].header("chatgpt-account-id"), "acct-file");
  std::vector<std::string> names;
  for (const auto& [name, value] : usage_requests[1].headers) names.push_back(name);
  std::erase(names, "host");
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "user-agent", "authorization", "chatgpt-account-id"}));
  auto refreshes = service_.requests_to("/oauth/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body,
            R"({"client_id":"app_EMoamEEZ73f0CkXaXp7hrann","grant_type":"refresh_token","refresh_token":"rt-old"})");

  // The write-back: the rotated tokens, sorted keys, no final newline, 0600.
  std::string written = fakes::read_file(codex_home_ / "auth.json");
  Json doc = Json::parse(written);
  EXPECT_EQ(doc["tokens"]["access_token"], "at-refreshed");
  EXPECT_EQ(doc["tokens"]["refresh_token"], "rt-rotated");
  EXPECT_EQ(doc["tokens"]["account_id"], "acct-file");
  EXPECT_NE(written.back(), '\n');
  ChildResult python =
      run_child({"/usr/bin/python3", "-c",
                 "import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), sort_keys=True, indent=2, "
                 "ensure_ascii=False))",
                 (codex_home_ / "auth.json").string()},
                env_, home_, std::chrono::seconds(120));
  EXPECT_EQ(written, python.out) << "an independent serialiser gives the same bytes";
  EXPECT_EQ(fakes::mode_of(codex_home_ / "auth.json"), 0600u);

  // The envelope, the item, and no token anywhere else.
  const std::string slot = secrets::envelope_slot(secrets::kSlotPrefixAccountSnapshot, runtime_);
  EXPECT_EQ(fakes::read_file(runtime_ / "account-snapshot.json"),
            "{\n  \"schemaVersion\": 1,\n  \"kind\": \"codexAccountSnapshot\",\n  \"storage\": \"keychain\",\n  "
            "\"slot\": \"" +
                slot + "\",\n  \"payload\": null\n}\n");
  EXPECT_TRUE(fs::is_regular_file(item_path()));
  for (const char* token : {"at-old", "at-refreshed", "rt-old", "rt-rotated", "eyJhbGciOiJSUzI1NiJ9"})
    EXPECT_EQ(files_holding(token), std::vector<std::string>{}) << token;

  DriverRun status = driver("get_codex_account_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["snapshot"], run.value()["snapshot"]);
  EXPECT_EQ(status.value()["message"], "上次导入于 " + run.value()["snapshot"]["importedAt"].get<std::string>());

  if (!have_codex()) GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex;
  ChildResult login = codex(std::string(kCodex) + " login status 2>&1");
  EXPECT_NE(login.out.find("Logged in using ChatGPT"), std::string::npos) << login.out << login.err;
}

TEST_F(AccountEndToEnd, TheApiKeyLoginOfTheCodexCli) {
  if (!have_codex()) GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex;
  fs::create_directories(codex_home_);
  ChildResult login = codex("printf 'sk-test-e2e-123' | " + std::string(kCodex) + " login --with-api-key 2>&1");
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  ASSERT_TRUE(fs::exists(codex_home_ / "auth.json"));

  DriverRun status = driver("get_codex_account_status");
  ASSERT_TRUE(status.ok()) << status.last.dump();
  EXPECT_EQ(status.value()["loginState"], "api_key");
  EXPECT_EQ(status.value()["message"], "当前是 API Key 登录方式，没有可导入的 Codex 账号信息");
  EXPECT_EQ(status.value().dump().find("sk-test-e2e-123"), std::string::npos);

  DriverRun import = driver("import_codex_account");
  ASSERT_FALSE(import.ok());
  EXPECT_EQ(import.error()["code"], "ACCOUNT_API_KEY_MODE");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(fs::exists(runtime_ / "account-snapshot.json"));
}

TEST_F(AccountEndToEnd, ADecidedMendEach) {
  // A linked auth.json (inside the Codex home) cannot be written back: nothing is posted.
  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(10)));
  fs::rename(codex_home_ / "auth.json", codex_home_ / "real-auth.json");
  fs::create_symlink("real-auth.json", codex_home_ / "auth.json");
  DriverRun linked = driver("import_codex_account");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error()["technical"]["detail"], "Codex 登录文件是符号链接，已拒绝写回刷新结果");
  EXPECT_TRUE(service_.requests_to("/oauth/token").empty());

  // A redirect answer is not followed: the refresh token goes nowhere else.
  fs::remove(codex_home_ / "auth.json");
  fs::rename(codex_home_ / "real-auth.json", codex_home_ / "auth.json");
  service_.on("POST", "/oauth/token", FakeReply::redirect(service_.origin() + "/stolen", 307));
  DriverRun redirected = driver("import_codex_account");
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error()["technical"]["detail"], "登录刷新服务未返回有效 JSON");
  EXPECT_EQ(service_.requests_to("/oauth/token").size(), 1u);
  EXPECT_TRUE(service_.requests_to("/stolen").empty());

  // The bearer goes only over HTTPS or to this machine.
  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(3600)));
  env_["TESSALY_ACCOUNT_API_BASE"] = "http://127.0.0.2:" + std::to_string(service_.port()) + "/backend-api";
  DriverRun clear = driver("import_codex_account");
  ASSERT_TRUE(clear.ok()) << clear.last.dump();
  EXPECT_EQ(clear.value()["message"], "账号信息已导入，但用量获取失败：用量接口地址必须使用 HTTPS（本机回环除外）");
  EXPECT_TRUE(service_.requests_to("/backend-api/wham/usage").empty());
}

// Services that send their answer one byte a second: each request ends at its deadline, and the
// import answers (the driver's own time limit would end it otherwise, and the test fails).
TEST_F(AccountEndToEnd, TricklingServicesEndEachRequestAtItsDeadline) {
  const FakeReply trickle = FakeReply::trickle();

  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(3600)));
  service_.on("GET", "/backend-api/wham/usage", trickle);
  DriverRun usage = driver("import_codex_account");
  ASSERT_TRUE(usage.ok()) << usage.last.dump();
  EXPECT_TRUE(
      usage.value()["message"].get<std::string>().starts_with("账号信息已导入，但用量获取失败：读取用量响应失败"))
      << usage.last.dump();

  // An ID token about to expire is refreshed first; the login file stays as it was.
  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(10)));
  const std::string before = fakes::read_file(codex_home_ / "auth.json");
  service_.on("POST", "/oauth/token", trickle);
  DriverRun refresh = driver("import_codex_account");
  ASSERT_FALSE(refresh.ok()) << refresh.last.dump();
  EXPECT_TRUE(refresh.error()["technical"]["detail"].get<std::string>().starts_with("读取刷新响应失败"))
      << refresh.last.dump();
  // Titled by the service that did not answer: the Codex login service, not the model service.
  EXPECT_EQ(refresh.error()["code"], "ACCOUNT_REFRESH_TIMEOUT") << refresh.last.dump();
  EXPECT_EQ(refresh.error()["title"], "Codex 登录服务响应超时") << refresh.last.dump();
  EXPECT_EQ(fakes::read_file(codex_home_ / "auth.json"), before);
}

// A refresh whose login service cannot be reached, or breaks off its answer, is titled by the
// Codex login service, not the model service, and the login file stays as it was.
TEST_F(AccountEndToEnd, ARefreshThatFailsOnTheWayIsTitledByTheLoginService) {
  int closed = 0;
  {
    FakeModelService gone;
    closed = gone.port();
  }
  ASSERT_GT(closed, 0);
  FakeReply cut = FakeReply::json(R"({"access_token":"at-refreshed","refresh_token":"rt-rotated"})");
  cut.cut_off = true;
  service_.on("POST", "/oauth/token", cut);
  struct Case {
    const char* name;
    std::string endpoint;
    std::string detail, code, title;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closed) + "/oauth/token", "无法连接登录刷新服务",
       "ACCOUNT_REFRESH_UNREACHABLE", "无法连接 Codex 登录服务"},
      {"the answer breaks off", service_.origin() + "/oauth/token", "读取刷新响应失败", "ACCOUNT_REFRESH_CUT",
       "Codex 登录服务的回答中途断开"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(10)));
    const std::string before = fakes::read_file(codex_home_ / "auth.json");
    env_["CODEX_REFRESH_TOKEN_URL_OVERRIDE"] = c.endpoint;
    DriverRun refresh = driver("import_codex_account");
    ASSERT_FALSE(refresh.ok()) << refresh.last.dump();
    EXPECT_TRUE(refresh.error()["technical"]["detail"].get<std::string>().starts_with(c.detail)) << refresh.last.dump();
    EXPECT_EQ(refresh.error()["code"], c.code) << refresh.last.dump();
    EXPECT_EQ(refresh.error()["title"], c.title) << refresh.last.dump();
    EXPECT_EQ(refresh.error()["suggestedAction"], "retry") << refresh.last.dump();
    EXPECT_EQ(fakes::read_file(codex_home_ / "auth.json"), before);
    EXPECT_FALSE(fs::exists(runtime_ / "account-snapshot.json"));
  }
  EXPECT_TRUE(service_.requests_to("/backend-api/wham/usage").empty()) << "no usage request without a token";
}

TEST_F(AccountEndToEnd, StatusOfAFixtureHomeAndFaultyLoginFiles) {
  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(1767225600));
  fakes::write_file(codex_home_ / "sessions" / "2026" / "01" / "rollout-1.jsonl", "{}\n");
  fakes::write_file(codex_home_ / "archived_sessions" / "rollout-0.JSONL", "{}\n");
  fakes::write_file(codex_home_ / "logs_1.sqlite", std::string(100, 'x'));
  fakes::write_file(codex_home_ / "session_index.jsonl",
                    "{\"id\":\"t1\",\"thread_name\":\"重构\",\"updated_at\":\"2026-01-02T00:00:00Z\"}\n");
  DriverRun ok = driver("get_codex_account_status");
  ASSERT_TRUE(ok.ok()) << ok.last.dump();
  EXPECT_EQ(ok.value()["loginState"], "chatgpt");
  EXPECT_EQ(ok.value()["profile"]["planType"], "plus");
  EXPECT_EQ(ok.value()["localData"]["sessionCount"], 1);
  EXPECT_EQ(ok.value()["localData"]["archivedSessionCount"], 1);
  EXPECT_EQ(ok.value()["localData"]["logsBytes"], 100);
  EXPECT_EQ(ok.value()["localData"]["recentThreads"][0]["name"], "重构");
  EXPECT_TRUE(service_.requests().empty()) << "the status sends nothing";

  const std::pair<std::string, std::string> faulty[] = {
      {"{\"tokens\":", "Codex 登录文件内容损坏，无法解析（"},
      {R"({"tokens":{"id_token":"a.b","access_token":"x"}})", "Codex 登录文件中的 id_token 不是有效 JWT"},
      {R"({"tokens":{"id_token":")" + account::testing::jwt(account::testing::claims(1)) + "\"}}",
       "Codex 登录文件缺少 access_token"},
      {std::string(70'000, ' '), "Codex 登录文件超过 64 KiB 安全上限"},
  };
  for (const auto& [file, text] : faulty) {
    account::testing::write_auth(codex_home_, file);
    DriverRun bad = driver("get_codex_account_status");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error()["stage"], "account_status");
    EXPECT_EQ(bad.error()["technical"]["detail"].get<std::string>().rfind(text, 0), 0u) << bad.last.dump();
  }
}

// Both endpoints answer and then send their body one byte a second: each probe ends at its
// deadline of 8 s as a time-out, and the check answers (the driver's own limit would end it
// otherwise, and the test fails).
TEST_F(AccountEndToEnd, TricklingEndpointsEndEachProbeAtItsDeadline) {
  service_.on("GET", "/backend-api/wham/usage", FakeReply::trickle());
  service_.on("POST", "/oauth/token", FakeReply::trickle());
  const auto began = std::chrono::steady_clock::now();
  DriverRun run = driver("check_codex_connectivity");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(7900)) << "the probes' 8 s";
  ASSERT_TRUE(run.ok()) << run.last.dump();
  EXPECT_EQ(run.value()["overall"], "blocked");
  for (const char* endpoint : {"usageEndpoint", "authEndpoint"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(run.value()[endpoint]["state"], "unreachable");
    EXPECT_EQ(run.value()[endpoint]["detail"], "连接超时，网络不可达或被拦截");
  }
}

TEST_F(AccountEndToEnd, EveryRowOfTheProbeTable) {
  FakeModelService hanging;
  FakeReply hang = FakeReply::json("{}");
  hang.delay = std::chrono::milliseconds(6000);
  hanging.on("GET", "/wham/usage", hang);
  service_.on("GET", "/backend-api/wham/usage", FakeReply::json(R"({"detail":"Unauthorized"})", 401));
  service_.on("POST", "/oauth/token", FakeReply::json(R"({"error":"invalid_request"})", 400));

  struct Row {
    std::string usage_base, token_url;
    std::string overall, usage_detail, auth_detail;
  };
  const Row rows[] = {
      {service_.origin() + "/backend-api", service_.origin() + "/oauth/token", "ok", "服务可达（HTTP 401）",
       "服务可达（HTTP 400）"},
      {hanging.origin(), "http://127.0.0.1:1/oauth/token", "blocked", "连接超时，网络不可达或被拦截",
       "无法连接：failed to connect to 127.0.0.1:1: Connection refused"},
      {"https://chatgpt.invalid/backend-api", service_.origin() + "/oauth/token", "partial",
       "域名解析失败，请检查网络或 DNS 设置", "服务可达（HTTP 400）"},
  };
  for (const auto& row : rows) {
    env_["TESSALY_ACCOUNT_API_BASE"] = row.usage_base;
    env_["CODEX_REFRESH_TOKEN_URL_OVERRIDE"] = row.token_url;
    DriverRun run = driver("check_codex_connectivity");
    ASSERT_TRUE(run.ok()) << run.last.dump();
    EXPECT_EQ(run.value()["overall"], row.overall);
    EXPECT_EQ(run.value()["usageEndpoint"]["detail"], row.usage_detail);
    EXPECT_EQ(run.value()["authEndpoint"]["detail"], row.auth_detail);
  }

  // Through the proxy for other hosts, directly for loopback ones.
  fakes::FakeProxy proxy;
  env_["ALL_PROXY"] = proxy.address();
  env_["TESSALY_ACCOUNT_API_BASE"] = "http://[::1]:1/x";
  env_["CODEX_REFRESH_TOKEN_URL_OVERRIDE"] = "http://auth.invalid/oauth/token";
  DriverRun proxied = driver("check_codex_connectivity");
  ASSERT_TRUE(proxied.ok());
  EXPECT_EQ(proxied.value()["authEndpoint"]["detail"], "服务可达（HTTP 502）");
  EXPECT_EQ(proxied.value()["usageEndpoint"]["state"], "unreachable");
  EXPECT_EQ(proxied.value()["usageEndpoint"]["host"], "[::1]");
  EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"POST http://auth.invalid/oauth/token HTTP/1.1"});
}

// ---- the login file's write-back ---------------------------------------------------------------

constexpr const char* kRotated = R"({"access_token":"at-rotated","refresh_token":"rt-rotated","expires_in":3600})";

TEST_F(AccountEndToEnd, ARotatedTokenThatCannotBeWrittenIsKeptAndWrittenLater) {
  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(20), "at-old", "rt-old"));
  const fs::path auth = codex_home_ / "auth.json";
  // While the refresh is in flight Codex adds notes of its own to the file, up to just under the
  // read cap: the refreshed file would pass it, so it cannot be written.
  // The endpoint's new ID token is 2 KB longer than the old one.
  Json claims = Json::parse(account::testing::claims(now_plus(20)));
  claims["pad"] = std::string(2'000, 'p');
  Json rotated = Json::parse(kRotated);
  rotated["id_token"] = account::testing::jwt(claims.dump());
  service_.on("POST", "/oauth/token", [&](const fakes::RecordedRequest&) {
    Json doc = Json::parse(fakes::read_file(auth));
    doc["codex_notes"] = "";
    doc["codex_notes"] = std::string(65'536 - doc.dump(2).size() - 200, 'n');
    fakes::write_file(auth, doc.dump(2));
    return FakeReply::json(rotated.dump());
  });
  DriverRun failed = driver("import_codex_account");
  ASSERT_FALSE(failed.ok()) << failed.last.dump();
  EXPECT_EQ(failed.error()["code"], "ACCOUNT_LOGIN_FILE_NOT_UPDATED");
  EXPECT_EQ(failed.error()["title"], "无法更新 Codex 登录文件");
  EXPECT_NE(failed.error()["suggestedAction"], "retry");
  EXPECT_EQ(failed.error()["technical"]["detail"].get<std::string>().rfind(
                "Codex 登录文件未能更新（刷新后的 Codex 登录文件将超过 64 KiB", 0),
            0u)
      << failed.last.dump();
  EXPECT_EQ(fakes::read_file(auth).find("rt-rotated"), std::string::npos);
  EXPECT_TRUE(service_.requests_to("/backend-api/wham/usage").empty());
  // The rotated tokens are in Tessaly's secret store alone, owner-only, and in no answer.
  const auto holders = files_holding("rt-rotated");
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(fs::path(holders[0]).parent_path(), home_ / ".local/share/tessaly-keychain");
  EXPECT_EQ(fakes::mode_of(holders[0]), 0600u);
  EXPECT_EQ(failed.last.dump().find("rotated"), std::string::npos);

  // Codex drops its notes again; the next status read writes the kept tokens into the file.
  Json doc = Json::parse(fakes::read_file(auth));
  doc.erase("codex_notes");
  fakes::write_file(auth, doc.dump(2));
  DriverRun status = driver("get_codex_account_status");
  ASSERT_TRUE(status.ok()) << status.last.dump();
  Json after = Json::parse(fakes::read_file(auth));
  EXPECT_EQ(after["tokens"]["refresh_token"], "rt-rotated");
  EXPECT_EQ(after["tokens"]["access_token"], "at-rotated");
  EXPECT_EQ(fakes::mode_of(auth), 0600u);
  EXPECT_TRUE(files_holding("rt-rotated").empty()) << "forgotten once written";
  EXPECT_EQ(status.value()["lastRefresh"], after["last_refresh"]);

  // The next import refreshes with the rotated token, never the retired one.
  service_.on("POST", "/oauth/token", FakeReply::json(R"({"access_token":"at-3","refresh_token":"rt-3"})"));
  DriverRun import = driver("import_codex_account");
  ASSERT_TRUE(import.ok()) << import.last.dump();
  auto posts = service_.requests_to("/oauth/token");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].body.find("\"refresh_token\":\"rt-rotated\""), std::string::npos) << posts[1].body;
  if (!have_codex()) GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex;
  ChildResult login = codex(std::string(kCodex) + " login status 2>&1");
  EXPECT_NE(login.out.find("Logged in using ChatGPT"), std::string::npos) << login.out << login.err;
}

TEST_F(AccountEndToEnd, ALoginChangedDuringTheRefreshIsLeftAlone) {
  const fs::path auth = codex_home_ / "auth.json";
  struct Case {
    const char* why;
    std::string shell_line;  // run while the refresh is in flight; empty: write another account's login
  };
  std::vector<Case> cases{{"another ChatGPT account", ""}};
  if (have_codex())
    cases.push_back({"codex login --with-api-key",
                     "printf 'sk-switched-e2e' | " + std::string(kCodex) + " login --with-api-key 2>&1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(20), "at-A", "rt-A"));
    std::mutex theirs_mutex;  // written on the fake's thread, read here: the driver's exit orders nothing
    std::string theirs;
    service_.on("POST", "/oauth/token", [&](const fakes::RecordedRequest&) {
      if (c.shell_line.empty()) {
        std::string other = account::testing::chatgpt_auth(now_plus(3600), "at-B", "rt-B");
        auto pos = other.find("acct-file");
        other.replace(pos, 9, "acct-B");
        fakes::write_file(auth, other);
      } else {
        ChildResult cli = codex(c.shell_line);
        EXPECT_EQ(cli.exit_code, 0) << cli.out << cli.err;
      }
      std::string now = fakes::read_file(auth);
      std::lock_guard lock(theirs_mutex);
      theirs = std::move(now);
      return FakeReply::json(kRotated);
    });
    DriverRun run = driver("import_codex_account");
    ASSERT_FALSE(run.ok()) << run.last.dump();
    EXPECT_EQ(run.error()["code"], "ACCOUNT_LOGIN_CHANGED");
    EXPECT_EQ(run.error()["technical"]["detail"],
              "Codex 登录在导入期间已变化（可能运行了 codex login），登录文件保持不变。请重新导入");
    {
      std::lock_guard lock(theirs_mutex);
      EXPECT_EQ(fakes::read_file(auth), theirs) << "the other login's file is untouched";
    }
    // Not kept either (the CLI leaves large helper files in HOME: only the store is searched).
    const fs::path store = home_ / ".local/share/tessaly-keychain";
    for (const auto& e :
         fs::exists(store) ? fs::recursive_directory_iterator(store) : fs::recursive_directory_iterator())
      EXPECT_EQ(fakes::read_file(e.path()).find("rt-rotated"), std::string::npos) << e.path();
    EXPECT_TRUE(service_.requests_to("/backend-api/wham/usage").empty());
  }
}

TEST_F(AccountEndToEnd, TheWriteBackTakesTheCodexCliLocks) {
  // The lock files and calls of the real CLI (`codex login` replacing auth.json) and of the
  // driver's write-back, as strace shows them, are the same.
  if (!have_codex()) GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex;
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (run_child({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"}, env_, home_, std::chrono::seconds(60))
          .exit_code != 0)
    GTEST_SKIP() << "strace cannot trace here (no ptrace)";
  // With -y, strace names the file behind each descriptor: "flock(9</h/.codex/auth.lock>, LOCK_EX) = 0".
  auto lock_calls = [](const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("EAGAIN") != std::string::npos) continue;  // a poll that found the lock taken
      if (auto at = line.find("flock("); at != std::string::npos) {
        for (const char* name : {"auth.lock", "auth.json.lock"}) {
          if (line.find("/" + std::string(name) + ">,") == std::string::npos) continue;
          auto op = line.substr(line.find(">, ", at) + 3);
          op = op.substr(0, op.find_first_of(") <"));
          out.push_back("flock " + std::string(name) + " " + op);
        }
      }
      if (line.find("rename") != std::string::npos && line.find("/auth.json\"") != std::string::npos)
        out.push_back("rename auth.json");
    }
    return out;
  };
  const std::vector<std::string> expected{"flock auth.lock LOCK_EX", "flock auth.json.lock LOCK_EX|LOCK_NB",
                                          "rename auth.json"};
  // The driver waits for auth.lock with a deadline: it polls the same exclusive lock.
  const std::vector<std::string> ours_expected{"flock auth.lock LOCK_EX|LOCK_NB",
                                               "flock auth.json.lock LOCK_EX|LOCK_NB", "rename auth.json"};

  fs::create_directories(codex_home_);
  ChildResult cli =
      codex("strace -f -qq -y -e trace=flock,rename,renameat,renameat2 -o " + (home_ / "cli.trace").string() +
            " sh -c \"printf sk-x | " + kCodex + " login --with-api-key\" >/dev/null 2>&1");
  ASSERT_EQ(cli.exit_code, 0) << cli.out << cli.err;
  EXPECT_EQ(lock_calls(fakes::read_file(home_ / "cli.trace")), expected);

  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(20), "at-old", "rt-old"));
  auto traced = env_;
  traced["ASAN_OPTIONS"] = fakes::asan_options_without_leak_check();
  ChildResult ours = run_child({"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=flock,rename,renameat,renameat2",
                                "-o", (home_ / "driver.trace").string(), kDriver, "import_codex_account"},
                               traced, home_, std::chrono::seconds(120));
  ASSERT_EQ(ours.exit_code, 0) << ours.out << ours.err;
  EXPECT_EQ(lock_calls(fakes::read_file(home_ / "driver.trace")), ours_expected);
}

TEST_F(AccountEndToEnd, LoginFilesTheWriteBackRefuses) {
  const fs::path auth = codex_home_ / "auth.json";
  std::string base = account::testing::chatgpt_auth(now_plus(20));
  base = Json::parse(base).dump();
  base.pop_back();
  std::string wide = "[";
  for (int i = 0; i < 7'000; ++i) wide += std::string(i ? "," : "") + "{\"a\":1}";
  wide += "]";
  struct Case {
    const char* why;
    std::string file;
    std::string detail;  // its beginning
  };
  const Case cases[] = {
      {"250 levels of nesting", base + ",\"x\":" + std::string(250, '[') + std::string(250, ']') + "}",
       "刷新后的 Codex 登录文件将超过 64 KiB 安全上限，已停止刷新"},
      {"nesting past the reader's bound", base + ",\"x\":" + std::string(8'000, '[') + std::string(8'000, ']') + "}",
       "Codex 登录文件内容损坏，无法解析（invalid JSON）"},
      {"58 KB of small members", base + ",\"x\":" + wide + "}",
       "刷新后的 Codex 登录文件将超过 64 KiB 安全上限，已停止刷新"},
      {"a CR/LF in the access token",
       R"({"tokens":{"access_token":"at-1\r\nX-Injected: yes","refresh_token":"rt-1","account_id":"acct"}})",
       "Codex 登录文件中的 access_token 或 account_id 含有换行等控制字符，已停止导入，未发送任何请求"},
      {"a truncated token", R"({"tokens":{"access_token":"at-SECRET-0123)",
       "Codex 登录文件内容损坏，无法解析（parse error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fakes::write_file(auth, c.file);
    DriverRun run = driver("import_codex_account");
    ASSERT_FALSE(run.ok()) << run.last.dump();
    EXPECT_EQ(run.error()["technical"]["detail"].get<std::string>().rfind(c.detail, 0), 0u) << run.last.dump();
    EXPECT_EQ(run.last.dump().find("SECRET"), std::string::npos);
    EXPECT_EQ(run.last.dump().find("X-Injected"), std::string::npos);
    EXPECT_EQ(fakes::read_file(auth), c.file);
  }
  EXPECT_TRUE(service_.requests().empty()) << "nothing is sent for any of them";
  // The status still reads the large ones.
  fakes::write_file(auth, cases[0].file);
  DriverRun status = driver("get_codex_account_status");
  ASSERT_TRUE(status.ok()) << status.last.dump();
  EXPECT_EQ(status.value()["loginState"], "chatgpt");
}

// ---- a rotating token endpoint, another holder of the CLI's lock, other names of the home ---------

// The token endpoint as the real one behaves: every refresh token it issued is good for one refresh,
// and a token sent again is refused with 401.
class RotatingEndpoint {
 public:
  explicit RotatingEndpoint(std::string first) { valid_.insert(std::move(first)); }
  FakeReply answer(const fakes::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string sent = Json::parse(request.body, nullptr, false).value("refresh_token", "");
    posted_.push_back(sent);
    if (valid_.erase(sent) == 0) return FakeReply::json(R"({"error":"refresh_token_reused"})", 401);
    newest_ = "rt-issued-" + std::to_string(posted_.size());
    valid_.insert(newest_);
    answered_ = std::chrono::steady_clock::now();
    Json claims = Json::parse(account::testing::claims(now_plus(id_token_lifetime_)));
    if (id_token_padding_ > 0) claims["pad"] = std::string(id_token_padding_, 'p');
    Json reply = {{"id_token", account::testing::jwt(claims.dump())},
                  {"access_token", "at-issued-" + std::to_string(posted_.size())},
                  {"refresh_token", newest_}};
    return FakeReply::json(reply.dump());
  }
  // Characters added to the claims of every ID token issued. Set under the lock: the fake's thread
  // reads them, and a driver's request in between orders nothing for the two.
  void set_id_token_padding(std::size_t characters) {
    std::lock_guard lock(mutex_);
    id_token_padding_ = characters;
  }
  // Seconds until every ID token issued expires (at most 60: the next import refreshes again).
  void set_id_token_lifetime(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    id_token_lifetime_ = seconds;
  }

  std::vector<std::string> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::string newest() const {
    std::lock_guard lock(mutex_);
    return newest_;
  }
  std::optional<std::chrono::steady_clock::time_point> answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> valid_;
  std::vector<std::string> posted_;
  std::string newest_;
  std::optional<std::chrono::steady_clock::time_point> answered_;
  std::size_t id_token_padding_ = 0;
  std::int64_t id_token_lifetime_ = 3600;
};

bool posted_once_each(const std::vector<std::string>& posted) {
  return std::set<std::string>(posted.begin(), posted.end()).size() == posted.size();
}

class AccountLockEndToEnd : public AccountEndToEnd {
 protected:
  void SetUp() override {
    AccountEndToEnd::SetUp();
    account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(20), "at-old", "rt-old"));
    service_.on("POST", "/oauth/token", [this](const fakes::RecordedRequest& r) { return endpoint_.answer(r); });
  }
  // Takes auth.lock as another process would (flock is per open file).
  int hold_auth_lock() {
    const int fd = ::open((codex_home_ / "auth.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  }
  // Whether an item of Tessaly's secret store holds `needle`; read while the driver may be writing.
  bool store_holds(const std::string& needle) const {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(home_ / ".local/share/tessaly-keychain", error)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string refresh_token_in_file() const {
    return Json::parse(fakes::read_file(codex_home_ / "auth.json"))["tokens"]["refresh_token"];
  }

  RotatingEndpoint endpoint_{"rt-old"};
};

// Tessaly is closed while its write-back waits for auth.lock: the rotated login is not lost.
TEST_F(AccountLockEndToEnd, AnImportEndedWhileItWaitsForTheLockLosesNoLogin) {
  const int lock = hold_auth_lock();
  // The import runs in a shell that names its pid, so that the test can end it.
  const fs::path pid_file = home_ / "import.pid";
  auto running = std::async(std::launch::async, [&] {
    return run_child(
        {"/bin/sh", "-c",
         std::string("\"$0\" import_codex_account >/dev/null 2>&1 & echo $! > '") + pid_file.string() + "'; wait",
         kDriver},
        env_, home_, std::chrono::seconds(120));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!endpoint_.answered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(endpoint_.answered()) << "the import never refreshed";
  // Ended 2 s after the endpoint's reply; on a busy machine, not before the rotated token is stored
  // somewhere (up to a deadline, so that a program that never stores it is ended all the same).
  const auto answered = *endpoint_.answered();
  while (std::chrono::steady_clock::now() < answered + std::chrono::seconds(2) ||
         (!store_holds(endpoint_.newest()) && std::chrono::steady_clock::now() < answered + std::chrono::seconds(30)))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string pid_text;
  while (pid_text.empty() && std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(pid_file)) pid_text = fakes::read_file(pid_file);
    if (pid_text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(pid_text.empty());
  ASSERT_EQ(::kill(std::stoi(pid_text), SIGKILL), 0);
  running.get();
  EXPECT_EQ(refresh_token_in_file(), "rt-old") << "the lock was held: nothing was written meanwhile";
  ::close(lock);

  DriverRun again = driver("import_codex_account");
  ASSERT_TRUE(again.ok()) << again.last.dump();
  EXPECT_EQ(refresh_token_in_file(), endpoint_.newest());
  EXPECT_TRUE(posted_once_each(endpoint_.posted())) << ::testing::PrintToString(endpoint_.posted());
  EXPECT_EQ(files_holding(endpoint_.newest()), std::vector<std::string>{}) << "forgotten once written";
}

// Another process holds auth.lock for a minute: the import answers within the write-back's bound,
// says the new login is kept, and the next import writes it.
TEST_F(AccountLockEndToEnd, ALockHeldForAMinuteIsWaitedForWithinBounds) {
  ASSERT_EQ(::access("/usr/bin/flock", X_OK), 0) << "flock(1) is missing";
  auto holder = std::async(std::launch::async, [&] {
    return run_child({"/usr/bin/flock", "-x", (codex_home_ / "auth.lock").string(), "sleep", "60"}, env_, home_,
                     std::chrono::seconds(120));
  });
  // Until the holder has it.
  bool held = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !held && std::chrono::steady_clock::now() < deadline;) {
    const int fd = ::open((codex_home_ / "auth.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
    }
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(held);

  const auto started = std::chrono::steady_clock::now();
  DriverRun waited = driver("import_codex_account");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(50)) << "the import waited for the holder";
  ASSERT_FALSE(waited.ok()) << waited.last.dump();
  EXPECT_EQ(waited.error()["code"], "ACCOUNT_LOGIN_FILE_NOT_UPDATED");
  EXPECT_EQ(waited.error()["technical"]["detail"],
            "Codex 登录文件未能更新（Codex 登录文件正被其他程序使用，请稍后再试）。"
            "刷新得到的新登录已暂存在 Tessaly 中，下次导入或查看账号状态时会自动写回");
  EXPECT_EQ(refresh_token_in_file(), "rt-old");
  holder.get();

  DriverRun next = driver("import_codex_account");
  ASSERT_TRUE(next.ok()) << next.last.dump();
  EXPECT_EQ(refresh_token_in_file(), endpoint_.newest());
  EXPECT_TRUE(posted_once_each(endpoint_.posted())) << ::testing::PrintToString(endpoint_.posted());
}

// An import in the background, its pid known, so that the test can stop or end it.
struct BackgroundImport {
  std::future<ChildResult> running;
  int pid = -1;
};

// The state letter of /proc/<pid>/stat ('T' once stopped), or 0 when the process is gone.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Whether the process has the CLI's auth.lock open: the write-back opens it to wait for the lock.
bool has_auth_lock_open(int pid) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code link_error;
    if (fs::read_symlink(fd.path(), link_error).filename() == "auth.lock" && !link_error) return true;
  }
  return false;
}

class AccountLockWaitEndToEnd : public AccountLockEndToEnd {
 protected:
  BackgroundImport start_import() { return start_import(env_); }
  // With its own environment (the test's own may change while it runs).
  BackgroundImport start_import(std::map<std::string, std::string> env) {
    const fs::path pid_file = home_ / "import.pid";
    fs::remove(pid_file);
    BackgroundImport import;
    import.running = std::async(std::launch::async, [this, pid_file, env = std::move(env)] {
      return run_child({"/bin/sh", "-c", std::string("\"$0\" import_codex_account & echo $! > '") + pid_file.string() +
                                             "'; wait $!", kDriver},
                       env, home_, std::chrono::seconds(120));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string pid_text;
  while (pid_text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(pid_file)) pid_text = fakes::read_file(pid_file);
    if (pid_text.find('\n') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(pid_text.find('\n'), std::string::npos) << "the import never started";
  if (pid_text.find('\n') != std::string::npos) import.pid = std::stoi(pid_text);
  return import;
}
  // Until the import has posted its refresh (beyond `posts_before`), kept `kept_token` and opened
  // auth.lock to wait for it.
  bool wait_until_in_lock_wait(const BackgroundImport& import, const std::string& kept_token,
                               std::size_t posts_before = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (service_.requests_to("/oauth/token").size() > posts_before && store_holds(kept_token) &&
        has_auth_lock_open(import.pid))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
bool wait_for_state(int pid, char state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (process_state(pid) != state && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return process_state(pid) == state;
}
};  // namespace

// A status read while the import waits for auth.lock writes the import's kept tokens first; the
// import, resumed, finds its own tokens in the file and goes on with the usage.
TEST_F(AccountLockWaitEndToEnd, AStatusReadDuringTheImportsLockWaitIsNoChangedLogin) {
  const int lock = hold_auth_lock();
  BackgroundImport import = start_import();
  ASSERT_GT(import.pid, 0);
  ASSERT_TRUE(wait_until_in_lock_wait(import, "rt-issued-1")) << "the import never waited for the lock";
  ASSERT_EQ(::kill(import.pid, SIGSTOP), 0);
  ASSERT_TRUE(wait_for_state(import.pid, 'T')) << "the import did not stop";
  ::close(lock);

  DriverRun status = driver("get_codex_account_status");
  ASSERT_TRUE(status.ok()) << status.last.dump();
  EXPECT_EQ(refresh_token_in_file(), "rt-issued-1") << "the status read wrote the kept tokens";
  EXPECT_EQ(status.value()["lastRefresh"], Json::parse(fakes::read_file(codex_home_ / "auth.json"))["last_refresh"]);

  ASSERT_EQ(::kill(import.pid, SIGCONT), 0);
  DriverRun done = driver_run_of(import.running.get());
  ASSERT_TRUE(done.ok()) << done.last.dump();
  EXPECT_EQ(done.value()["message"], "已把当前账号信息导入到本地");
  EXPECT_EQ(done.value()["snapshot"]["usage"]["credits"]["balance"], "12.50");
  auto usage = service_.requests_to("/backend-api/wham/usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].header("authorization"), "Bearer at-issued-1");
  EXPECT_EQ(refresh_token_in_file(), "rt-issued-1");
  EXPECT_EQ(endpoint_.posted(), std::vector<std::string>{"rt-old"});
  EXPECT_EQ(files_holding("rt-issued-1"), std::vector<std::string>{}) << "forgotten once written";
}

// A token endpoint that does not rotate; the import is ended in its wait for auth.lock, and the CLI
// writes a newer login with the same refresh token meanwhile. The next status read leaves that login
// as it is and drops the kept tokens.
TEST_F(AccountLockWaitEndToEnd, KeptTokensNeverOverwriteANewerLogin) {
  const fs::path auth = codex_home_ / "auth.json";
  const std::string id_token = account::testing::jwt(account::testing::claims(now_plus(3600)));
  const std::pair<const char*, Json> replies[] = {
      {"no refresh token", {{"access_token", "at-refreshed"}, {"id_token", id_token}, {"expires_in", 3600}}},
      {"the same refresh token", {{"access_token", "at-refreshed"}, {"refresh_token", "rt-old"}, {"expires_in", 3600}}},
  };
  for (const auto& [why, reply] : replies) {
    SCOPED_TRACE(why);
    account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(20), "at-old", "rt-old"));
    const std::size_t posts_before = service_.requests_to("/oauth/token").size();
    const std::size_t usage_before = service_.requests_to("/backend-api/wham/usage").size();
    service_.on("POST", "/oauth/token", FakeReply::json(reply.dump()));
    const int lock = hold_auth_lock();
    BackgroundImport import = start_import();
    ASSERT_GT(import.pid, 0);
    ASSERT_TRUE(wait_until_in_lock_wait(import, "at-refreshed", posts_before))
        << "the import never waited for the lock";
    ASSERT_EQ(::kill(import.pid, SIGKILL), 0);
    import.running.get();
    ASSERT_TRUE(store_holds("at-refreshed"));

    // The CLI's newer login, written under its lock.
    Json newer = Json::parse(account::testing::chatgpt_auth(now_plus(7200), "at-cli", "rt-old"));
    newer["last_refresh"] = "2099-01-01T00:00:00.000000Z";
    fakes::write_file(auth, newer.dump(2));
    const std::string theirs = fakes::read_file(auth);
    ::close(lock);

    DriverRun status = driver("get_codex_account_status");
    ASSERT_TRUE(status.ok()) << status.last.dump();
    EXPECT_EQ(fakes::read_file(auth), theirs) << "the newer login is left byte for byte";
    EXPECT_EQ(status.value()["lastRefresh"], "2099-01-01T00:00:00.000000Z");
    EXPECT_FALSE(store_holds("at-refreshed")) << "the kept tokens are dropped";

    // The next import goes on with the newer login.
    DriverRun next = driver("import_codex_account");
    ASSERT_TRUE(next.ok()) << next.last.dump();
    EXPECT_EQ(fakes::read_file(auth), theirs);
    auto usage = service_.requests_to("/backend-api/wham/usage");
    ASSERT_EQ(usage.size(), usage_before + 1);
    EXPECT_EQ(usage.back().header("authorization"), "Bearer at-cli");
  }
}

// Ends an import still running when the test leaves early, stopped or not.
struct EndsImport {
  BackgroundImport& import;
  ~EndsImport() {
    if (import.pid > 0 && import.running.valid() &&
        import.running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ::kill(import.pid, SIGKILL);
      import.running.wait();
    }
  }
};

// Two imports against the rotating endpoint. A writes its new login back and, before it empties
// the kept item, B refreshes that login (the endpoint retires A's refresh token), keeps its tokens
// and is ended in its wait for the locks. A's clean-up leaves B's tokens, and the next import goes
// on with B's login.
TEST_F(AccountLockWaitEndToEnd, AnImportsCleanUpLeavesTheTokensOfTheNextRefresh) {
  endpoint_.set_id_token_lifetime(20);  // every login issued is refreshed by the next import
  auto stopped_at = [&](const char* name) {
    auto env = env_;
    env[name] = "auth.json";
    return env;
  };
  // B has looked for kept tokens (none yet) and stops before it reads the login file.
  BackgroundImport b = start_import(stopped_at("TESSALY_DRIVER_STOP_BEFORE_READ_OF"));
  EndsImport end_b{b};
  ASSERT_GT(b.pid, 0);
  ASSERT_TRUE(wait_for_state(b.pid, 'T')) << "B did not stop";
  // A refreshes, keeps its tokens and stops right after its rename over auth.json, holding the locks.
  BackgroundImport a = start_import(stopped_at("TESSALY_DRIVER_STOP_AFTER_RENAME_OF"));
  EndsImport end_a{a};
  ASSERT_GT(a.pid, 0);
  ASSERT_TRUE(wait_for_state(a.pid, 'T')) << "A did not stop";
  ASSERT_EQ(refresh_token_in_file(), "rt-issued-1");
  ASSERT_TRUE(store_holds("rt-issued-1")) << "A's tokens are kept until A empties the item";

  // B reads A's login, refreshes it, keeps the endpoint's answer and waits for A's locks: ended there.
  ASSERT_EQ(::kill(b.pid, SIGCONT), 0);
  ASSERT_TRUE(wait_until_in_lock_wait(b, "rt-issued-2", 1)) << "B never refreshed A's login";
  ASSERT_EQ(::kill(b.pid, SIGKILL), 0);
  b.running.get();

  ASSERT_EQ(::kill(a.pid, SIGCONT), 0);
  DriverRun done = driver_run_of(a.running.get());
  ASSERT_TRUE(done.ok()) << done.last.dump();
  EXPECT_EQ(endpoint_.posted(), (std::vector<std::string>{"rt-old", "rt-issued-1"}));
  EXPECT_TRUE(store_holds("rt-issued-2") || refresh_token_in_file() == "rt-issued-2")
      << "B's login, the only one the endpoint still honours, was lost";

  DriverRun next = driver("import_codex_account");
  ASSERT_TRUE(next.ok()) << next.last.dump();
  EXPECT_EQ(refresh_token_in_file(), endpoint_.newest());
  EXPECT_EQ(endpoint_.posted(), (std::vector<std::string>{"rt-old", "rt-issued-1", "rt-issued-2"}));
  EXPECT_EQ(files_holding(endpoint_.newest()), std::vector<std::string>{}) << "forgotten once written";
}

// The names in the Codex home of the temporary files of a write of auth.json.
std::vector<std::string> auth_temps_in(const fs::path& codex_home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(codex_home)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".auth.json.") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// An import killed inside its write-back, after the temporary file holds the rotated login and
// before the rename: the next status read removes that file (and writes the kept tokens); later
// imports, status reads and a switch to an API-key login with the real CLI find nothing of it.
TEST_F(AccountLockEndToEnd, AWriteBackKilledBeforeItsRenameLeavesNoLoginBeside) {
  endpoint_.set_id_token_lifetime(20);
  auto killing = env_;
  killing["TESSALY_DRIVER_KILL_BEFORE_RENAME_OF"] = "auth.json";
  ChildResult killed = run_child({kDriver, "import_codex_account"}, killing, home_, std::chrono::seconds(120));
  ASSERT_NE(killed.exit_code, 0);
  ASSERT_EQ(refresh_token_in_file(), "rt-old");
  const auto left = auth_temps_in(codex_home_);
  ASSERT_EQ(left.size(), 1u) << "the kill left no temporary file";
  EXPECT_EQ(fakes::mode_of(codex_home_ / left[0]), 0600u);
  EXPECT_NE(fakes::read_file(codex_home_ / left[0]).find("rt-issued-1"), std::string::npos);

  DriverRun status = driver("get_codex_account_status");
  ASSERT_TRUE(status.ok()) << status.last.dump();
  EXPECT_EQ(auth_temps_in(codex_home_), std::vector<std::string>{});
  EXPECT_EQ(refresh_token_in_file(), "rt-issued-1") << "the kept tokens were written";

  DriverRun import = driver("import_codex_account");
  ASSERT_TRUE(import.ok()) << import.last.dump();
  EXPECT_EQ(refresh_token_in_file(), endpoint_.newest());
  EXPECT_TRUE(posted_once_each(endpoint_.posted())) << ::testing::PrintToString(endpoint_.posted());
  for (const auto& token : {"rt-issued-1", "rt-issued-2"})
    EXPECT_EQ(files_holding(token), std::vector<std::string>{}) << token;

  if (!have_codex()) GTEST_SKIP() << "the Codex CLI is not installed at " << kCodex;
  ChildResult login = codex("printf 'sk-after-kill' | " + std::string(kCodex) + " login --with-api-key 2>&1");
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  DriverRun api_key = driver("get_codex_account_status");
  ASSERT_TRUE(api_key.ok()) << api_key.last.dump();
  EXPECT_EQ(api_key.value()["loginState"], "api_key");
  EXPECT_EQ(auth_temps_in(codex_home_), std::vector<std::string>{});
  const fs::path store = home_ / ".local/share/tessaly-keychain";
  for (const auto& e : fs::directory_iterator(store))
    EXPECT_EQ(fakes::read_file(e.path()).find("rt-issued"), std::string::npos) << e.path();
  for (const auto& e : fs::directory_iterator(codex_home_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(fakes::read_file(e.path()).find("rt-issued"), std::string::npos) << e.path();
  }
}

// An import killed at the rename of the keychain item that keeps the rotated login, while its
// temporary file holds that login: the next status read removes the file.
TEST_F(AccountLockEndToEnd, AKeychainWriteKilledAtItsRenameLeavesNoLoginBeside) {
  endpoint_.set_id_token_lifetime(20);
  const std::string item =
      platform::FileSecretBackend::item_file_name("tessaly", account::pending_tokens_slot(codex_home_ / "auth.json"));
  const fs::path store = home_ / ".local/share/tessaly-keychain";
  const auto temps = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store))
      if (e.path().filename().string().starts_with("." + item + ".")) out.push_back(e.path().filename().string());
    return out;
  };
  auto killing = env_;
  killing["TESSALY_DRIVER_KILL_BEFORE_RENAME_OF"] = item;
  ChildResult killed = run_child({kDriver, "import_codex_account"}, killing, home_, std::chrono::seconds(120));
  ASSERT_NE(killed.exit_code, 0);
  const auto left = temps();
  ASSERT_EQ(left.size(), 1u) << "the kill left no temporary file";
  EXPECT_NE(fakes::read_file(store / left[0]).find("rt-issued-1"), std::string::npos);

  DriverRun status = driver("get_codex_account_status");
  ASSERT_TRUE(status.last.contains("ok")) << status.last.dump();
  EXPECT_EQ(temps(), std::vector<std::string>{});
  EXPECT_EQ(files_holding("rt-issued-1"), std::vector<std::string>{});
  // Read under the endpoint's lock, which also orders its last answer before the fixture goes.
  EXPECT_FALSE(endpoint_.posted().empty());
}

// Tokens kept under the Codex home's usual name are found under every other name of the folder.
TEST_F(AccountLockEndToEnd, KeptTokensAreFoundUnderAnotherNameOfTheHome) {
  fs::create_directory_symlink(codex_home_, home_ / "codex-link");
  const fs::path auth = codex_home_ / "auth.json";
  const std::string names[] = {(home_ / "codex-link").string(), home_.string() + "/./.codex"};
  int round = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string old_token = "rt-round-" + std::to_string(++round);
    account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(20), "at-old", old_token));
    RotatingEndpoint endpoint(old_token);
    // While the refresh is in flight Codex fills the file up to just under the read cap, and the new
    // ID token is 2 KB longer: the write-back fails after the endpoint has answered.
    endpoint.set_id_token_padding(2'000);
    service_.on("POST", "/oauth/token", [&](const fakes::RecordedRequest& r) {
      Json doc = Json::parse(fakes::read_file(auth));
      doc["codex_notes"] = "";
      doc["codex_notes"] = std::string(65'536 - doc.dump(2).size() - 200, 'n');
      fakes::write_file(auth, doc.dump(2));
      return endpoint.answer(r);
    });
    env_.erase("CODEX_HOME");
    DriverRun kept = driver("import_codex_account");
    ASSERT_FALSE(kept.ok());
    ASSERT_EQ(kept.error()["code"], "ACCOUNT_LOGIN_FILE_NOT_UPDATED") << kept.last.dump();
    Json doc = Json::parse(fakes::read_file(auth));
    doc.erase("codex_notes");
    fakes::write_file(auth, doc.dump(2));

    service_.on("POST", "/oauth/token", [&](const fakes::RecordedRequest& r) { return endpoint.answer(r); });
    env_["CODEX_HOME"] = name;
    DriverRun found = driver("import_codex_account");
    ASSERT_TRUE(found.ok()) << found.last.dump();
    EXPECT_EQ(refresh_token_in_file(), endpoint.newest());
    EXPECT_EQ(endpoint.posted(), std::vector<std::string>{old_token}) << "the retired token is not sent again";
  }
}

// A usage answer redirected to another origin is not the user's quota.
TEST_F(AccountEndToEnd, AUsageRedirectToAnotherOriginStoresAndShowsNothing) {
  account::testing::write_auth(codex_home_, account::testing::chatgpt_auth(now_plus(3600), "at-old", "rt-old"));
  FakeModelService elsewhere;
  elsewhere.on(
      "GET", "/elsewhere",
      FakeReply::json(
          R"({"rate_limit":{"allowed":false,"limit_reached":true,"primary_window":{"used_percent":100,)"
          R"("limit_window_seconds":18000,"reset_after_seconds":60}},"credits":{"has_credits":true,"balance":"0.00"}})"));
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    service_.on("GET", "/backend-api/wham/usage",
                FakeReply::redirect("http://localhost:" + std::to_string(elsewhere.port()) + "/elsewhere", status));
    DriverRun run = driver("import_codex_account");
    ASSERT_TRUE(run.ok()) << run.last.dump();
    EXPECT_EQ(run.value()["message"], "账号信息已导入，但用量获取失败：用量接口重定向到其他地址（HTTP " +
                                          std::to_string(status) + "），未采用其应答");
    EXPECT_TRUE(run.value()["snapshot"]["usage"].is_null()) << run.value()["snapshot"].dump();
    DriverRun shown = driver("get_codex_account_status");
    ASSERT_TRUE(shown.ok()) << shown.last.dump();
    EXPECT_TRUE(shown.value()["snapshot"]["usage"].is_null()) << shown.value()["snapshot"].dump();
    EXPECT_EQ(shown.value().dump().find("0.00"), std::string::npos);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace tessaly::e2e
}  // namespace tessaly::e2e
