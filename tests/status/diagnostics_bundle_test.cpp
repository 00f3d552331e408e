#include "status/diagnostics_bundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/recent_log.hpp"

namespace tessaly::status {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;

// The entries of an archive in order, read back by libzip's reader.
std::vector<std::pair<std::string, std::string>> entries_of(const std::string& archive) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  EXPECT_NE(zip, nullptr) << zip_error_strerror(&error);
  zip_error_fini(&error);
  if (zip == nullptr) {
    if (source) zip_source_free(source);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    std::string bytes(st.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, i, 0);
    EXPECT_EQ(zip_fread(file, bytes.data(), bytes.size()), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    out.emplace_back(st.name, bytes);
  }
  zip_close(zip);
  return out;
}

core::SystemStatusV1 sample_status() {
  core::SystemStatusV1 s;
  s.overall = "ready";
  s.platform = "Linux";
  s.architecture = "x86_64";
  s.app = {"installed",          true, "ChatGPT", "1.2.3", "已检测到 /home/alice/Applications/ChatGPT.app", true,
           "macos-signed-bundle"};
  s.router = {"responses_verified",
              true,
              "模型请求已验证 key=sk-live-1234567890",
              "https://u:p@gw.example.com:8443/tenant/v1?key=q",
              "gpt-test",
              true,
              "2024-05-01T10:00:00Z"};
  s.config = {"verified", true, "/home/alice/.codex/config.toml", "user", true, "tx-1"};
  s.recommended_action = {"open_chatgpt", "打开 Codex"};
  return s;
}

BundleInputs sample_inputs() {
  BundleInputs in;
  in.status = sample_status();
  in.permissions = {true, false, true, true};
  in.version = "0.9.16";
  in.timestamp = "2024-05-02T08:00:00Z";
  in.log_lines = std::vector<std::string>{};
  return in;
}

TEST(DiagnosticsBundle, SafeIdentifierKeepsASafeAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"ROUTER_AUTH_FAILED", "ROUTER_AUTH_FAILED"},
      {"validate_router", "validate_router"},
      {"edit_key", "edit_key"},
      {"a b/c!d.e-f", "abcd.e-f"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {"!" + std::string(63, 'a') + "/bc", std::string(63, 'a') + "b"},  // 64 kept, wherever they stand
      {"模型服务", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_identifier(in), out) << in;
}

TEST(DiagnosticsBundle, SupportIdIsTrimmedUpperCasedOrFresh) {
  const std::pair<std::string, bool> cases[] = {
      {" ty-abcd-123 \t", true},
      {"TY-" + std::string(48, 'A'), true},
      {"TY-ABCDEFG", false},
      {"TY-" + std::string(49, 'A'), false},
      {"XY-ABCDEFGH", false},
      {"TY-ABCD_EFGH", false},
      {"", false},
      {"TY-ABCDEFGH\n", true},
      {"\xe3\x80\x80TY-ABCDEFGH", true},
  };
  for (const auto& [in, kept] : cases) {
    std::string id = bundle_support_id(in);
    EXPECT_TRUE(is_safe_support_id(id)) << id;
    if (kept) {
      std::string expected = in;
      for (char& c : expected)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      EXPECT_NE(expected.find(id), std::string::npos) << in << " -> " << id;
    } else {
      // A fresh "TY-{seconds}-{8 hex digits}".
      auto dash = id.rfind('-');
      EXPECT_EQ(id.size() - dash - 1, 8u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789", 3), dash) << id;
    }
  }
}

TEST(DiagnosticsBundle, EndpointHasOnlySchemeHostAndPort) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"http://127.0.0.1:11434/v1", R"({"protocol":"http","host":"127.0.0.1","port":11434})"},
      {"https://GW.Example.com/v1", R"({"protocol":"https","host":"gw.example.com","port":null})"},
      {"https://user:pw@gw.example.com:443/v1?key=abc", R"({"protocol":"https","host":"gw.example.com","port":null})"},
      {"http://[::1]:8080", R"({"protocol":"http","host":"[::1]","port":8080})"},
      {"ftp://example.com", "null"},
      {"not a url", "null"},
      {std::nullopt, "null"},
  };
  for (const auto& [gateway, expected] : cases)
    EXPECT_EQ(core::to_compact(safe_endpoint(gateway)), expected) << gateway.value_or("(none)");
}

