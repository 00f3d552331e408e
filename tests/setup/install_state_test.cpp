/*
 * Pins down how the install state is stored in config.json: the exact bytes written, the rules for
 * reading them and what survives a failure. Two sample records, one full and one with its optional
 * parts removed, feed the write tests and the round trip through write_state and read_state. The
 * parse tests build their JSON text by hand, so they can hold input that write_state would not
 * produce. Failures are provoked with a blocking file or a fault hook on file operations, and the
 * test then looks at what is left on disk.
 */
#include "setup/install_state.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "transaction/read_guard.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::setup {
namespace {

using transaction::testing::read_bytes;
using transaction::testing::TempDir;
using transaction::testing::write_bytes;

// Fills each field that the golden text below prints, so a change here must be matched there. The
// file shape is left unset and is covered by the round trip. The modalities are given with o3
// first on purpose, since the file lists them sorted.
InstallState full_state() {
  InstallState s;
  s.version = "0.9.16";
  s.provider_id = "tessaly_router";
  s.provider_display_name = "Tessaly Router";
  s.model = "gpt-5-codex";
  s.gateway_base_url = "https://api.example.com/v1";
  s.token_mode = "static";
  s.wire_api = "responses";
  s.available_models = {"gpt-5-codex", "o3"};
  s.model_input_modalities = {{"o3", {"text"}}, {"gpt-5-codex", {"text", "image"}}};
  s.key_path = "/r/router-key.secret";
  s.secret_storage = "plain";
  s.key_sha256 = "5b1f6c0d";
  s.model_catalog_path = "/r/models.json";
  s.responses_verified_at = "2025-01-02T03:04:05Z";
  s.responses_protocol = "sse";
  s.transaction_id = "op-1";
  s.installed_at = "1735787045";
  s.codex_user_lines =
      CodexUserLines{{"model", "model = \"gpt-5\" # mine"}, {"model_provider", "model_provider = 'azure'"}};
  return s;
}

// Starts from the full record and strips it, so the required texts stay the same in both golden
// files.
InstallState minimal_state() {
  InstallState s = full_state();
  s.token_mode = "none";
  s.available_models.clear();
  s.model_input_modalities.clear();
  s.key_path.reset();
  s.secret_storage.reset();
  s.key_sha256.reset();
  s.model_catalog_path.reset();
  s.responses_verified_at.reset();
  s.responses_protocol.reset();
  s.transaction_id.reset();
  s.codex_user_lines.reset();
  return s;
}

// The order of the keys is part of the format. Lists keep the order they were given, while the
// modality map comes out sorted by id, so gpt-5-codex precedes o3.
TEST(InstallStateFile, FullRecordHasTheKeysInTableOrder) {
  TempDir dir;
  ASSERT_TRUE(write_state(dir.path(), full_state()).ok());
  EXPECT_EQ(read_bytes(dir / "config.json"), R"({
  "version": "0.9.16",
  "providerId": "tessaly_router",
  "providerDisplayName": "Tessaly Router",
  "model": "gpt-5-codex",
  "gatewayBaseUrl": "https://api.example.com/v1",
  "tokenMode": "static",
  "wireApi": "responses",
  "availableModels": [
    "gpt-5-codex",
    "o3"
  ],
  "modelInputModalities": {
    "gpt-5-codex": [
      "text",
      "image"
    ],
    "o3": [
      "text"
    ]
  },
  "keyPath": "/r/router-key.secret",
  "secretStorage": "plain",
  "keySha256": "5b1f6c0d",
  "modelCatalogPath": "/r/models.json",
  "responsesVerifiedAt": "2025-01-02T03:04:05Z",
  "responsesProtocol": "sse",
  "transactionId": "op-1",
  "installedAt": "1735787045",
  "codexUserLines": {
    "model": "model = \"gpt-5\" # mine",
    "model_provider": "model_provider = 'azure'"
  }
}
)");
}

