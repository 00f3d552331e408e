/*
 * Checks how a Codex login file is turned into a login state or an error text for the user. Most
 * tests write an auth.json into a temporary directory, read it with read_auth_state and compare
 * the kind, the tokens and the profile, or the exact refusal. A missing file is a normal state,
 * whereas a damaged, oversized or misplaced one is an error. The cases also fix which rule wins
 * when several apply, such as tokens over an API key.
 */
#include "account/login_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "account_fixtures.hpp"
#include "fakes/temp_dir.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;
using testing::jwt;

// The first three texts follow the stages of reading an ID token: splitting it into parts,
// decoding the payload, then reading the claims. The stage that fails first decides the text.
constexpr const char* kNotJwt = "Codex 登录文件中的 id_token 不是有效 JWT，请运行 codex login 重新登录";
constexpr const char* kBadEncoding = "Codex 登录文件中的 id_token 编码损坏，请运行 codex login 重新登录";
constexpr const char* kBadClaims = "Codex 登录文件中的 id_token 内容损坏，请运行 codex login 重新登录";
constexpr const char* kNoAccess = "Codex 登录文件缺少 access_token，请运行 codex login 重新登录";

TEST(ReadAuthState, MissingFilesAreNotLoggedIn) {
  fakes::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_symlink(dir / "home" / "gone.json", dir / "linked.json");
  // The last path is a link whose target does not exist. It counts as a missing file, just like an
  // absent file or an absent parent directory.
  for (fs::path p : {dir / "home" / "auth.json", dir / "no-home" / "auth.json", dir / "linked.json"}) {
    auto r = read_auth_state(p);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, AuthState::Kind::NotLoggedIn) << p;
  }
}

TEST(ReadAuthState, TheCodexCliForms) {
  fakes::TempDir dir;
  testing::write_auth(dir.path(), testing::chatgpt_auth(0));
  auto chat = read_auth_state(dir / "auth.json");
  ASSERT_TRUE(chat.ok()) << chat.error();
  EXPECT_EQ(chat->kind, AuthState::Kind::ChatGpt);
  EXPECT_EQ(chat->access_token, "at-1");
  EXPECT_EQ(chat->refresh_token, "rt-1");
  EXPECT_EQ(chat->auth_mode, "chatgpt");
  // The time is kept as the file's own text, including its microseconds.
  EXPECT_EQ(chat->last_refresh, "2025-05-01T10:00:00.123456Z");
  EXPECT_EQ(chat->account_id, "acct-file");
  // An exp of 0 is a real time, the start of 1970, and must not be mistaken for a missing expiry.
  EXPECT_EQ(core::to_compact(chat->profile.to_json()),
            R"({"email":"ana@example.com","name":"Ana Lima","planType":"plus","accountId":"acct-file",)"
            R"("tokenExpiresAt":"1970-01-01T00:00:00Z"})");

  testing::write_auth(dir.path(), testing::api_key_auth());
  auto key = read_auth_state(dir / "auth.json");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->kind, AuthState::Kind::ApiKey);
  EXPECT_EQ(key->auth_mode, "apikey");
  // The access token is a plain string that stays empty for an API key login, so callers have to
  // look at the kind first.
  EXPECT_EQ(key->access_token, "");
}

struct KindCase {
  const char* why;
  std::string file;
  AuthState::Kind kind;
};

TEST(ReadAuthState, DecidesTheKindOfLogin) {
  using K = AuthState::Kind;
  // A usable access token makes the login ChatGpt whatever auth_mode says. A refresh token alone
  // does not, so the API key decides in that row. Values made only of blanks count as absent, and
  // unknown keys are ignored at both levels.
  const KindCase cases[] = {
      {"key only", R"({"OPENAI_API_KEY":"sk-1"})", K::ApiKey},
      {"blank key", R"({"OPENAI_API_KEY":" \t"})", K::NotLoggedIn},
      {"empty object", R"({})", K::NotLoggedIn},
      {"all null", R"({"OPENAI_API_KEY":null,"auth_mode":null,"tokens":null,"last_refresh":null})", K::NotLoggedIn},
      {"tokens win over auth_mode", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk","tokens":{"access_token":"a"}})",
       K::ChatGpt},
      {"empty tokens and a key", R"({"OPENAI_API_KEY":"sk","tokens":{}})", K::ApiKey},
      {"only a refresh token", R"({"OPENAI_API_KEY":"sk","tokens":{"refresh_token":"r"}})", K::ApiKey},
      {"blank tokens", R"({"tokens":{"access_token":"  ","id_token":""}})", K::NotLoggedIn},
      {"unknown keys", R"({"extra":[1,{"a":2}],"tokens":{"access_token":"a","x":1}})", K::ChatGpt},
  };
  fakes::TempDir dir;
  for (const auto& c : cases) {
    testing::write_auth(dir.path(), c.file);
    auto r = read_auth_state(dir / "auth.json");
    ASSERT_TRUE(r.ok()) << c.why << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.why;
  }
}