TEST(DiagnosticsBundle, VariablesAreNamedNeverValued) {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE",
                           "CURL_CA_BUNDLE", "https_proxy"})
    unsetenv(name);
  setenv("HTTPS_PROXY", "http://proxy-user:proxy-secret@10.0.0.1:3128", 1);
  setenv("NO_PROXY", "", 1);
  setenv("https_proxy", "http://lower", 1);
  setenv("CURL_CA_BUNDLE", "/etc/ca.pem", 1);
  Json status = Json::parse(core::to_compact(diagnostic_status_json(sample_inputs(), "TY-ABCDEFGH")));
  EXPECT_EQ(status["environment"]["proxyVariablesPresent"], Json::parse(R"(["HTTPS_PROXY","NO_PROXY"])"));
  EXPECT_EQ(status["environment"]["caVariablesPresent"], Json::parse(R"(["CURL_CA_BUNDLE"])"));
  EXPECT_EQ(status.dump().find("proxy-secret"), std::string::npos);
  for (const char* name : {"HTTPS_PROXY", "NO_PROXY", "https_proxy", "CURL_CA_BUNDLE"}) unsetenv(name);
  status = Json::parse(core::to_compact(diagnostic_status_json(sample_inputs(), "TY-ABCDEFGH")));
  EXPECT_EQ(status["environment"]["proxyVariablesPresent"], Json::array());
}

TEST(DiagnosticsBundle, PermissionFlagsFollowTheModeBits) {
  char tmpl[] = "/tmp/tessaly-perm-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "runtime");
  const std::pair<unsigned, bool> modes[] = {{0555, true}, {0755, false}, {0500, true}, {0700, false}};
  for (const auto& [mode, read_only] : modes) {
    ::chmod((root / "runtime").c_str(), mode);
    PermissionSummary p = permission_summary(root / "no-codex" / "config.toml", root / "runtime");
    EXPECT_FALSE(p.config_parent_exists);
    EXPECT_FALSE(p.config_parent_read_only);
    EXPECT_TRUE(p.install_root_exists);
    EXPECT_EQ(p.install_root_read_only, read_only) << std::oct << mode;
  }
  PermissionSummary none = permission_summary("config.toml", root / "missing");
  EXPECT_FALSE(none.config_parent_exists || none.install_root_exists || none.install_root_read_only);
  ::chmod((root / "runtime").c_str(), 0700);
  fs::remove_all(root);
}