// The two empty containers are treated differently: the model list is written as [] while the
// modality map is left out, like the absent optional fields.
TEST(InstallStateFile, MinimalRecordKeepsAnEmptyModelListAndLeavesTheRestOut) {
  TempDir dir;
  ASSERT_TRUE(write_state(dir.path(), minimal_state()).ok());
  EXPECT_EQ(read_bytes(dir / "config.json"), R"({
  "version": "0.9.16",
  "providerId": "tessaly_router",
  "providerDisplayName": "Tessaly Router",
  "model": "gpt-5-codex",
  "gatewayBaseUrl": "https://api.example.com/v1",
  "tokenMode": "none",
  "wireApi": "responses",
  "availableModels": [],
  "installedAt": "1735787045"
}
)");
}

TEST(InstallStateFile, RecordsReadBackAsWritten) {
  InstallState with_empty_list = full_state();
  // An id with an empty list says something other than an id that is not listed, so the entry must
  // not be dropped on the way.
  with_empty_list.model_input_modalities = {{"o3", {}}};
  InstallState without_storage = full_state();
  without_storage.secret_storage.reset();
  InstallState unicode = full_state();
  // Text outside ASCII, quotes and a backslash show that escaping on write and unescaping on read
  // cancel out.
  unicode.model = "模型 \"q\"\\";
  // The user had none of the keys: an empty record, not none.
  InstallState no_user_lines = full_state();
  no_user_lines.codex_user_lines = CodexUserLines{};
  InstallState with_shape = full_state();
  // The line breaks, carriage returns and no-break space must come back unchanged, so neither side
  // may trim or normalise them.
  with_shape.codex_user_lines->shape = CodexFileShape{"\n\u00a0", " \r\n\r\n", true};
  for (const InstallState& state :
       {full_state(), minimal_state(), with_empty_list, without_storage, unicode, no_user_lines, with_shape}) {
    // A new directory for each record keeps one record's file from being read for the next.
    TempDir dir;
    ASSERT_TRUE(write_state(dir.path(), state).ok());
    auto back = read_state(dir.path());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, state);
  }
}

TEST(InstallStateFile, WriteCreatesTheRuntimeDirectory) {
  TempDir dir;
  auto runtime = dir / "a/b/runtime";
  ASSERT_TRUE(write_state(runtime, minimal_state()).ok());
  EXPECT_TRUE(read_state(runtime).ok());
}

TEST(InstallStateFile, FailedWritesLeaveThePreviousFile) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the runtime directory
  // has to fail.
  write_bytes(dir / "blocker", "x");
  auto blocked = write_state(dir / "blocker/runtime", minimal_state());
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("创建数据目录失败: ")) << blocked.error();

  ASSERT_TRUE(write_state(dir.path(), full_state()).ok());
  auto before = read_bytes(dir / "config.json");
  // The hook is set only after the first write, which must succeed. It fails just the rename, the
  // step that would put the new content in place, so the old bytes must still be there.
  files::ScopedFaultHook hook(
      [](files::FsOp op, const std::filesystem::path&) { return op == files::FsOp::rename ? EIO : 0; });
  auto failed = write_state(dir.path(), minimal_state());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("写入助手状态失败: ")) << failed.error();
  EXPECT_EQ(read_bytes(dir / "config.json"), before);
}

TEST(InstallStateFile, ReadPassesTheFileSystemErrorOn) {
  TempDir dir;
  auto missing = read_state(dir.path());
  ASSERT_FALSE(missing.ok());
  // The bare system text is expected, with no prefix of its own, so that a caller can put its own
  // words in front.
  EXPECT_EQ(missing.error(), files::os_error_text(ENOENT));

  // The byte 0xff cannot occur in UTF-8, so the file is refused because of its encoding although
  // its JSON structure is complete.
  write_bytes(dir / "config.json", "{\"version\": \"\xff\"}");
  auto not_utf8 = read_state(dir.path());
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_NE(not_utf8.error().find("UTF-8"), std::string::npos) << not_utf8.error();
}

