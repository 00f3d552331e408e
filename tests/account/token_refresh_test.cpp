#include "account/token_refresh.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "account/auth_file_lock.hpp"
#include "account/login_file.hpp"
#include "account/pending_tokens.hpp"
#include "account_fixtures.hpp"
#include "core/build_config.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/fake_secret_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "platform/linux/file_secret_backend.hpp"
#include "secrets/named_secrets.hpp"
#include "transaction/managed_write.hpp"
#include "transaction/read_guard.hpp"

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
  fakes::FakeSecretBackend store_;
};

TEST_F(TokenRefresh, PostsTheCompactBodyAndWritesBackOnlyTheNamedKeys) {
  testing::write_auth(dir_.path(), R"({"zeta":{"b":1,"a":[{"y":1,"x":2}]},"OPENAI_API_KEY":null,"auth_mode":"chatgpt",)"
                                   R"("tokens":{"refresh_token":"rt-old","id_token":"idt-old","access_token":"at-old",)"
                                   R"("account_id":"acct","extra":true}})");
  ::chmod(auth().c_str(), 0644);
  service_.on("POST", "/oauth/token",
              FakeReply::json(R"({"access_token":"  at-new  ","refresh_token":" ","expires_in":3600})"));
  auto token = refresh_access_token(auth(), std::string("rt-old"), "  " + endpoint() + "//  ", store_);
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(*token, "  at-new  ");

  auto req = service_.requests_to("/oauth/token");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body,
            R"({"client_id":"app_EMoamEEZ73f0CkXaXp7hrann","grant_type":"refresh_token","refresh_token":"rt-old"})");
  EXPECT_EQ(req[0].header("accept"), "application/json");
  EXPECT_EQ(req[0].header("content-type"), "application/json");
  EXPECT_FALSE(req[0].header("user-agent"));

  std::string written = fakes::read_file(auth());
  Json doc = Json::parse(written);
  std::string stamp = doc["last_refresh"];
  // An independent serialiser: keys sorted at every level, two-space indent, no final newline.
  const std::string expected =
      "{\n"
      "  \"OPENAI_API_KEY\": null,\n"
      "  \"auth_mode\": \"chatgpt\",\n"
      "  \"last_refresh\": \"" +
      stamp +
      "\",\n"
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
  service_.on("POST", "/oauth/token",
              FakeReply::json(R"({"access_token":"a2","id_token":" i2 ","refresh_token":"r2"})"));
  ASSERT_TRUE(refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_).ok());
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
    auto r = refresh_access_token(auth(), std::string("rt"), address, store_);
    ASSERT_FALSE(r.ok()) << address;
    EXPECT_EQ(r.error(), text) << address;
  }
  auto none = refresh_access_token(auth(), std::nullopt, endpoint(), store_);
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
      {FakeReply::json(R"({"access_token":"a","x":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}"),
       "登录刷新服务未返回有效 JSON"},
      {FakeReply::json(R"({"access_token":"a"})" + std::string(65'536 - 20 + 1, ' ')), "刷新响应过大"},
      // The redirect answer itself is judged; the token is not posted to its Location.
      {FakeReply::redirect("/elsewhere", 307), "登录刷新服务未返回有效 JSON"},
  };
  const std::string before = fakes::read_file(auth());
  for (const auto& c : cases) {
    service_.on("POST", "/oauth/token", c.reply);
    auto r = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(fakes::read_file(auth()), before);
  }
  EXPECT_TRUE(service_.requests_to("/elsewhere").empty());

  service_.on("POST", "/oauth/token", FakeReply::json(R"({"access_token":"a"})" + std::string(65'536 - 20, ' ')));
  EXPECT_TRUE(refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_).ok())
      << "exactly 65,536 bytes pass";

  auto refused = refresh_access_token(auth(), std::string("rt-1"), "http://127.0.0.1:1/t", store_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("无法连接登录刷新服务: ", 0), 0u) << refused.error();
}

// An endpoint that sends its answer one byte a second fails once the request's deadline has passed;
// no answer came, so the login file and the store are left as they were.
TEST_F(TokenRefresh, ATricklingAnswerEndsAtTheDeadline) {
  const FakeReply trickle = FakeReply::trickle();
  service_.on("POST", "/oauth/token", trickle);
  const std::string before = fakes::read_file(auth());
  auto pending = std::async(std::launch::async, [&] {
    return refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_, std::chrono::seconds(3));
  });
  ASSERT_EQ(pending.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "still reading";
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("读取刷新响应失败: operation timed out")) << r.error();
  EXPECT_EQ(fakes::read_file(auth()), before);
  EXPECT_FALSE(read_pending_tokens(auth(), store_));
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
    auto r = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_);
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << c.why << ": " << r.error();
  }
  EXPECT_EQ(posts(), 0u) << "no refresh is asked for that could not be stored";
}

