/*
 * Checks collect_account_status, which joins the login file, the stored snapshot and figures about
 * the files in the Codex home into one status. The tests build a home in a temporary folder
 * through Fixture and call collect(); walk_stats and read_recent_threads are also tested on their
 * own. File times are set by hand where the newest session time is checked. A walk stops at
 * 100,000 directory entries, and the large trees here are sized around that figure.
 */
#include "account/account_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "account/usage_client.hpp"
#include "account_fixtures.hpp"
#include "fakes/fake_secret_backend.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::account {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& p, long seconds) {
  // lutimes changes a link itself and not its target. The ASSERT ends this helper alone, so a
  // failure is recorded but the calling test goes on.
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0);
}

struct Fixture {
  fakes::TempDir dir;
  fakes::FakeSecretBackend store;
  fs::path home = dir / "codex";
  fs::path runtime = dir / "runtime";
  core::Result<CodexAccountStatusV1> collect() { return collect_account_status(home, runtime, store); }
};

// A missing home is a valid state and not an error. The whole JSON is compared, so the order of
// the keys and the explicit nulls are fixed as well.
TEST(AccountStatus, AMissingCodexHome) {
  Fixture f;
  auto s = f.collect();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(core::to_compact(s->to_json()),
            R"({"schemaVersion":1,"loginState":"not_logged_in","authMode":null,"authPath":")" +
                (f.home / "auth.json").string() +
                R"(","lastRefresh":null,"profile":null,"snapshot":null,"snapshotPath":")" +
                (f.runtime / "account-snapshot.json").string() +
                R"(","localData":{"sessionCount":0,"archivedSessionCount":0,"latestSessionAt":null,"recentThreads":[],)"
                R"("totalBytes":0,"sessionsBytes":0,"logsBytes":0,"codexHome":")" +
                f.home.string() + R"("},"message":"未检测到 Codex 登录。请先在终端运行 codex login，再回到此页导入"})");
}