// Extra fields bring their own leading comma, while the comma before the last field is added here.
// An empty second argument drops both, so record("", "") ends after wireApi and is still valid
// JSON.
std::string record(const std::string& extra_fields, const std::string& installed = R"("installedAt": "1")") {
  return R"({"version": "0.9.16", "providerId": "tessaly_router", "providerDisplayName": "Tessaly Router",
 "model": "m", "gatewayBaseUrl": "https://x/v1", "tokenMode": "static", "wireApi": "responses")" +
         extra_fields + (installed.empty() ? "" : ", " + installed) + "}";
}

TEST(InstallStateParse, AppliesTheReadRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // substring of the error, or nullptr for success
  };
  // The rows that succeed must leave the optional fields absent and the lists empty, because they
  // share one set of checks below. A row that sets such a field to a value needs a test of its
  // own.
  const Case cases[] = {
      {"minimal", record(""), nullptr},
      {"white space after the object", record("") + " \t\r\n", nullptr},
      {"unknown key ignored", record(R"(, "extra": {"deep": [1, 2]})"), nullptr},
      {"null optional text is absent", record(R"(, "keyPath": null, "transactionId": null)"), nullptr},
      {"missing required key", record("", ""), "missing field `installedAt`"},
      {"null required key", record("", R"("installedAt": null)"), "`installedAt`"},
      {"wrong type", record(R"(, "keyPath": 5)"), "`keyPath`"},
      {"model list of numbers", record(R"(, "availableModels": [1])"), "`availableModels`"},
      {"modalities not lists", record(R"(, "modelInputModalities": {"m": "text"})"), "`modelInputModalities`"},
      {"null user lines are none", record(R"(, "codexUserLines": null)"), nullptr},
      {"user lines not a map", record(R"(, "codexUserLines": ["model = 1"])"), "`codexUserLines`"},
      {"user line not a text", record(R"(, "codexUserLines": {"model": 1})"), "`codexUserLines`"},
      {"file shape not an object", record(R"(, "codexUserLines": {}, "codexUserFileShape": "\n")"),
       "`codexUserFileShape`"},
      {"file shape without its line ends",
       record(R"(, "codexUserLines": {}, "codexUserFileShape": {"head": "", "tail": "\n"})"), "`crlf`"},
      {"file shape's line ends not a boolean",
       record(R"(, "codexUserLines": {}, "codexUserFileShape": {"head": "", "tail": "", "crlf": 1})"), "`crlf`"},
      {"duplicate key", record(R"(, "model": "other")"), "duplicate"},
      {"duplicate key inside the modalities", record(R"(, "modelInputModalities": {"m": [], "m": []})"), "duplicate"},
      {"text after the object", record("") + " x", ""},
      {"not an object", "[]", "expected struct InstallState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_state(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_FALSE(parsed->key_path.has_value());
      EXPECT_FALSE(parsed->transaction_id.has_value());
      EXPECT_TRUE(parsed->available_models.empty());
      EXPECT_TRUE(parsed->model_input_modalities.empty());
      EXPECT_FALSE(parsed->codex_user_lines.has_value());
    } else {
      ASSERT_FALSE(parsed.ok());
      // An empty expected text is found in any message, so the row with text after the object asks
      // only that parsing fails.
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
  }
}

// InstallState has no place for an unknown key, so reading accepts it and the next write loses it.
TEST(InstallStateParse, UnknownKeysAreGoneAfterTheNextWrite) {
  TempDir dir;
  write_bytes(dir / "config.json", record(R"(, "legacyFlag": true)"));
  auto state = read_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_TRUE(write_state(dir.path(), *state).ok());
  EXPECT_EQ(read_bytes(dir / "config.json")->find("legacyFlag"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::setup