// ---- the rotated refresh token is never lost; another login is never overwritten ----------------

constexpr const char* kRotated = R"({"access_token":"at-rotated","refresh_token":"rt-rotated","expires_in":3600})";

// Another account's login, as `codex login` writes it.
std::string other_login() {
  return R"({"auth_mode":"chatgpt","tokens":{"id_token":")" + testing::jwt(testing::claims(0, "bo@example.com")) +
         R"(","access_token":"at-B","refresh_token":"rt-B","account_id":"acct-B"},"last_refresh":"2025-06-01T00:00:00Z"})";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TokenRefresh, RotatedTokensAreKeptWhenTheWriteFailsAfterTheAnswer) {
  // Codex keeps more than the tokens in the file (20 KB here). While the request is in flight the
  // disk fills: a file-size limit of 8 KB stands in for it.
  Json doc = Json::parse(testing::chatgpt_auth(0));
  doc["notes"] = std::string(20'000, 'n');
  testing::write_auth(dir_.path(), core::to_pretty(doc));
  const std::string before = fakes::read_file(auth());
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit normal {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &normal), 0);
  service_.on("POST", "/oauth/token", [normal](const fakes::RecordedRequest&) {
    struct rlimit full {
      8192, normal.rlim_max
    };
    ::setrlimit(RLIMIT_FSIZE, &full);
    return FakeReply::json(kRotated);
  });
  auto r = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &normal), 0);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(kLoginFileNotUpdatedText, 0), 0u) << r.error();
  EXPECT_NE(r.error().find("File too large"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("已暂存"), std::string::npos) << r.error();
  for (const char* token : {"at-rotated", "rt-rotated", "rt-1", "at-1"})
    EXPECT_EQ(r.error().find(token), std::string::npos);
  EXPECT_EQ(fakes::read_file(auth()), before);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"auth.json", "auth.json.lock", "auth.lock"}));
  auto kept = read_pending_tokens(auth(), store_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reply.refresh_token, "rt-rotated");
  EXPECT_EQ(kept->login.refresh_token, "rt-1");
  ASSERT_TRUE(kept->login.held) << "the rest of the login refreshed from is recorded";
  EXPECT_EQ(kept->login.held->access_token, "at-1");
  EXPECT_EQ(kept->login.held->last_refresh, "2025-05-01T10:00:00.123456Z");

  // The next attempt (an import or a status read) writes them and forgets them.
  ASSERT_TRUE(retry_pending_write_back(auth(), store_).ok());
  Json after = Json::parse(fakes::read_file(auth()));
  EXPECT_EQ(after["tokens"]["refresh_token"], "rt-rotated");
  EXPECT_EQ(after["tokens"]["access_token"], "at-rotated");
  EXPECT_EQ(after["notes"], doc["notes"]);
  EXPECT_FALSE(read_pending_tokens(auth(), store_));
  EXPECT_EQ(posts(), 1u);
}

TEST_F(TokenRefresh, TokensThatNoLongerFitTheCapAreKept) {
  // The file fits before; the endpoint's tokens make it pass the read cap.
  Json doc = Json::parse(testing::chatgpt_auth(0));
  doc["notes"] = std::string(60'000, 'n');
  testing::write_auth(dir_.path(), core::to_pretty(doc));
  const std::string before = fakes::read_file(auth());
  service_.on("POST", "/oauth/token",
              FakeReply::json(R"({"access_token":")" + std::string(8'000, 'a') + R"(","refresh_token":"rt-rotated"})"));
  auto r = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind(kLoginFileNotUpdatedText, 0), 0u) << r.error();
  EXPECT_EQ(fakes::read_file(auth()), before);
  auto kept = read_pending_tokens(auth(), store_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reply.refresh_token, "rt-rotated");
  // Still too large at the next attempt: still kept, and said so.
  auto again = retry_pending_write_back(auth(), store_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().rfind(kLoginFileNotUpdatedText, 0), 0u);
  EXPECT_TRUE(read_pending_tokens(auth(), store_));
}

