/*
 * Pins the JSON records a transaction keeps on disk from both sides: write_json is judged by the
 * exact bytes it leaves, read_json by hand-written text it must take or refuse. Records go out
 * through sample_manifest and come in through manifest_text, and round trips show that nothing is
 * lost between the two. Failures are matched by the start of their message, which tells a failed
 * read from a failed parse, and by the key at fault. The first test stands apart: it compares the
 * list of managed files that the records refer to.
 */
#include "transaction/transaction_records.hpp"

#include <gtest/gtest.h>

#include "transaction/managed_files.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::transaction {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// An undo that hands back the present text, whatever the snapshot holds. The list test needs it
// only as a function it can recognise again in the expected entry.
core::Result<std::optional<std::string>> keep_now(const std::vector<ManagedFile>&, const std::optional<std::string>&,
                                                  const std::optional<std::string>& now, const BeginText&) {
  return now;
}

// config.toml alone gets the undo; the other three are restored whole.
TEST(ManagedFiles, FourFilesInSnapshotOrder) {
  auto files = managed_configuration_files({.runtime = "/r", .codex_config = "/h/.codex/config.toml"}, keep_now);
  // Vector equality covers the order as well as the members. Entries given two members leave the
  // undo at its default, so passing keep_now to one of these three files would fail the
  // comparison.
  std::vector<ManagedFile> expected = {
      {"codex-config", "/h/.codex/config.toml", keep_now},
      {"runtime-state", "/r/config.json"},
      {"model-catalog", "/r/models.json"},
      {"router-secret", "/r/router-key.secret"},
  };
  EXPECT_EQ(files, expected);
}

// Holds the two shapes of a file entry: one that existed, with a backup and a digest, and one that
// was absent, with neither. completed_at and failure stay unset, so tests that need them add them.
TransactionManifest sample_manifest() {
  TransactionManifest m;
  m.transaction_id = "5d0c-1";
  m.operation = "configure";
  m.created_at = "2024-05-01T10:00:00Z";
  // The same instant as created_at in nanoseconds: 1714557600 seconds since 1970, then nine zeros.
  // As text it keeps all its digits, where a JSON number above 2^53 could be rounded by a reader
  // that uses doubles.
  m.created_order = "1714557600000000000";
  m.app_version = "0.9.16";
  m.status = TransactionStatus::writing;
  m.files = {
      {"codex-config", "/h/.codex/config.toml", true, "codex-config.bak", std::string(64, 'a'), std::nullopt,
       std::nullopt},
      {"router-secret", "/r/router-key.secret", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  return m;
}

TEST(RecordWrite, PrettyLayoutWithOptionalKeysLeftOut) {
  TempDir dir;
  fs::path path = dir / "manifest.json";
  ASSERT_TRUE(write_json(path, sample_manifest()).ok());
  // The literal starts right at the brace and ends with a newline, so both count. An unset
  // optional must leave no key at all, not a null. A missing file reads as nullopt, which fails
  // the comparison instead of crashing.
  EXPECT_EQ(read_bytes(path), R"({
  "schemaVersion": 2,
  "transactionId": "5d0c-1",
  "operation": "configure",
  "createdAt": "2024-05-01T10:00:00Z",
  "createdOrder": "1714557600000000000",
  "appVersion": "0.9.16",
  "status": "writing",
  "files": [
    {
      "id": "codex-config",
      "targetPath": "/h/.codex/config.toml",
      "existed": true,
      "backupFile": "codex-config.bak",
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    },
    {
      "id": "router-secret",
      "targetPath": "/r/router-key.secret",
      "existed": false
    }
  ]
}
)");
}

TEST(RecordWrite, CompletionAndFailureComeLastAsUtf8) {
  TempDir dir;
  fs::path path = dir / "manifest.json";
  auto m = sample_manifest();
  // An empty list is printed as [] on one line, which lets the whole tail of the record be matched
  // as one string below.
  m.files.clear();
  m.completed_at = "2024-05-01T10:00:05Z";
  m.failure = "检测到上次未完成的配置事务";
  ASSERT_TRUE(write_json(path, m).ok());
  std::string text = *read_bytes(path);
  EXPECT_NE(text.find("  \"files\": [],\n  \"completedAt\": \"2024-05-01T10:00:05Z\",\n"
                      "  \"failure\": \"检测到上次未完成的配置事务\"\n}\n"),
            std::string::npos)
      << text;

  auto back = read_json<TransactionManifest>(path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(RecordWrite, AtomicWriteFailurePassesThrough) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  // A regular file sits where the parent directory would have to be, so the directory cannot be
  // made, whatever rights the test runs with. The message must begin with the atomic write's own
  // words: a prefix added by write_json would fail here.
  auto result = write_json(dir / "file/active.json", ActiveTransaction{2, "t", "/m"});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("创建写入目录 ")) << result.error();
}

// Manifest text with one member replaced or added; the rest is a valid manifest.
std::string manifest_text(const std::string& schema = "2", const std::string& status = R"("writing")",
                          const std::string& extra = "") {
  // The arguments are pasted in as raw JSON: a status brings its own quotes, so null can be passed
  // too, and extra must open with a comma because it follows the files list. createdOrder is left
  // out on purpose of the read checks, which expect it to come back empty.
  return R"({"schemaVersion": )" + schema + R"(, "transactionId": "t1", "operation": "configure",
    "createdAt": "2024-05-01T10:00:00Z", "appVersion": "0.9.16", "status": )" +
         status + R"(, "files": [{"id": "codex-config", "targetPath": "/c", "existed": false}])" + extra + "}";
}