TEST(DiagnosticsBundle, RecentLogText) {
  EXPECT_EQ(render_recent_log({}), "No recent installer logs captured.\n");
  EXPECT_EQ(render_recent_log({}).size(), 35u);
  EXPECT_EQ(render_recent_log({"a", "b"}), "a\nb\n");
  EXPECT_EQ(render_recent_log({"[1/6] 检查本机环境\n", "[OK] done"}), "[1/6] 检查本机环境\n\n[OK] done\n");
  // A second redaction catches what the buffer kept, in every line that repeats it.
  EXPECT_EQ(render_recent_log({"[OK] Codex config: /home/alice/.codex/config.toml"}),
            "[OK] Codex config: $HOME/.codex/config.toml\n");
  EXPECT_EQ(render_recent_log({"/home/alice/x", "", "b", "/home/alice/x", "", "/home/bob/x"}),
            "$HOME/x\n\nb\n$HOME/x\n\n$HOME/x\n");
  // The process's own buffer, read in place.
  const std::string marker = "[OK] diagnostics marker " + std::to_string(::getpid());
  core::record_log(marker);
  core::record_log("/home/alice/" + marker);
  core::record_log(marker);
  const std::string text = recent_log_text();
  const std::string tail = marker + "\n$HOME/" + marker + "\n" + marker + "\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(DiagnosticsBundle, StatusJsonFieldByField) {
  BundleInputs in = sample_inputs();
  in.last_transaction = transaction::TransactionSummary{
      2,
      "tx-1",
      "configure",
      transaction::TransactionStatus::rolled_back,
      "/home/alice/Library/Application Support/Tessaly/runtime/snapshots/tx-1/manifest.json",
      "2024-05-01T10:00:05Z",
      "写入 /home/alice/.codex/config.toml 失败: 密钥sk-abcdefghijklmn无效"};
  in.request = {"TY-IGNORED-HERE", "ROUTER_AUTH_FAILED", "validate router!", "edit_key"};
  unsetenv("HTTP_PROXY");
  for (const char* name :
       {"HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"})
    unsetenv(name);
  const std::string text = core::to_pretty(diagnostic_status_json(in, "TY-ABCDEFGH"));
  EXPECT_EQ(text, R"({
  "schemaVersion": 1,
  "supportId": "TY-ABCDEFGH",
  "generatedAt": "2024-05-02T08:00:00Z",
  "assistant": {
    "version": "0.9.16",
    "platform": "Linux",
    "architecture": "x86_64"
  },
  "officialApp": {
    "state": "installed",
    "installed": true,
    "trusted": true,
    "source": "macos-signed-bundle",
    "version": "1.2.3",
    "detail": "已检测到 $HOME/Applications/ChatGPT.app"
  },
  "config": {
    "state": "verified",
    "effectiveSource": "user",
    "backupAvailable": true,
    "lastTransactionId": "tx-1"
  },
  "router": {
    "state": "responses_verified",
    "reachable": true,
    "endpoint": {
      "protocol": "https",
      "host": "gw.example.com",
      "port": 8443
    },
    "result": "模型请求已验证 key=[redacted]",
    "lastVerifiedAt": "2024-05-01T10:00:00Z"
  },
  "environment": {
    "proxyVariablesPresent": [],
    "caVariablesPresent": [],
    "permissions": {
      "configParentExists": true,
      "configParentReadOnly": false,
      "installRootExists": true,
      "installRootReadOnly": true
    }
  },
  "lastTransaction": {
    "transactionId": "tx-1",
    "operation": "configure",
    "status": "rolled_back",
    "completedAt": "2024-05-01T10:00:05Z",
    "failure": "写入 $HOME/.codex/config.toml 失败: 密钥[redacted]无效"
  },
  "lastError": {
    "code": "ROUTER_AUTH_FAILED",
    "stage": "validaterouter",
    "suggestedAction": "edit_key"
  }
})");
}

TEST(DiagnosticsBundle, LastErrorIsNullOnlyWhenAllThreeTextsComeOutEmpty) {
  const std::pair<DiagnosticExportRequest, const char*> cases[] = {
      {{}, "null"},
      {{"", "模型", "!!", " / "}, "null"},
      {{"", "", "配置", "retry"}, R"({"code":"","stage":"","suggestedAction":"retry"})"},
  };
  for (const auto& [request, expected] : cases) {
    BundleInputs in = sample_inputs();
    in.request = request;
    EXPECT_EQ(core::to_compact(diagnostic_status_json(in, "TY-ABCDEFGH")["lastError"]), expected);
  }
}

TEST(DiagnosticsBundle, EntriesDigestsAndRecordAgree) {
  BundleInputs in = sample_inputs();
  in.request.support_id = "ty-support-0001";
  in.log_lines = std::vector<std::string>{"[1/6] 检查本机环境\n", "[OK] Bearer [redacted]"};
  auto bundle = build_bundle(in);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  EXPECT_EQ(bundle->support_id, "TY-SUPPORT-0001");
  EXPECT_EQ(bundle->file_name, "diagnostics-TY-SUPPORT-0001.zip");
  EXPECT_EQ(bundle->saved_path, "");

  auto archive = core::base64_decode(bundle->content_base64);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->size(), bundle->byte_length);
  EXPECT_EQ(core::sha256_hex(*archive), bundle->sha256);

  auto entries = entries_of(*archive);
  ASSERT_EQ(entries.size(), 4u);
  std::map<std::string, std::string> by_name(entries.begin(), entries.end());
  EXPECT_EQ(entries[0].first, "manifest.json");
  EXPECT_EQ(entries[1].first, "status.json");
  EXPECT_EQ(entries[2].first, "recent.log");
  EXPECT_EQ(entries[3].first, "checksums.txt");
  const std::string& manifest = by_name["manifest.json"];
  const std::string& status = by_name["status.json"];
  const std::string& log = by_name["recent.log"];
  EXPECT_EQ(log, "[1/6] 检查本机环境\n\n[OK] Bearer [redacted]\n");
  EXPECT_EQ(manifest.back(), '}');
  EXPECT_EQ(status.back(), '}');

  Json m = Json::parse(manifest);
  Json s = Json::parse(status);
  EXPECT_EQ(m["supportId"], "TY-SUPPORT-0001");
  EXPECT_EQ(s["supportId"], "TY-SUPPORT-0001");
  EXPECT_EQ(m["createdAt"], s["generatedAt"]);
  EXPECT_EQ(m, Json::parse(R"({"schemaVersion":1,"supportId":"TY-SUPPORT-0001","createdAt":"2024-05-02T08:00:00Z",
      "assistantVersion":"0.9.16","platform":"Linux","architecture":"x86_64","files":[
      {"name":"status.json","bytes":)" +
                           std::to_string(status.size()) + R"(,"sha256":")" + core::sha256_hex(status) + R"("},
      {"name":"recent.log","bytes":)" +
                           std::to_string(log.size()) + R"(,"sha256":")" + core::sha256_hex(log) + R"("}]})"));
  EXPECT_EQ(by_name["checksums.txt"], core::sha256_hex(manifest) + "  manifest.json\n" + core::sha256_hex(status) +
                                          "  status.json\n" + core::sha256_hex(log) + "  recent.log\n");
  // Nothing of the address beyond its origin, no key, no path.
  for (const auto& [name, bytes] : entries) {
    for (const char* secret : {"sk-live", "tenant", "/home/alice", "u:p", "key=q", "config.toml"})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " holds " << secret;
  }
}