TEST_F(TokenRefresh, AnotherLoginInTheFileIsLeftAlone) {
  struct Case {
    const char* why;
    std::function<void()> during_request;
  };
  const Case cases[] = {
      {"codex login switched accounts", [&] { testing::write_auth(dir_.path(), other_login()); }},
      {"codex login with an API key", [&] { testing::write_auth(dir_.path(), testing::api_key_auth()); }},
      {"codex logout", [&] { fs::remove(auth()); }},
  };
  for (const auto& c : cases) {
    testing::write_auth(dir_.path(), testing::chatgpt_auth(0));
    std::optional<std::string> theirs;
    service_.on("POST", "/oauth/token", [&](const fakes::RecordedRequest&) {
      c.during_request();
      if (fs::exists(auth())) theirs = fakes::read_file(auth());
      return FakeReply::json(kRotated);
    });
    auto r = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_);
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error(), kLoginChangedText) << c.why;
    EXPECT_EQ(fs::exists(auth()), theirs.has_value()) << c.why;
    if (theirs) {
      EXPECT_EQ(fakes::read_file(auth()), *theirs) << c.why;
    }
    EXPECT_FALSE(read_pending_tokens(auth(), store_)) << c.why;
  }

  // The same login changed meanwhile (Codex wrote a member of its own): the change is kept.
  testing::write_auth(dir_.path(), testing::chatgpt_auth(0));
  service_.on("POST", "/oauth/token", [&](const fakes::RecordedRequest&) {
    Json doc = Json::parse(fakes::read_file(auth()));
    doc["written_by_codex"] = true;
    testing::write_auth(dir_.path(), core::to_pretty(doc));
    return FakeReply::json(kRotated);
  });
  ASSERT_TRUE(refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_).ok());
  Json after = Json::parse(fakes::read_file(auth()));
  EXPECT_EQ(after["written_by_codex"], true);
  EXPECT_EQ(after["tokens"]["refresh_token"], "rt-rotated");

  // A file that already holds another login is not refreshed at all.
  testing::write_auth(dir_.path(), other_login());
  const std::size_t sent = posts();
  auto r = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kLoginChangedText);
  EXPECT_EQ(posts(), sent);
}

TEST_F(TokenRefresh, TheWriteBackWaitsForTheCodexCliLocks) {
  // Stands in for `codex login` holding both of its locks while it writes another login.
  const int outer = ::open((dir_ / "auth.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  const int inner = ::open((dir_ / "auth.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(outer, 0);
  ASSERT_GE(inner, 0);
  ASSERT_EQ(::flock(inner, LOCK_EX), 0);
  service_.on("POST", "/oauth/token", FakeReply::json(kRotated));
  std::optional<core::Result<std::string>> result;
  std::thread refresher([&] { result = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_); });

  // Once answered, the refresher holds auth.lock and waits for auth.json.lock.
  bool outer_taken = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !outer_taken && std::chrono::steady_clock::now() < deadline;) {
    if (::flock(outer, LOCK_EX | LOCK_NB) == 0) {
      ::flock(outer, LOCK_UN);
      std::this_thread::yield();
    } else {
      outer_taken = errno == EWOULDBLOCK;
    }
  }
  EXPECT_TRUE(outer_taken) << "the write-back never took auth.lock";
  testing::write_auth(dir_.path(), other_login());
  const std::string theirs = fakes::read_file(auth());
  ::close(inner);
  refresher.join();
  ::close(outer);

  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), kLoginChangedText);
  EXPECT_EQ(fakes::read_file(auth()), theirs);
}

// A CLI stopped while it writes holds auth.lock. The endpoint has already retired the refresh token
// in the file: the rotated tokens are in the secret store while the write-back waits, and the item
// is emptied once they are written.
TEST_F(TokenRefresh, RotatedTokensAreKeptWhileTheWriteBackWaitsForTheLocks) {
  const int outer = ::open((dir_ / "auth.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(outer, 0);
  ASSERT_EQ(::flock(outer, LOCK_EX), 0);
  service_.on("POST", "/oauth/token", FakeReply::json(kRotated));
  // A store of files: the test reads it while the refresher may be writing it.
  platform::FileSecretBackend store(dir_ / "store");
  std::optional<core::Result<std::string>> result;
  std::atomic<bool> answered{false};
  std::thread refresher([&] {
    result = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store);
    answered = true;
  });

  std::optional<PendingTokens> kept;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
       !kept && std::chrono::steady_clock::now() < deadline;) {
    platform::FileSecretBackend reader(dir_ / "store");
    kept = read_pending_tokens(auth(), reader);
    if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool answered_meanwhile = answered;
  ::close(outer);
  refresher.join();

  ASSERT_TRUE(kept) << "the rotated tokens were not kept while the lock was waited for";
  EXPECT_FALSE(answered_meanwhile);
  EXPECT_EQ(kept->reply.refresh_token, "rt-rotated");
  EXPECT_EQ(kept->login.refresh_token, "rt-1");
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok()) << result->error();
  EXPECT_EQ(Json::parse(fakes::read_file(auth()))["tokens"]["refresh_token"], "rt-rotated");
  EXPECT_FALSE(read_pending_tokens(auth(), store)) << "emptied once written";
}