TEST(ReadAuthState, ChatGptDetails) {
  fakes::TempDir dir;
  // No ID token: the profile holds only the account id.
  testing::write_auth(dir.path(), R"({"tokens":{"access_token":"  at  ","account_id":"","refresh_token":" \n"}})");
  auto bare = read_auth_state(dir / "auth.json");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->access_token, "at");
  // A blank refresh token becomes no value at all, so a caller can tell that there is nothing to
  // refresh with.
  EXPECT_EQ(bare->refresh_token, std::nullopt);
  EXPECT_EQ(bare->account_id, "") << "an empty account_id stays empty, no fallback";
  EXPECT_EQ(core::to_compact(bare->profile.to_json()),
            R"({"email":null,"name":null,"planType":null,"accountId":"","tokenExpiresAt":null})");

  // No account_id: the claims' chatgpt_account_id; an exp beyond 9999 gives no expiry.
  testing::write_auth(dir.path(),
                      R"({"tokens":{"access_token":"a","id_token":")" + jwt(testing::claims(253402300800)) + R"("}})");
  // 253402300800 is one second past 9999-12-31T23:59:59Z, the last time a four-digit year can
  // express. The login is still accepted, only without an expiry.
  auto claimed = read_auth_state(dir / "auth.json");
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_EQ(claimed->account_id, "acct-claims");
  EXPECT_EQ(claimed->profile.account_id, "acct-claims");
  EXPECT_EQ(claimed->profile.token_expires_at, std::nullopt);
}

TEST(ReadAuthState, IdTokenAndAccessTokenFaults) {
  struct Case {
    const char* why;
    std::string tokens;
    const char* text;
  };
  // A blank ID token next to an access token is refused as a bad JWT rather than treated as
  // absent. The huge exp is 2^63, one more than a signed 64-bit integer holds, and unlike a date
  // that is merely too late it makes the claims invalid. The last row has two faults and shows
  // that the ID token is judged before the missing access token.
  const Case cases[] = {
      {"valid id token, no access token", R"({"id_token":")" + jwt(testing::claims(1)) + R"("})", kNoAccess},
      {"blank id token", R"({"id_token":"   ","access_token":"a"})", kNotJwt},
      {"two parts", R"({"id_token":"a.b","access_token":"a"})", kNotJwt},
      {"padded payload", R"({"id_token":"a.eyJhIjoxfQ==.c","access_token":"a"})", kBadEncoding},
      {"standard alphabet", R"({"id_token":"a.+/8.c","access_token":"a"})", kBadEncoding},
      {"not JSON", R"({"id_token":"a.bm90IGpzb24.c","access_token":"a"})", kBadClaims},
      {"fractional exp", R"({"id_token":")" + jwt(R"({"exp":1.5})") + R"(","access_token":"a"})", kBadClaims},
      {"text exp", R"({"id_token":")" + jwt(R"({"exp":"1"})") + R"(","access_token":"a"})", kBadClaims},
      {"huge exp", R"({"id_token":")" + jwt(R"({"exp":9223372036854775808})") + R"(","access_token":"a"})", kBadClaims},
      {"undecodable id token before the missing access token", R"({"id_token":"x.y"})", kNotJwt},
  };
  fakes::TempDir dir;
  for (const auto& c : cases) {
    testing::write_auth(dir.path(), R"({"tokens":)" + c.tokens + "}");
    auto r = read_auth_state(dir / "auth.json");
    ASSERT_FALSE(r.ok()) << c.why;
    EXPECT_EQ(r.error(), c.text) << c.why;
  }
  // Extra parts are ignored, and empty header and signature accepted.
  testing::write_auth(dir.path(), R"({"tokens":{"id_token":".eyJhIjoxfQ..x.y","access_token":"a"}})");
  // The payload is the one from the padded row without its "==", so the padding alone was the
  // fault there. Splitting at the dots gives five parts, of which the first and third are empty.
  EXPECT_TRUE(read_auth_state(dir / "auth.json").ok());
}

