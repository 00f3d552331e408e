/*
 * Runs import_codex_account against a fake HTTP service, a fake secret store and a temporary Codex
 * home, and checks the status message, the requests sent and what was stored. World wires these
 * together: an environment variable points the token endpoint at the fake, and the fake's origin
 * is passed in as the usage endpoint. A test writes auth.json, sets the replies, calls run() and
 * then reads the recorded requests. The expiry claim inside the id_token decides whether a refresh
 * comes before the first usage request.
 */
#include "account/account_import.hpp"

#include <sys/resource.h>

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include "account/token_refresh.hpp"
#include "account_fixtures.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/fake_secret_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;

constexpr const char* kUsageBody = R"({"rate_limit":{"allowed":true,"primary_window":{"used_percent":12}}})";
constexpr const char* kUsageExpired = "Codex 登录状态已过期。请在终端运行 codex login 重新登录后，再回到此页导入";

std::int64_t now_plus(std::int64_t seconds) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
         seconds;
}

// A Codex home, a runtime directory, a store and one fake serving both the usage and the token endpoint.
struct World {
  // The members are built before this body runs, so service_ already has its origin here. The
  // proxy variables go because a proxy would stand between the import and the fake.
  World() {
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
      ::unsetenv(v);
    ::setenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE", (service_.origin() + "/oauth/token").c_str(), 1);
    service_.on("POST", "/oauth/token", FakeReply::json(R"({"access_token":"at-new"})"));
    service_.on("GET", "/wham/usage", FakeReply::json(kUsageBody));
  }
  // The override is process-wide; without this a later test would inherit the address of a fake
  // that is gone.
  ~World() { ::unsetenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE"); }

  // Answers the usage requests in turn with these statuses (200 gives the usage body).
  void usage_answers(std::vector<int> statuses) {
    // The list must not be empty. Its last status repeats once the list is used up: with {401,
    // 200} a third request would get 200 again. The counter is shared so that the non-mutable
    // lambda can advance it and copies of the handler keep one count.
    auto turn = std::make_shared<std::size_t>(0);
    service_.on("GET", "/wham/usage", [statuses, turn](const fakes::RecordedRequest&) {
      int status = statuses[std::min(*turn, statuses.size() - 1)];
      ++*turn;
      return FakeReply::json(status == 200 ? kUsageBody : "{}", status);
    });
  }
  core::Result<CodexAccountStatusV1> run() { return import_codex_account(home_, runtime_, service_.origin(), store_); }
  std::size_t refreshes() const { return service_.requests_to("/oauth/token").size(); }
  std::vector<std::string> bearers() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests_to("/wham/usage")) out.push_back(r.header("authorization").value_or(""));
    return out;
  }
  std::string envelope() const { return fakes::read_file(runtime_ / "account-snapshot.json"); }

  FakeModelService service_;
  fakes::TempDir dir_;
  fs::path home_ = dir_ / "codex";
  fs::path runtime_ = dir_ / "runtime";
  fakes::FakeSecretBackend store_;
};

class AccountImport : public ::testing::Test, public World {};