// ---- kept tokens and the login they were refreshed from -----------------------------------------

constexpr const char* kFileLastRefresh = "2025-05-01T10:00:00.123456Z";  // chatgpt_auth's
constexpr const char* kRefreshedAt = "2026-03-01T08:00:00Z";

// The import's login as refresh_access_token records it from chatgpt_auth().
RefreshedLogin login_of_fixture() {
  return {"rt-1", std::string("acct-file"), RefreshedLogin::Held{std::string("at-1"), std::string(kFileLastRefresh)}};
}

// chatgpt_auth() with another access token and last_refresh (none: the key is absent).
std::string login_file(const std::string& access, const std::optional<std::string>& last_refresh,
                       const std::string& refresh = "rt-1") {
  Json doc = Json::parse(testing::chatgpt_auth(0, access, refresh));
  if (last_refresh) {
    doc["last_refresh"] = *last_refresh;
  } else {
    doc.erase("last_refresh");
  }
  return core::to_pretty(doc);
}

// A status read during the import's wait for the locks writes the kept tokens first. The import, once
// it has the locks, finds its own tokens in the file: written, not a changed login.
TEST_F(TokenRefresh, TokensAStatusReadWroteMeanwhileCountAsWritten) {
  const std::string new_id = testing::jwt(testing::claims(4'000'000'000));
  const std::pair<const char*, RefreshResponse> replies[] = {
      {"rotated", {new_id, std::string("at-2"), std::string("rt-2")}},
      {"not rotated", {std::nullopt, std::string("at-2"), std::nullopt}},
  };
  for (const auto& [why, reply] : replies) {
    SCOPED_TRACE(why);
    testing::write_auth(dir_.path(), testing::chatgpt_auth(0));
    ASSERT_TRUE(keep_pending_tokens(auth(), {login_of_fixture(), reply, kRefreshedAt}, store_).ok());
    ASSERT_TRUE(retry_pending_write_back(auth(), store_).ok());  // the status read
    const std::string written = fakes::read_file(auth());
    ASSERT_EQ(Json::parse(written)["tokens"]["access_token"], "at-2");

    auto done = persist_refreshed_tokens(auth(), reply, login_of_fixture(), kRefreshedAt, store_);
    EXPECT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(fakes::read_file(auth()), written);
    EXPECT_FALSE(read_pending_tokens(auth(), store_));
  }

  // Written, then refreshed again by the CLI before the import got the locks: another login now.
  const RefreshResponse reply{std::nullopt, std::string("at-2"), std::string("rt-2")};
  testing::write_auth(dir_.path(), testing::chatgpt_auth(0));
  ASSERT_TRUE(keep_pending_tokens(auth(), {login_of_fixture(), reply, kRefreshedAt}, store_).ok());
  ASSERT_TRUE(retry_pending_write_back(auth(), store_).ok());
  testing::write_auth(dir_.path(), login_file("at-3", "2026-03-01T09:00:00Z", "rt-3"));
  const std::string theirs = fakes::read_file(auth());
  auto done = persist_refreshed_tokens(auth(), reply, login_of_fixture(), kRefreshedAt, store_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), kLoginChangedText);
  EXPECT_EQ(fakes::read_file(auth()), theirs);
}

// Kept tokens go into the file only while it holds exactly the login they were refreshed from. A
// newer login (another access token, a later last_refresh) stays byte for byte, and the tokens are
// dropped. Items kept by the previous version do not record that login: they are written only over
// a refresh token that the endpoint retired, in a file not refreshed after them.
TEST_F(TokenRefresh, KeptTokensAreWrittenOnlyOverTheLoginTheyWereRefreshedFrom) {
  const std::string later = "2099-01-01T00:00:00Z";
  struct Case {
    const char* why;
    bool earlier_version;
    std::optional<std::string> new_refresh;  // the endpoint's refresh token; none: not rotated
    std::string file;
    bool written;
  };
  const Case cases[] = {
      {"the login refreshed from", false, std::nullopt, login_file("at-1", kFileLastRefresh), true},
      {"rotated, the login refreshed from", false, "rt-2", login_file("at-1", kFileLastRefresh), true},
      {"a newer login with the same refresh token", false, std::nullopt, login_file("at-cli", later), false},
      {"another access token", false, std::nullopt, login_file("at-cli", kFileLastRefresh), false},
      {"the same access token, refreshed later", false, std::nullopt, login_file("at-1", later), false},
      {"no last_refresh any more", false, std::nullopt, login_file("at-1", std::nullopt), false},
      {"earlier version, rotated", true, "rt-2", login_file("at-1", kFileLastRefresh), true},
      {"earlier version, rotated, no last_refresh", true, "rt-2", login_file("at-1", std::nullopt), true},
      {"earlier version, rotated, refreshed later", true, "rt-2", login_file("at-cli", later), false},
      {"earlier version, not rotated", true, std::nullopt, login_file("at-1", kFileLastRefresh), false},
      {"earlier version, not rotated, a newer login", true, std::nullopt, login_file("at-cli", later), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_auth(dir_.path(), c.file);
    if (c.earlier_version) {
      // The item as the previous version stored it.
      Json item = {{"replacedRefreshToken", "rt-1"},
                   {"accountId", "acct-file"},
                   {"idToken", nullptr},
                   {"accessToken", "at-new"},
                   {"refreshedAt", kRefreshedAt}};
      item["refreshToken"] = c.new_refresh ? Json(*c.new_refresh) : Json(nullptr);
      ASSERT_TRUE(secrets::protect_named_bytes(pending_tokens_slot(auth()), core::to_compact(item), store_).ok());
    } else {
      const RefreshResponse reply{std::nullopt, std::string("at-new"), c.new_refresh};
      ASSERT_TRUE(keep_pending_tokens(auth(), {login_of_fixture(), reply, kRefreshedAt}, store_).ok());
    }
    ASSERT_TRUE(read_pending_tokens(auth(), store_));

    ASSERT_TRUE(retry_pending_write_back(auth(), store_).ok());
    if (c.written) {
      Json after = Json::parse(fakes::read_file(auth()));
      EXPECT_EQ(after["tokens"]["access_token"], "at-new");
      EXPECT_EQ(after["tokens"]["refresh_token"], c.new_refresh.value_or("rt-1"));
      EXPECT_EQ(after["last_refresh"], kRefreshedAt);
    } else {
      EXPECT_EQ(fakes::read_file(auth()), c.file);
    }
    EXPECT_FALSE(read_pending_tokens(auth(), store_)) << "forgotten either way";
  }
}

// ---- two processes' kept tokens ----------------------------------------------------------------

// Another import that refreshed the login just written: its tokens, kept before it waits for the
// locks.
PendingTokens tokens_of_the_next_refresh() {
  return {{"rt-2", std::string("acct-file"), RefreshedLogin::Held{std::string("at-2"), std::string(kRefreshedAt)}},
          {std::nullopt, std::string("at-3"), std::string("rt-3")},
          "2026-03-01T08:05:00Z"};
}

// This refresh of the fixture's login, and the next one (of the login this one gives).
class TwoRefreshes : public TokenRefresh {
 protected:
  const RefreshResponse reply{std::nullopt, std::string("at-2"), std::string("rt-2")};
  const PendingTokens ours{login_of_fixture(), reply, kRefreshedAt};
  const PendingTokens theirs = tokens_of_the_next_refresh();
};

// Runs `during` once, at the write's rename over auth.json (the CLI's locks are held then).
struct AtTheRename {
  explicit AtTheRename(std::function<void()> during)
      : hook_([this, during = std::move(during)](files::FsOp op, const fs::path& path) {
          if (op == files::FsOp::rename && path.filename() == "auth.json" && !done_) {
            done_ = true;
            during();
          }
          return 0;
        }) {}
  bool done_ = false;
  files::ScopedFaultHook hook_;
};

// Tokens another process kept in the item after this refresh kept its own stay kept, whether the
// import's write-back or a status read's empties the item.
TEST_F(TwoRefreshes, TheItemIsEmptiedOnlyOfTheTokensThisRefreshKept) {
  struct Case {
    const char* why;
    std::function<core::Status()> run;
  };
  const Case cases[] = {
      {"the write-back writes, and the next refresh keeps its tokens before the item is emptied",
       [&] {
         AtTheRename at([&] { ASSERT_TRUE(keep_pending_tokens(auth(), theirs, store_).ok()); });
         auto done = persist_refreshed_tokens(auth(), reply, login_of_fixture(), kRefreshedAt, store_);
         EXPECT_TRUE(at.done_);
         return done;
       }},
      {"a status read writes kept tokens, and the next refresh keeps its tokens meanwhile",
       [&] {
         EXPECT_TRUE(keep_pending_tokens(auth(), ours, store_).ok());
         AtTheRename at([&] { ASSERT_TRUE(keep_pending_tokens(auth(), theirs, store_).ok()); });
         auto done = retry_pending_write_back(auth(), store_);
         EXPECT_TRUE(at.done_);
         return done;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_auth(dir_.path(), testing::chatgpt_auth(0));
    ASSERT_TRUE(secrets::protect_named_bytes(pending_tokens_slot(auth()), "", store_).ok());
    auto done = c.run();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(Json::parse(fakes::read_file(auth()))["tokens"]["refresh_token"], "rt-2");
    EXPECT_EQ(read_pending_tokens(auth(), store_), theirs) << "the next refresh's tokens were emptied";
  }
}

// A write-back that fails answers that its tokens are kept only once the item is seen to hold them.
TEST_F(TwoRefreshes, AFailedWriteBackSaysItsTokensAreKeptOnlyWhenTheyAre) {
  struct Case {
    const char* why;
    std::function<void()> meanwhile;  // while the write-back holds the locks
    std::optional<PendingTokens> kept_after;
    const char* said;
  };
  const Case cases[] = {
      {"nothing else happens", [] {}, ours, "已暂存在 Tessaly 中"},
      {"another process empties the item",
       [&] { ASSERT_TRUE(secrets::protect_named_bytes(pending_tokens_slot(auth()), "", store_).ok()); }, ours,
       "已暂存在 Tessaly 中"},
      {"another refresh keeps its tokens", [&] { ASSERT_TRUE(keep_pending_tokens(auth(), theirs, store_).ok()); },
       theirs, "也无法暂存（暂存处已存有另一次刷新得到的登录）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_auth(dir_.path(), testing::chatgpt_auth(0));
    const std::string before = fakes::read_file(auth());
    ASSERT_TRUE(secrets::protect_named_bytes(pending_tokens_slot(auth()), "", store_).ok());
    // The write-back's temporary file cannot be made: a full disk.
    files::ScopedFaultHook full([&](files::FsOp op, const fs::path& path) {
      if (op != files::FsOp::create_temp || !files::is_temp_name_for(path.filename().native(), "auth.json")) return 0;
      c.meanwhile();
      return ENOSPC;
    });
    auto done = persist_refreshed_tokens(auth(), reply, login_of_fixture(), kRefreshedAt, store_);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().rfind(kLoginFileNotUpdatedText, 0), 0u) << done.error();
    EXPECT_NE(done.error().find(c.said), std::string::npos) << done.error();
    EXPECT_EQ(read_pending_tokens(auth(), store_), c.kept_after);
    EXPECT_EQ(fakes::read_file(auth()), before);
  }
}

// ---- what a killed write-back leaves beside the login file --------------------------------------

constexpr const char* kLeftover = ".auth.json.0123456789abcdef0123456789abcdef.tmp";

// A leftover as a write-back killed before its rename leaves it, or a writability probe killed while
// written (the same name): owner-only, a whole login.
void leave(const fs::path& path) {
  fakes::write_file(path, testing::chatgpt_auth(0, "at-left", "rt-left"));
  ::chmod(path.c_str(), 0600);
}

TEST_F(TokenRefresh, AnImportOrStatusReadRemovesTheLeftoversOfKilledWriteBacks) {
  const std::vector<std::string> others{".auth.json.0123456789abcdef0123456789abcde.tmp",
                                        ".auth.json.0123456789ABCDEF0123456789ABCDEF.tmp",
                                        "auth.json.0123456789abcdef0123456789abcdef.tmp",
                                        ".config.toml.0123456789abcdef0123456789abcdef.tmp", ".auth.json.tmp"};
  const std::string held = ".auth.json.fedcba9876543210fedcba9876543210.tmp";
  const std::string linked = ".auth.json.00000000000000000000000000000000.tmp";
  const std::pair<const char*, bool> cases[] = {{"nothing kept", false}, {"tokens kept", true}};
  for (const auto& [why, kept] : cases) {
    SCOPED_TRACE(why);
    testing::write_auth(dir_.path(), testing::chatgpt_auth(0));
    leave(dir_ / kLeftover);
    for (const auto& name : others) leave(dir_ / name);
    leave(dir_ / "elsewhere");
    fs::remove(dir_ / linked);
    fs::create_symlink("elsewhere", dir_ / linked);
    // A write still running holds its temporary file locked.
    leave(dir_ / held);
    const int writer = ::open((dir_ / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    if (kept) {
      const RefreshResponse reply{std::nullopt, std::string("at-2"), std::string("rt-2")};
      ASSERT_TRUE(keep_pending_tokens(auth(), {login_of_fixture(), reply, kRefreshedAt}, store_).ok());
    }

    ASSERT_TRUE(retry_pending_write_back(auth(), store_).ok());
    ::close(writer);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / kLeftover)));
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_TRUE(fs::exists(dir_ / held));
    EXPECT_TRUE(fs::is_symlink(dir_ / linked));
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere"));
    EXPECT_EQ(Json::parse(fakes::read_file(auth()))["tokens"]["refresh_token"], kept ? "rt-2" : "rt-1");
    fs::remove(dir_ / held);
  }

  // With nothing kept, the CLI's locks are not waited for: the leftover goes at a later call.
  leave(dir_ / kLeftover);
  const int cli = ::open((dir_ / "auth.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(cli, 0);
  ASSERT_EQ(::flock(cli, LOCK_EX), 0);
  ASSERT_TRUE(retry_pending_write_back(auth(), store_).ok());
  EXPECT_TRUE(fs::exists(dir_ / kLeftover)) << "removed while the CLI held its locks";
  ::close(cli);
  ASSERT_TRUE(retry_pending_write_back(auth(), store_).ok());
  EXPECT_FALSE(fs::exists(dir_ / kLeftover));

  // No lock file is made in a home without leftovers.
  fakes::TempDir clean;
  testing::write_auth(clean.path(), testing::chatgpt_auth(0));
  ASSERT_TRUE(retry_pending_write_back(clean / "auth.json", store_).ok());
  EXPECT_EQ(names_in(clean.path()), std::vector<std::string>{"auth.json"});
}

// The writability probe is named like a write-back's temporary file: a clean-up while it is written
// leaves it.
TEST_F(TokenRefresh, AWritabilityProbeInProgressIsNoLeftover) {
  std::optional<bool> probe_survived;
  files::ScopedFaultHook during([&](files::FsOp op, const fs::path& path) {
    if (op == files::FsOp::write && !probe_survived && files::is_temp_name_for(path.filename().native(), "auth.json")) {
      (void)remove_write_back_leftovers(auth());
      probe_survived = fs::exists(path);
    }
    return 0;
  });
  service_.on("POST", "/oauth/token", FakeReply::json(kRotated));
  auto r = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(probe_survived);
  EXPECT_TRUE(*probe_survived) << "the clean-up removed a probe being written";
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"auth.json", "auth.json.lock", "auth.lock"}));
}

// The wait for either lock ends: a holder of auth.lock that never lets go does not hold the
// write-back up for ever.
TEST(AuthFileLockWait, EndsAfterThePatienceForEitherLock) {
  for (const char* held : {"auth.lock", "auth.json.lock"}) {
    SCOPED_TRACE(held);
    fakes::TempDir dir;
    const int fd = ::open((dir / held).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto waiting = std::async(std::launch::async, [&] {
      auto lock = AuthFileLock::acquire(dir / "auth.json", std::chrono::milliseconds(200));
      return lock.ok() ? std::string() : lock.error();
    });
    const bool ended = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(fd);  // lets a wait without end go, so that the test itself ends
    EXPECT_TRUE(ended) << "still waiting for " << held;
    EXPECT_EQ(waiting.get(), "Codex 登录文件正被其他程序使用，请稍后再试");
  }
  // Free locks are taken at once.
  fakes::TempDir dir;
  EXPECT_TRUE(AuthFileLock::acquire(dir / "auth.json", std::chrono::milliseconds(0)).ok());
}

// Every name of one Codex home finds the tokens kept under another.
TEST(PendingTokensSlot, EveryNameOfTheFolderFindsTheSameItem) {
  fakes::TempDir dir;
  const fs::path home = dir / "codex";
  fs::create_directories(home / "sub");
  fs::create_directory_symlink(home, dir / "link");
  fs::create_directory(dir / "other");
  const PendingTokens tokens{{"rt-1", std::string("acct"), RefreshedLogin::Held{std::string("at-1"), std::nullopt}},
                             {std::nullopt, std::string("at-2"), std::string("rt-2")},
                             "2026-01-01T00:00:00Z"};
  fakes::FakeSecretBackend store;
  ASSERT_TRUE(keep_pending_tokens(home / "auth.json", tokens, store).ok());
  for (const fs::path& name : {dir / "link" / "auth.json", dir / "." / "codex" / "auth.json",
                               home / "sub" / ".." / "auth.json", dir / "link" / "." / "auth.json"}) {
    SCOPED_TRACE(name.string());
    EXPECT_EQ(pending_tokens_slot(name), pending_tokens_slot(home / "auth.json"));
    auto found = read_pending_tokens(name, store);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->reply.refresh_token, "rt-2");
    ASSERT_TRUE(found->login.held);
    EXPECT_EQ(found->login.held->access_token, "at-1");
    EXPECT_EQ(found->login.held->last_refresh, std::nullopt);
  }
  EXPECT_NE(pending_tokens_slot(dir / "other" / "auth.json"), pending_tokens_slot(home / "auth.json"));
  EXPECT_NE(pending_tokens_slot(home / "other.json"), pending_tokens_slot(home / "auth.json"));
  EXPECT_FALSE(read_pending_tokens(dir / "other" / "auth.json", store));
}

TEST_F(TokenRefresh, TheWriteBackStaysWithinTheReadCap) {
  Json base = Json::parse(testing::chatgpt_auth(0));
  auto with = [&](const std::string& key, const std::string& raw) {
    std::string text = core::to_compact(base);
    text.pop_back();
    return text + ",\"" + key + "\":" + raw + "}";
  };
  std::string wide = "[";
  for (int i = 0; i < 7'000; ++i) wide += std::string(i ? "," : "") + "{\"a\":1}";
  wide += "]";
  const std::pair<const char*, std::string> refused[] = {
      // 500 bytes of nesting, within the reader's bound, would be about 125 KB when indented.
      {"nested", with("x", std::string(250, '[') + std::string(250, ']'))},
      // 58 KB of small members would be about 200 KB.
      {"wide", with("x", wide)},
  };
  for (const auto& [why, file] : refused) {
    testing::write_auth(dir_.path(), file);
    ASSERT_LE(file.size(), kAuthFileCap) << why;
    ASSERT_TRUE(read_auth_state(auth()).ok()) << why;
    auto r = refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_);
    ASSERT_FALSE(r.ok()) << why;
    EXPECT_EQ(r.error().rfind("刷新后的 Codex 登录文件将超过 64 KiB 安全上限", 0), 0u) << why << ": " << r.error();
    EXPECT_EQ(fakes::read_file(auth()), file) << why;
  }
  EXPECT_EQ(posts(), 0u);

  // Nesting past the reader's bound is no login file at all; it stays as it is.
  const std::string deeper = with("x", std::string(7'000, '[') + std::string(7'000, ']'));
  testing::write_auth(dir_.path(), deeper);
  EXPECT_FALSE(read_auth_state(auth()).ok());
  EXPECT_FALSE(refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_).ok());
  EXPECT_EQ(fakes::read_file(auth()), deeper);
  EXPECT_EQ(posts(), 0u);

  // A file whose changed form fits is written, and reads back. A 0400 file becomes 0600.
  service_.on("POST", "/oauth/token", FakeReply::json(kRotated));
  testing::write_auth(dir_.path(), with("notes", "\"" + std::string(50'000, 'n') + "\""));
  ::chmod(auth().c_str(), 0400);
  ASSERT_TRUE(refresh_access_token(auth(), std::string("rt-1"), endpoint(), store_).ok());
  EXPECT_LE(fakes::read_file(auth()).size(), kAuthFileCap);
  auto state = read_auth_state(auth());
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->refresh_token, "rt-rotated");
  EXPECT_EQ(fakes::mode_of(auth()), 0600u);
}

TEST(RefreshTokenEndpoint, OverrideOrDefault) {
  ::unsetenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE");
  EXPECT_EQ(refresh_token_endpoint(), core::build::kRefreshTokenUrl);
  ::setenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE", " \t ", 1);
  EXPECT_EQ(refresh_token_endpoint(), core::build::kRefreshTokenUrl);
  ::setenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE", "  http://127.0.0.1:5/t/  ", 1);
  EXPECT_EQ(refresh_token_endpoint(), "http://127.0.0.1:5/t/");
  ::unsetenv("CODEX_REFRESH_TOKEN_URL_OVERRIDE");
}

}  // namespace
}  // namespace tessaly::account