TEST(DiagnosticsBundle, GateBlocksTheFirstEntryThatHits) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::vector<std::string> log;
    const char* entry;  // nullptr: passes
  };
  const Case cases[] = {
      // A token in quotes is no value the redaction takes: the gate still sees it.
      {"a quoted token in a transaction failure", "连接失败 Bearer 'live-token-1'", {}, "status.json"},
      {"a quoted token in the log", std::nullopt, {"[FAIL] Bearer 'live-token-2'"}, "recent.log"},
      {"both", "Bearer 'a'", {"Bearer 'b'"}, "status.json"},
      {"redacted secrets", "Bearer abc token=xyz /home/bob/x 密钥sk-abcdefghijk无效", {"Bearer [REDACTED]"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleInputs in = sample_inputs();
    if (c.failure)
      in.last_transaction = transaction::TransactionSummary{
          2, "tx-9", "configure", transaction::TransactionStatus::rolled_back, "/x", std::nullopt, c.failure};
    in.log_lines = c.log;
    auto bundle = build_bundle(in);
    if (c.entry) {
      ASSERT_FALSE(bundle.ok());
      EXPECT_EQ(
          bundle.error(),
          std::string("DIAGNOSTIC_SECRET_DETECTED: 诊断包检测到疑似密钥或用户路径，已阻止导出 (") + c.entry + ")");
    } else {
      ASSERT_TRUE(bundle.ok()) << bundle.error();
    }
  }
}

// User information in an address, as given or already masked by an earlier step, is dropped by the
// bundle's own redaction: the export goes through and no entry names a user.
TEST(DiagnosticsBundle, UserInformationIsDroppedNotBlocked) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"credentials in a transaction failure", "连接 http://user:pw@127.0.0.1/v1 失败", {}},
      {"a masked key as the password", "GET /models 鉴权失败: http://user:[redacted]@127.0.0.1/v1", {}},
      {"credentials in the log, already masked", std::nullopt, {"[FAIL] http://[redacted]@127.0.0.1/v1"}},
      {"both", "http://a:b@h/v1", {"https://user@h/v1 and http://u:p@h2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleInputs in = sample_inputs();
    if (c.failure)
      in.last_transaction = transaction::TransactionSummary{
          2, "tx-9", "configure", transaction::TransactionStatus::rolled_back, "/x", std::nullopt, c.failure};
    in.log_lines = c.log;
    auto bundle = build_bundle(in);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    auto archive = core::base64_decode(bundle->content_base64);
    ASSERT_TRUE(archive);
    for (const auto& [name, bytes] : entries_of(*archive)) {
      EXPECT_EQ(bytes.find('@'), std::string::npos) << name << ":\n" << bytes;
      EXPECT_EQ(bytes.find("user:"), std::string::npos) << name << ":\n" << bytes;
    }
  }
}

}  // namespace
}  // namespace tessaly::status