TEST(ReadAuthState, RefusesDamagedFiles) {
  const char* kDamaged = "Codex 登录文件内容损坏，无法解析（";
  // Many JSON readers silently keep the last of two equal keys, which would turn the first
  // duplicate row into a login without tokens. Wrong types are refused too, although null is
  // accepted for the same members, and so is text after a complete object.
  const std::string files[] = {"",
                               "\"text\"",
                               "42",
                               R"({"tokens":{"access_token":"a"},"tokens":null})",
                               R"({"tokens":{"access_token":"a","access_token":"b"}})",
                               R"({"auth_mode":1})",
                               R"({"tokens":[]})",
                               R"({"tokens":{"refresh_token":7}})",
                               "{} x"};
  fakes::TempDir dir;
  for (const auto& f : files) {
    testing::write_auth(dir.path(), f);
    auto r = read_auth_state(dir / "auth.json");
    ASSERT_FALSE(r.ok()) << f;
    // rfind with position 0 tests for a prefix. The parser's own description varies and stands
    // between this prefix and the ending checked next.
    EXPECT_EQ(r.error().rfind(kDamaged, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("）。可备份后运行 codex login 重新登录"), std::string::npos) << r.error();
  }
}

TEST(ReadAuthState, FaultTextsCarryNoneOfTheFile) {
  // A file cut off in the middle of a token, a token with a raw control character, a key given
  // twice whose name is a secret, a number too large: the reader's description names the place
  // and the kind of the fault, never the bytes it read.
  const std::string secret = "at-SECRET-0123456789";
  // The error must not contain hidden but must contain named.
  struct Case {
    std::string file, hidden, named;
  };
  const Case cases[] = {
      {R"({"tokens":{"access_token":")" + secret, secret, "parse error at line"},
      {R"({"tokens":{"access_token":")" + secret + "\n\"}}", secret, "parse error at line"},
      {R"({"tokens":{"access_token":")" + secret + R"(" x})", secret, "parse error at line"},
      {"{\"" + secret + "\":1,\"" + secret + "\":2}", secret, "duplicate key"},
      {R"({"n":9876543e999999})", "9876543", "number overflow"},
  };
  fakes::TempDir dir;
  for (const auto& c : cases) {
    testing::write_auth(dir.path(), c.file);
    auto r = read_auth_state(dir / "auth.json");
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().find(c.hidden), std::string::npos) << r.error();
    // Without this check, an error that gave no reason at all would pass the one above.
    EXPECT_NE(r.error().find(c.named), std::string::npos) << r.error();
  }
}

TEST(ReadAuthState, SizeLimitAndFileKind) {
  fakes::TempDir dir;
  std::string base = R"({"OPENAI_API_KEY":"sk"})";
  // Spaces after the object are valid JSON, so they change the size and nothing else. The object
  // takes 23 bytes and the padding fills the file exactly to the cap, which is still allowed; the
  // next write adds a single byte and is refused.
  testing::write_auth(dir.path(), base + std::string(kAuthFileCap - base.size(), ' '));
  auto exact = read_auth_state(dir / "auth.json");
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->kind, AuthState::Kind::ApiKey);
  testing::write_auth(dir.path(), base + std::string(kAuthFileCap - base.size() + 1, ' '));
  auto over = read_auth_state(dir / "auth.json");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Codex 登录文件超过 64 KiB 安全上限，已拒绝解析");

  // A directory bearing the expected file name must give its own error, not count as a missing
  // login.
  fs::create_directories(dir / "d" / "auth.json");
  auto folder = read_auth_state(dir / "d" / "auth.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Codex 登录路径不是文件，请检查 ~/.codex/auth.json");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. The
  // kind of file therefore has to be settled without such a wait, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  auto pipe = read_auth_state(dir / "pipe.json");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error(), "Codex 登录路径不是文件，请检查 ~/.codex/auth.json");
}

TEST(ReadAuthState, LinksMustStayInTheCodexHome) {
  fakes::TempDir dir;
  fs::path home = dir / "codex";
  // The outside file holds a valid login, so only its location can cause the refusal.
  fakes::write_file(dir / "outside.json", testing::api_key_auth());
  fakes::write_file(home / "profiles" / "main.json", testing::api_key_auth());
  fs::create_symlink(dir / "outside.json", home / "auth.json");
  auto outside = read_auth_state(home / "auth.json");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "Codex 登录文件指向 Codex 目录之外，已拒绝读取");

  // Removing a symbolic link leaves its target in place, so each step can point auth.json
  // somewhere else.
  fs::remove(home / "auth.json");
  // A relative target is resolved from the link's own directory, so this one leads to the file in
  // home/profiles.
  fs::create_symlink("profiles/main.json", home / "auth.json");
  auto inside = read_auth_state(home / "auth.json");
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(inside->kind, AuthState::Kind::ApiKey);

  // A linked Codex home resolves on both sides.
  fs::create_directory_symlink(home, dir / "linked-home");
  // The target's real path lies under the real home, not under the linked name. Resolving only the
  // target would make this valid login look as if it were outside.
  EXPECT_TRUE(read_auth_state(dir / "linked-home" / "auth.json").ok());
  // "/codex-evil" does not lie in "/codex" although its text begins with it.
  fakes::write_file(dir / "codex-evil" / "a.json", testing::api_key_auth());
  fs::remove(home / "auth.json");
  fs::create_symlink(dir / "codex-evil" / "a.json", home / "auth.json");
  // The containment check is called directly here, so the failure cannot come from reading or
  // parsing the file.
  EXPECT_FALSE(ensure_within_codex_home(home / "auth.json").ok());
}

}  // namespace
}  // namespace tessaly::account