// Each row gets its own World. A 401 or 403 counts as an expired login: a fresh login is then
// refreshed once and the usage request repeated, while one that was refreshed ahead of time gets
// no second refresh. A 500 still imports the account, without usage.
TEST(AccountImportTable, TheDecisionTable) {
  struct Row {
    const char* why;
    bool expiring;
    std::vector<int> usage;
    bool ok;
    std::size_t refreshes;
    std::vector<std::string> bearers;
    bool with_usage;
    std::string text;  // the status message, or the failure
  };
  const std::string kFailed500 = "账号信息已导入，但用量获取失败：用量接口返回 HTTP 500";
  const Row rows[] = {
      {"fresh, usage ok", false, {200}, true, 0, {"Bearer at-1"}, true, "已把当前账号信息导入到本地"},
      {"fresh, usage failed", false, {500}, true, 0, {"Bearer at-1"}, false, kFailed500},
      {"fresh, expired then ok",
       false,
       {401, 200},
       true,
       1,
       {"Bearer at-1", "Bearer at-new"},
       true,
       "已把当前账号信息导入到本地"},
      {"fresh, expired then failed", false, {401, 500}, true, 1, {"Bearer at-1", "Bearer at-new"}, false, kFailed500},
      {"fresh, expired twice", false, {401, 403}, false, 1, {"Bearer at-1", "Bearer at-new"}, false, kUsageExpired},
      {"expiring, usage ok", true, {200}, true, 1, {"Bearer at-new"}, true, "已把当前账号信息导入到本地"},
      {"expiring, usage failed", true, {500}, true, 1, {"Bearer at-new"}, false, kFailed500},
      {"expiring, usage expired", true, {403}, false, 1, {"Bearer at-new"}, false, kUsageExpired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    World w;
    testing::write_auth(w.home_, testing::chatgpt_auth(row.expiring ? now_plus(30) : now_plus(3600)));
    w.usage_answers(row.usage);
    auto r = w.run();
    ASSERT_EQ(r.ok(), row.ok) << (r.ok() ? r->message : r.error());
    EXPECT_EQ(w.refreshes(), row.refreshes);
    // The order matters too: at-1 followed by at-new proves that the repeated request used the
    // refreshed token.
    EXPECT_EQ(w.bearers(), row.bearers);
    if (row.ok) {
      EXPECT_EQ(r->message, row.text);
      ASSERT_TRUE(r->snapshot);
      EXPECT_EQ(r->snapshot->usage.has_value(), row.with_usage);
      EXPECT_EQ(r->snapshot->email, "ana@example.com");
    } else {
      EXPECT_EQ(r.error(), row.text);
      EXPECT_EQ(w.envelope(), "") << "a failed import stores nothing";
    }
  }
}

// refreshes() counts from the start of the test, so a figure that stays at 1 means no further
// refresh. The margin lies somewhere between 59 s and 75 s.
TEST_F(AccountImport, TheRefreshMargin) {
  testing::write_auth(home_, testing::chatgpt_auth(now_plus(59)));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(refreshes(), 1u);
  testing::write_auth(home_, testing::chatgpt_auth(now_plus(75)));
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(refreshes(), 1u) << "75 s away is no early refresh";
  testing::write_auth(home_, R"({"tokens":{"access_token":"a"}})");
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(refreshes(), 1u) << "no expiry, no early refresh";
}

// The first import leaves a snapshot and a request count to compare with. The refused logins are
// an API key, an empty object, and a login with 10 s left but no refresh_token, which cannot be
// renewed.
TEST_F(AccountImport, RefusedLoginsSendNothingAndKeepTheSnapshot) {
  testing::write_auth(home_, testing::chatgpt_auth(now_plus(3600)));
  ASSERT_TRUE(run().ok());
  const std::string stored = store_.items.begin()->second;
  const std::size_t requests = service_.requests().size();
  struct Case {
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      {testing::api_key_auth(),
       "当前是 API Key 登录方式，没有可导入的 Codex 账号信息。如需使用账号配额，请运行 codex login 改用账号登录"},
      {"{}", "未检测到 Codex 登录。请先在终端运行 codex login，再回到此页导入"},
      {R"({"tokens":{"id_token":")" + testing::jwt(testing::claims(now_plus(10))) + R"(","access_token":"a"}})",
       "Codex 登录状态已过期，且没有可刷新的 refresh_token。请在终端运行 codex login 重新登录"},
  };
  for (const auto& c : cases) {
    testing::write_auth(home_, c.file);
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(service_.requests().size(), requests);
  EXPECT_EQ(store_.items.begin()->second, stored);
}

// The first 401 leads to a refresh and the second ends the import. By then the new token is in
// auth.json, while the stored snapshot is still the earlier one.
TEST_F(AccountImport, AFailedImportKeepsTheRefreshedTokensAndTheOldSnapshot) {
  testing::write_auth(home_, testing::chatgpt_auth(now_plus(3600)));
  ASSERT_TRUE(run().ok());
  const std::string stored = store_.items.begin()->second;
  usage_answers({401, 401});
  ASSERT_FALSE(run().ok());
  EXPECT_EQ(store_.items.begin()->second, stored);
  EXPECT_NE(fakes::read_file(home_ / "auth.json").find("\"access_token\": \"at-new\""), std::string::npos);
}

TEST_F(AccountImport, AfterAnEarlyRefreshTheProfileIsReadAgain) {
  testing::write_auth(home_, testing::chatgpt_auth(now_plus(10)));
  core::OrderedJson claims = core::OrderedJson::parse(testing::claims(now_plus(3600), "new@example.com"));
  service_.on(
      "POST", "/oauth/token",
      FakeReply::json(R"({"access_token":"at-new","id_token":")" + testing::jwt(core::to_compact(claims)) + "\"}"));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->snapshot->email, "new@example.com");
  // The email follows the new id_token, but the account id comes from the file's
  // tokens.account_id, which wins over the claim acct-claims.
  EXPECT_EQ(r->snapshot->account_id, "acct-file");
}