// The version must fit an unsigned byte: 255 parses while 256 and -1 are refused. Parsing does not
// insist on version 2, as 1 is taken as well.
TEST(RecordRead, ManifestCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // An empty part is found in any message, so those cases check only the common prefix.
    std::string error_part;
  } cases[] = {
      {"valid, createdOrder missing", manifest_text(), true, ""},
      {"trailing white space", manifest_text() + " \n\n ", true, ""},
      {"unknown key ignored", manifest_text("2", R"("writing")", R"(, "color": [1, {"x": null}])"), true, ""},
      {"null completedAt is absent", manifest_text("2", R"("writing")", R"(, "completedAt": null)"), true, ""},
      {"version 1 parses", manifest_text("1"), true, ""},
      {"version 255", manifest_text("255"), true, ""},
      {"version 256", manifest_text("256"), false, "schemaVersion"},
      {"version -1", manifest_text("-1"), false, "schemaVersion"},
      {"version as string", manifest_text(R"("2")"), false, "schemaVersion"},
      {"status capitalised", manifest_text("2", R"("Writing")"), false, "Writing"},
      {"status without underscore", manifest_text("2", R"("rolledback")"), false, "rolledback"},
      {"status null", manifest_text("2", "null"), false, "status"},
      {"repeated transactionId", manifest_text("2", R"("writing")", R"(, "transactionId": "t2")"), false,
       "transactionId"},
      {"second object after", manifest_text() + " {}", false, ""},
      {"missing appVersion",
       R"({"schemaVersion": 2, "transactionId": "t1", "operation": "configure", "createdAt": "x",
           "status": "writing", "files": []})",
       false, "appVersion"},
      {"entry existed as string",
       R"({"schemaVersion": 2, "transactionId": "t1", "operation": "c", "createdAt": "x", "appVersion": "v",
           "status": "writing", "files": [{"id": "a", "targetPath": "/a", "existed": "true"}]})",
       false, "existed"},
      {"not an object", "[1]", false, ""},
  };
  TempDir dir;
  fs::path path = dir / "manifest.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.text);
    auto result = read_json<TransactionManifest>(path);
    // Stops the test at the first wrong outcome, since the lines below use the record or the error
    // according to c.ok.
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error());
    if (c.ok) {
      // Holds for each accepted text in the table, as none gives these three members a value. An
      // accepted case that sets one needs its own expectation.
      EXPECT_EQ(result->created_order, "");
      EXPECT_FALSE(result->completed_at.has_value());
      EXPECT_FALSE(result->failure.has_value());
    } else {
      EXPECT_TRUE(result.error().starts_with("解析 " + path.string() + " 失败: ")) << result.error();
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
  }
}