// One Fixture passes through the states in turn, so the order matters: the snapshot saved midway
// is still there for the API-key part. It also shows which message wins: a snapshot's import time
// over the offer to import, and the API-key text over both.
TEST(AccountStatus, LoginStatesAndMessages) {
  Fixture f;
  // The expiry is in Unix seconds; 1767225600 comes back as 2026-01-01T00:00:00Z in the profile.
  testing::write_auth(f.home, testing::chatgpt_auth(1767225600));
  auto chat = f.collect();
  ASSERT_TRUE(chat.ok()) << chat.error();
  EXPECT_EQ(chat->login_state, "chatgpt");
  EXPECT_EQ(chat->auth_mode, "chatgpt");
  EXPECT_EQ(chat->last_refresh, "2025-05-01T10:00:00.123456Z");
  EXPECT_EQ(chat->profile->token_expires_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(chat->message, "已登录 ana@example.com，可导入到本地");

  testing::write_auth(f.home, R"({"auth_mode":"chatgpt","tokens":{"access_token":"a"}})");
  EXPECT_EQ(f.collect()->message, "已登录 Codex 账号，可导入到本地");

  AccountProfileV1 p;
  ASSERT_TRUE(persist_snapshot(f.runtime, build_snapshot(p, std::nullopt, "2026-02-03T04:05:06Z"), f.store).ok());
  EXPECT_EQ(f.collect()->message, "上次导入于 2026-02-03T04:05:06Z");

  testing::write_auth(f.home, testing::api_key_auth());
  auto key = f.collect();
  EXPECT_EQ(key->login_state, "api_key");
  EXPECT_EQ(key->auth_mode, "apikey");
  EXPECT_FALSE(key->profile);
  EXPECT_FALSE(key->last_refresh);
  ASSERT_TRUE(key->snapshot) << "the snapshot shows in every login state";
  EXPECT_EQ(key->message, "当前是 API Key 登录方式，没有可导入的 Codex 账号信息");

  // A missing file means not logged in, but a folder under that name is an error.
  fs::remove(f.home / "auth.json");
  fs::create_directories(f.home / "auth.json");
  auto folder = f.collect();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Codex 登录路径不是文件，请检查 ~/.codex/auth.json");
}

TEST(AccountStatus, LocalData) {
  Fixture f;
  fakes::write_file(f.home / "sessions" / "a.jsonl", "12345");
  fakes::write_file(f.home / "sessions" / "b.JSONL", "1");
  fakes::write_file(f.home / "sessions" / "c.json", "12");
  // A name that is nothing but the suffix is no session, yet its 3 bytes count. Its time is left
  // at now, so it would show up as the latest session if it were taken for one.
  fakes::write_file(f.home / "sessions" / ".jsonl", "123");
  fakes::write_file(f.home / "sessions" / "2025" / "01" / "02" / "deep.jsonl", "1234");
  fakes::write_file(f.home / "archived_sessions" / "old.jsonl", "12");
  fakes::write_file(f.home / "elsewhere" / "many" / "x.jsonl", "1");
  // Links are not followed: x.jsonl adds its 1 byte once, under elsewhere, and counts as no
  // session.
  fs::create_directory_symlink(f.home / "elsewhere", f.home / "sessions" / "linked");
  fakes::write_file(f.home / "logs_1.sqlite", std::string(100, 'x'));
  fakes::write_file(f.home / "state.sqlite-wal", std::string(50, 'x'));
  // The total includes these 7 bytes, but logs_bytes leaves them out: 100 + 50 = 150 from the two
  // files directly in the home.
  fakes::write_file(f.home / "cache" / "cache.sqlite", std::string(7, 'x'));
  set_mtime(f.home / "sessions" / "a.jsonl", 1000);
  set_mtime(f.home / "sessions" / "b.JSONL", 3000);
  set_mtime(f.home / "sessions" / "2025" / "01" / "02" / "deep.jsonl", 2000);
  set_mtime(f.home / "archived_sessions" / "old.jsonl", 4000);
  // Newer than the sessions but not a .jsonl file, so the latest time stays at 4000 s, 01:06:40,
  // from the archived session.
  set_mtime(f.home / "sessions" / "c.json", 9000);

  auto s = f.collect();
  ASSERT_TRUE(s.ok()) << s.error();
  const LocalDataV1& d = s->local_data;
  EXPECT_EQ(d.session_count, 3u);
  EXPECT_EQ(d.archived_session_count, 1u);
  EXPECT_EQ(d.sessions_bytes, 5u + 1 + 2 + 3 + 4 + 2);
  EXPECT_EQ(d.logs_bytes, 150u);
  EXPECT_EQ(d.total_bytes, 5u + 1 + 2 + 3 + 4 + 2 + 1 + 100 + 50 + 7);
  EXPECT_EQ(d.latest_session_at, "1970-01-01T01:06:40Z");
  EXPECT_EQ(d.codex_home, f.home.string());
}

TEST(AccountStatus, ASessionBefore1970CountsAsTheEpoch) {
  Fixture f;
  fakes::write_file(f.home / "sessions" / "a.jsonl", "x");
  // A time before the epoch is raised to 0, so the result is not a date in 1969.
  set_mtime(f.home / "sessions" / "a.jsonl", -5000);
  EXPECT_EQ(f.collect()->local_data.latest_session_at, "1970-01-01T00:00:00Z");
}

TEST(WalkStats, StopsAtItsLimit) {
  fakes::TempDir dir;
  // 100,001 entries in all: the walk stops at the 100,000th, which is not examined.
  fs::create_directories(dir / "root" / "sub");
  for (int i = 0; i < 100'000; ++i) {
    int fd = ::open((dir / "root" / "sub" / ("f" + std::to_string(i) + ".jsonl")).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  WalkStats stats;
  walk_stats(dir / "root", stats, true);
  EXPECT_EQ(stats.entries, 100'000u);
  EXPECT_EQ(stats.session_files, 99'998u) << "the folder is one entry, the 100,000th entry is not examined";
  // A folder that does not exist is no error: the walk counts nothing and finds no newest time.
  WalkStats missing;
  walk_stats(dir / "none", missing, true);
  EXPECT_EQ(missing.entries, 0u);
  EXPECT_FALSE(missing.newest);
}

// `count` empty files in `dir`, named <prefix><i><suffix>.
void fill(const fs::path& dir, int count, const std::string& prefix, const std::string& suffix) {
  // open creates files but not their folders, so this comes first. The files stay empty and add to
  // the counts but not to the bytes.
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    int fd = ::open((dir / (prefix + std::to_string(i) + suffix)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// The account status walks the Codex home once; its figures are those of the three walks of the
// home and its two session folders, each with its own limit, also where a limit cuts a walk short.
TEST(AccountStatus, OneWalkGivesTheFiguresOfThreeWalks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& home)> arrange;
    // Written out by hand, so that the test also fails if collect() and walk_stats agree on a
    // wrong number.
    std::uint64_t sessions, archived;  // session files in each folder
  };
  const Case cases[] = {
      {"a small tree",
       [](const fs::path&, const fs::path& home) {
         fakes::write_file(home / "sessions/2025/01/a.jsonl", "12345");
         fakes::write_file(home / "sessions/b.JSONL", "1");
         fakes::write_file(home / "archived_sessions/2024/old.jsonl", "12");
         fakes::write_file(home / "log/x.log", "1234");
         fakes::write_file(home / "elsewhere/sessions/not-a-session-folder.jsonl", "1");
         fs::create_directory_symlink(home / "log", home / "sessions/linked");
         set_mtime(home / "archived_sessions/2024/old.jsonl", 4000);
       },
       2, 1},
      // The home's own entries come first: its walk stops in the second of the three day folders.
      {"the home's walk stops inside sessions, whose own walk goes on",
       [](const fs::path&, const fs::path& home) {
         // Together with the 60,003 session files these exceed the limit of 100,000 for the home's
         // walk. The sessions folder alone has 60,007 entries (the files, three day folders and
         // 2026) and is walked to its end.
         fill(home, 60'000, "f-", ".txt");
         fakes::write_file(home / "log/big.log", std::string(300, 'x'));
         for (const char* day : {"01", "02", "03"}) {
           fill(home / "sessions/2026" / day, 20'000, "rollout-", ".jsonl");
           // The files from fill are empty, so these 5 bytes in each day folder show whether a
           // walk reached them; the walk of sessions itself finds 15.
           fakes::write_file(home / "sessions/2026" / day / "last.jsonl", "12345");
         }
         fakes::write_file(home / "archived_sessions/2025/old.jsonl", "12");
       },
       60'003, 1},
      // Walked by themselves, as the home's walk never follows a link.
      {"session folders that are links",
       [](const fs::path& root, const fs::path& home) {
         fakes::write_file(root / "kept/2026/a.jsonl", "123");
         fakes::write_file(root / "old/b.jsonl", "1");
         fs::create_directories(home);
         fs::create_directory_symlink(root / "kept", home / "sessions");
         fs::create_directory_symlink(root / "old", home / "archived_sessions");
         fakes::write_file(home / "config.toml", "model = \"m\"\n");
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f.dir.path(), f.home);
    // The reference figures come from three separate walks. The archived bytes are added to those
    // of the sessions, and the home's walk serves for the total alone.
    WalkStats sessions, archived, home;
    walk_stats(f.home / "sessions", sessions, true);
    walk_stats(f.home / "archived_sessions", archived, true);
    walk_stats(f.home, home, false);

    auto s = f.collect();
    ASSERT_TRUE(s.ok()) << s.error();
    const LocalDataV1& d = s->local_data;
    EXPECT_EQ(d.session_count, sessions.session_files);
    EXPECT_EQ(d.archived_session_count, archived.session_files);
    EXPECT_EQ(d.sessions_bytes, sessions.bytes + archived.bytes);
    EXPECT_EQ(d.total_bytes, home.bytes);
    std::optional<std::int64_t> newest = sessions.newest;
    // Takes the later of the two times; a folder without sessions has none and must not displace
    // the other's.
    if (archived.newest && (!newest || *newest < *archived.newest)) newest = archived.newest;
    EXPECT_EQ(d.latest_session_at, newest ? rfc3339_from_unix(*newest) : std::nullopt);
    EXPECT_EQ(d.session_count, c.sessions);
    EXPECT_EQ(d.archived_session_count, c.archived);
  }
}

TEST(RecentThreads, ParsesSortsAndKeepsThree) {
  fakes::TempDir dir;
  // b and d have the same time and keep their file order; a comes third. c and e have no usable
  // time, rank last and fall off the list of three. A blank id drops its line whatever its date,
  // as do a bare string, an empty line and broken JSON. Spaces around id and name are trimmed.
  fakes::write_file(dir / "session_index.jsonl",
                    "{\"id\":\" a \",\"thread_name\":\" T \",\"updated_at\":\"2025-01-02T00:00:00Z\"}\n"
                    "{\"id\":\"b\",\"updated_at\":\"2025-01-03T00:00:00Z\"}\r\n"
                    "{\"id\":\"c\"}\n"
                    "{\"id\":\"   \",\"updated_at\":\"2030-01-01T00:00:00Z\"}\n"
                    "\"just text\"\n"
                    "\n"
                    "{\"id\":\"e\",\"updated_at\":5}\n"
                    "{broken\n"
                    "{\"id\":\"d\",\"updated_at\":\"2025-01-03T00:00:00Z\"}");
  auto threads = read_recent_threads(dir.path());
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0].id, "b");
  EXPECT_EQ(threads[0].name, "");
  EXPECT_EQ(threads[1].id, "d");
  EXPECT_EQ(threads[2].id, "a");
  EXPECT_EQ(threads[2].name, "T");

  // The time need not be a date: "x" is kept as text and sorts before n, whose number is taken as
  // no time at all.
  fakes::write_file(dir / "session_index.jsonl",
                    "{\"id\":\"n\",\"updated_at\":1}\n{\"id\":\"m\",\"updated_at\":\"x\"}\n");
  auto numeric = read_recent_threads(dir.path());
  ASSERT_EQ(numeric.size(), 2u);
  EXPECT_EQ(numeric[0].id, "m");
  EXPECT_FALSE(numeric[1].updated_at);

  // Only the first MiB is read: a line cut by the limit is skipped.
  std::string big = "{\"id\":\"first\"}\n" + std::string(1'048'576 - 16 - 10, ' ') + "\n{\"id\":\"cut-off-line\"}\n";
  // With their newlines the first line takes 15 bytes and the blank one 1,048,551, so the limit
  // falls 10 bytes into the last line, after {"id":"cut.
  fakes::write_file(dir / "session_index.jsonl", big);
  auto capped = read_recent_threads(dir.path());
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].id, "first");
  EXPECT_TRUE(read_recent_threads(dir / "none").empty());
}

}  // namespace
}  // namespace tessaly::account