// The first import stored usage, and the second must not carry it over: its snapshot holds what
// that run fetched, which is nothing.
TEST_F(AccountImport, AnImportWithoutUsageReplacesAnEarlierOneWhole) {
  testing::write_auth(home_, testing::chatgpt_auth(now_plus(3600)));
  ASSERT_TRUE(run().ok());
  usage_answers({500});
  auto r = run();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->snapshot->usage);
}

TEST_F(AccountImport, UsageOverPlainHttpToAnotherHostIsNotSent) {
  testing::write_auth(home_, testing::chatgpt_auth(now_plus(3600)));
  auto r = import_codex_account(home_, runtime_, "http://127.0.0.2:" + std::to_string(service_.port()), store_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->message, "账号信息已导入，但用量获取失败：用量接口地址必须使用 HTTPS（本机回环除外）");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountImport, ARotatedTokenThatCouldNotBeWrittenGoesInAtTheNextImport) {
  // An expiring login in a 20 KB file; the disk fills while the refresh is in flight (a file-size
  // limit stands in for it).
  core::Json doc = core::Json::parse(testing::chatgpt_auth(now_plus(30)));
  doc["notes"] = std::string(20'000, 'n');
  testing::write_auth(home_, core::to_pretty(doc));
  // Without this a write past the limit would end the process with SIGXFSZ; with the signal
  // ignored, the write fails with EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit normal {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &normal), 0);
  auto turn = std::make_shared<int>(0);
  service_.on("POST", "/oauth/token", [normal, turn](const fakes::RecordedRequest&) {
    if (++*turn == 1) {
      // The soft limit alone is lowered, as a lowered hard limit could not be raised again without
      // privilege. 8192 bytes are too few for the 20 KB login file. Setting it here makes the
      // write fail after the service has handed out the rotated token.
      struct rlimit full {
        8192, normal.rlim_max
      };
      ::setrlimit(RLIMIT_FSIZE, &full);
      return FakeReply::json(R"({"access_token":"at-rotated","refresh_token":"rt-rotated"})");
    }
    // Neither reply has an id_token, so the expiry in the file stays near 30 s and the second
    // import refreshes again.
    return FakeReply::json(R"({"access_token":"at-3","refresh_token":"rt-3"})");
  });
  auto failed = run();
  // Comes before the checks on the result: a failed ASSERT returns at once and would leave the
  // limit on the whole process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &normal), 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind(kLoginFileNotUpdatedText, 0), 0u) << failed.error();
  EXPECT_TRUE(bearers().empty()) << "no usage request with tokens the file does not hold";
  EXPECT_EQ(envelope(), "");

  // The next import writes the kept tokens first, so its own refresh sends the rotated token.
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  auto posts = service_.requests_to("/oauth/token");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].body.find("\"refresh_token\":\"rt-1\""), std::string::npos);
  EXPECT_NE(posts[1].body.find("\"refresh_token\":\"rt-rotated\""), std::string::npos) << posts[1].body;
  EXPECT_EQ(bearers(), std::vector<std::string>{"Bearer at-3"});
  core::Json after = core::Json::parse(fakes::read_file(home_ / "auth.json"));
  EXPECT_EQ(after["tokens"]["refresh_token"], "rt-3");
  EXPECT_EQ(after["notes"], doc["notes"]);
}

TEST_F(AccountImport, ControlCharactersInTheLoginAreRefusedBeforeSending) {
  // In these raw strings the backslash sequences are JSON escapes, which turn into real control
  // characters when the file is parsed.
  const std::string files[] = {
      R"({"tokens":{"access_token":"at-1\r\nX-Injected: 1","refresh_token":"rt-1"}})",
      R"({"tokens":{"access_token":"at-1","account_id":"acct\nX-Injected: 1"}})",
  };
  for (const auto& file : files) {
    testing::write_auth(home_, file);
    auto r = run();
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_EQ(r.error().rfind("Codex 登录文件中的 access_token 或 account_id 含有换行等控制字符", 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("X-Injected"), std::string::npos);
  }
  EXPECT_TRUE(service_.requests().empty());
  // A refreshed token with one is not sent either.
  testing::write_auth(home_, testing::chatgpt_auth(now_plus(30)));
  // Here the import succeeds and just lacks the usage, whereas a bad token in the file refuses the
  // import as a whole.
  service_.on("POST", "/oauth/token", FakeReply::json(R"({"access_token":"at-2\r\nX-Injected: 1"})"));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->message, "账号信息已导入，但用量获取失败：Codex 登录凭据含有换行等控制字符，未发送用量请求");
  EXPECT_TRUE(bearers().empty());
}

}  // namespace
}  // namespace tessaly::account