// The digests of what a transaction wrote: absent in records of older versions, a list of strings
// otherwise, kept through a write and a read.
TEST(RecordRead, WrittenDigestsAreOptionalAndRoundTrip) {
  TempDir dir;
  fs::path path = dir / "manifest.json";
  // Left without its closing brace: each variant adds its key and the brace, then "]}" closes the
  // list and the manifest.
  const std::string entry = R"({"id": "a", "targetPath": "/a", "existed": false)";
  const std::string head = R"({"schemaVersion": 2, "transactionId": "t1", "operation": "c", "createdAt": "x",
      "appVersion": "v", "status": "writing", "files": [)";
  // A missing key and a null both read as nullopt, while an empty list stays a present, empty
  // list.
  const std::pair<std::string, std::optional<std::vector<std::string>>> readable[] = {
      {entry + "}", std::nullopt},
      {entry + R"(, "writtenSha256": null})", std::nullopt},
      {entry + R"(, "writtenSha256": []})", std::vector<std::string>{}},
      {entry + R"(, "writtenSha256": ["ab", "cd"]})", std::vector<std::string>{"ab", "cd"}},
  };
  for (const auto& [text, expected] : readable) {
    SCOPED_TRACE(text);
    write_bytes(path, head + text + "]}");
    auto result = read_json<TransactionManifest>(path);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->files.at(0).written_sha256, expected);
    // Writing the record back catches a writer that drops the empty list: it would return as
    // nullopt and differ.
    ASSERT_TRUE(write_json(path, *result).ok());
    EXPECT_EQ(read_json<TransactionManifest>(path).value(), *result);
  }
  // Refused both as a bare string and as a list with a number in it; the message must name the key
  // either way.
  for (const std::string bad : {R"(, "writtenSha256": "ab"})", R"(, "writtenSha256": [1]})"}) {
    SCOPED_TRACE(bad);
    write_bytes(path, head + entry + bad + "]}");
    auto result = read_json<TransactionManifest>(path);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("writtenSha256"), std::string::npos) << result.error();
  }
}

TEST(RecordRead, ActiveAndSummaryRoundTrip) {
  TempDir dir;
  ActiveTransaction active{2, "abc-1", "/r/snapshots/abc-1/manifest.json"};
  ASSERT_TRUE(write_json(dir / "a.json", active).ok());
  EXPECT_EQ(read_bytes(dir / "a.json"),
            "{\n  \"schemaVersion\": 2,\n  \"transactionId\": \"abc-1\",\n"
            "  \"manifestPath\": \"/r/snapshots/abc-1/manifest.json\"\n}\n");
  EXPECT_EQ(read_json<ActiveTransaction>(dir / "a.json").value(), active);

  TransactionSummary summary{2, "abc-1", "restore", TransactionStatus::rollback_failed, "/m", "t", "why"};
  ASSERT_TRUE(write_json(dir / "s.json", summary).ok());
  // Equality after the round trip covers all the members, but not how the status is spelled on
  // disk.
  EXPECT_EQ(read_json<TransactionSummary>(dir / "s.json").value(), summary);
}

TEST(RecordRead, MissingFileAndDirectory) {
  TempDir dir;
  fs::create_directories(dir / "adir");
  // Two failures before any parsing: one path does not exist, the other is a directory, which
  // Linux lets a program open for reading but not read. Both must give the read message, not the
  // parse one.
  for (const fs::path& p : {dir / "none.json", dir / "adir"}) {
    auto result = read_json<ActiveTransaction>(p);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("读取 " + p.string() + " 失败: ")) << result.error();
  }
}

}  // namespace
}  // namespace tessaly::transaction
