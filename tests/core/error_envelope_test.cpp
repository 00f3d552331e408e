/*
 * Checks the user-facing error copy and the envelopes built from it. The table tests compare the
 * compiled copy with a TSV file and pin the wording of a few codes. The envelope tests start
 * either from a known code (from_code) or from a stage and free text that must first be classified
 * (from_legacy), then check the copy chosen, the masking and the JSON form. The copy is Chinese,
 * so expected texts are compared literally.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/build_config.hpp"
#include "core/error_copy.hpp"
#include "core/error_envelope.hpp"

namespace tessaly::core {
namespace {

// Empty cells between tabs are kept, so "A\t\tB" gives three cells, which rows without an
// operation rely on. An empty cell after the last tab is lost, so a row ending in a tab comes out
// one short.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, '\t')) out.push_back(cell);
  return out;
}

// Replaces the first placeholder only; text without one comes back unchanged.
std::string with_key_prefix(std::string text) {
  const std::string placeholder = "{key_prefix}";
  if (auto pos = text.find(placeholder); pos != std::string::npos)
    text.replace(pos, placeholder.size(), build::kPlatformKeyPrefix);
  return text;
}

TEST(ErrorCopyTable, MatchesTheDataFileRowByRow) {
  std::ifstream in(TESSALY_SOURCE_DIR "/tests/core/data/error_copy.tsv");
  ASSERT_TRUE(in) << "missing tests/core/data/error_copy.tsv";
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::string> codes;
  bool saw_default = false;
  int variants = 0;
  while (std::getline(in, line)) {
    auto row = split_tabs(line);
    // The columns are code, operation, title, message, recoverable and suggested action. The check
    // must be fatal because the cells are indexed right after it.
    ASSERT_EQ(row.size(), 6u) << line;
    const std::string& code = row[0];
    const std::string& operation = row[1];
    // The "*" row holds the default copy, so it is looked up through a code the table does not
    // have. A row with an operation uses the two-argument lookup.
    const ErrorCopy& copy =
        operation.empty() ? error_copy(code == "*" ? "NOT_A_KNOWN_CODE" : code) : error_copy(code, operation);
    EXPECT_EQ(copy.title, row[2]) << code << " " << operation;
    EXPECT_EQ(copy.message, with_key_prefix(row[3])) << code << " " << operation;
    EXPECT_EQ(copy.recoverable, row[4] == "yes") << code << " " << operation;
    EXPECT_EQ(copy.suggested_action, row[5]) << code << " " << operation;
    if (!operation.empty()) {
      ++variants;
      // A message of one operation leaves the code's own copy to every other operation.
      EXPECT_NE(error_copy(code).message, copy.message) << code << " " << operation;
      // Comparing addresses shows that an operation without copy of its own gets the very same
      // entry, not merely equal text.
      EXPECT_EQ(&error_copy(code, "setup"), &error_copy(code)) << code;
    } else if (code == "*") {
      saw_default = true;
    } else {
      codes.push_back(code);
    }
  }
  EXPECT_TRUE(saw_default);
  // Counts plain codes only: the "*" row and the operation rows are left out. A code added to the
  // table needs its row in the data file and a new number here.
  ASSERT_EQ(codes.size(), 84u);
  EXPECT_EQ(variants, 4);
  // The vectors are compared element by element, so the order of the codes must match the file
  // too. The iterator pair is valid only if both calls return the same container.
  std::vector<std::string> compiled(error_copy_codes().begin(), error_copy_codes().end());
  EXPECT_EQ(compiled, codes);
}

TEST(ErrorCopyTable, UnknownSpellingsGetTheDefaultRow) {
  const ErrorCopy& fallback = error_copy("");
  EXPECT_EQ(fallback.title, "操作未完成");
  // Lookup is exact: lower case, a trailing space or a mere prefix of ROLLBACK_FAILED finds
  // nothing. INTERNAL_TASK_FAILED has no row of its own and shares the default.
  for (const char* code : {"INTERNAL_TASK_FAILED", "rollback_failed", "ROLLBACK_FAILED ", "ROLLBACK"})
    EXPECT_EQ(&error_copy(code), &fallback) << code;
  // The compiled message already holds the build's key prefix in place of the placeholder.
  EXPECT_EQ(error_copy("PLATFORM_TOKEN_INVALID").message,
            std::string("平台未能确认当前 ") + build::kPlatformKeyPrefix + " token。请重新登录或向管理员重新签发。");
}

// The program installs no Codex: a missing one is named with the places looked at and the
// official package to install.
TEST(ErrorCopyTable, MissingCodexNamesWhereItIsLookedForAndItsPackage) {
  const std::string message(error_copy("APP_NOT_INSTALLED").message);
  for (const char* words : {"PATH", "~/.local/bin", "~/.npm-global/bin", "/usr/local/bin", "/usr/bin", "/Applications",
                            "~/Applications", "npm install -g @openai/codex"})
    EXPECT_NE(message.find(words), std::string::npos) << words;
  // The phrase means "through the assistant"; the copy must not suggest an install the program
  // does not offer.
  EXPECT_EQ(message.find("通过助手"), std::string::npos) << message;
}

// A restore edits only the program's lines, so a line that is not TOML stays: the copy asks for the
// line the technical detail names to be fixed, and offers no restore.
TEST(ErrorCopyTable, AFileThatIsNotTomlAsksForItsLineToBeFixed) {
  const ErrorCopy& copy = error_copy("CONFIG_PARSE_FAILED");
  const std::string message(copy.message);
  EXPECT_NE(message.find("按技术详情中的行号和列号改正 ~/.codex/config.toml 的这一行"), std::string::npos) << message;
  // The phrase tells the user to export diagnostics or restore a backup first, which would not
  // cure the line.
  EXPECT_EQ(message.find("请先导出诊断或恢复备份"), std::string::npos) << message;
  EXPECT_EQ(copy.suggested_action, std::string("edit_codex_config"));
  EXPECT_TRUE(copy.recoverable);
}

TEST(ErrorEnvelope, FromCodeTakesCopyAndMasksTechnicalText) {
  auto e = ErrorEnvelopeV1::from_code("UPDATE_BUSY", "update_check", "another update operation is running");
  EXPECT_EQ(e.code, "UPDATE_BUSY");
  EXPECT_EQ(e.stage, "update_check");
  EXPECT_EQ(e.detail.title, "更新操作正在进行");
  EXPECT_TRUE(e.detail.recoverable);
  EXPECT_EQ(e.detail.suggested_action, "wait_for_update");
  EXPECT_EQ(e.detail.technical, OrderedJson({{"detail", "another update operation is running"}}));

  // An unknown code is kept as given while its copy falls back to the default. An empty detail
  // still produces the "detail" key.
  auto unknown = ErrorEnvelopeV1::from_code("update_busy", "update_check", "");
  EXPECT_EQ(unknown.code, "update_busy");
  EXPECT_EQ(unknown.detail.title, "操作未完成");
  EXPECT_EQ(unknown.detail.message, "助手遇到未分类错误，请重试并在仍失败时导出诊断。");
  EXPECT_EQ(unknown.detail.suggested_action, "retry");
  EXPECT_EQ(unknown.detail.technical["detail"], "");

  auto rollback = ErrorEnvelopeV1::from_code("ROLLBACK_FAILED", "rollback", "x");
  EXPECT_FALSE(rollback.detail.recoverable);
  EXPECT_EQ(rollback.detail.suggested_action, "contact_support");

  // Two maskings in one text: the word after Bearer becomes [redacted], and the home directory
  // becomes $HOME with the rest of the path kept. The message comes from the table and takes
  // nothing from the detail.
  auto secret =
      ErrorEnvelopeV1::from_code("ROUTER_AUTH_FAILED", "validate_router", "Bearer abc123 rejected for /Users/alice/x");
  EXPECT_EQ(secret.detail.technical["detail"], "Bearer [redacted] rejected for $HOME/x");
  EXPECT_EQ(secret.detail.message, "服务可以连接，但拒绝了当前访问密钥。");
}

TEST(ErrorEnvelope, FromLegacyClassifiesUnderTheStage) {
  auto e = ErrorEnvelopeV1::from_legacy("validate_router", "HTTP 401 with key=[redacted] sk-abcdefghijkl");
  EXPECT_EQ(e.code, "ROUTER_AUTH_FAILED");
  EXPECT_EQ(e.stage, "validate_router");
  // The marker already in the text stays as it is and only the bare token is replaced, so text
  // that was masked before can pass through again.
  EXPECT_EQ(e.detail.technical["detail"], "HTTP 401 with key=[redacted] [redacted]");

  // A known code in front of the colon decides the result, whatever the stage.
  auto busy = ErrorEnvelopeV1::from_legacy("rollback", "OPERATION_BUSY: repair_execute");
  EXPECT_EQ(busy.code, "OPERATION_BUSY");
  EXPECT_EQ(busy.detail.title, "另一项操作正在进行");

  auto fallback = ErrorEnvelopeV1::from_legacy("setup", "");
  EXPECT_EQ(fallback.code, "INTERNAL_TASK_FAILED");
  EXPECT_EQ(fallback.detail.title, "操作未完成");
}

// The platform's own refusal is the message the page shows, masked like the technical text; other
// operations keep their copy, and so do the platform's busy and proxy refusals.
TEST(ErrorEnvelope, PlatformFailuresCarryTheirOwnText) {
  struct Case {
    const char* stage;
    const char* text;
    const char* code;
    const char* message;
  };
  // The first and last rows hold the same text: under platform_login it becomes the message, under
  // setup the default copy stays. An empty text cannot serve as a message, so it falls back as
  // well. Text that classifies to a code of its own, such as the 407 from a proxy, keeps that
  // code's message.
  const Case cases[] = {
      {"platform_login", "邮箱或密码错误", "INTERNAL_TASK_FAILED", "邮箱或密码错误"},
      {"platform_register", "邮箱、昵称必填，密码至少 8 位", "INTERNAL_TASK_FAILED", "邮箱、昵称必填，密码至少 8 位"},
      {"platform_payment", "充值金额必须大于 0", "INTERNAL_TASK_FAILED", "充值金额必须大于 0"},
      {"platform_plans", "平台响应过大", "INTERNAL_TASK_FAILED", "平台响应过大"},
      {"platform_payment", "账号 Bearer pv-secret-1 已冻结", "INTERNAL_TASK_FAILED", "账号 Bearer [redacted] 已冻结"},
      {"platform_login", "", "INTERNAL_TASK_FAILED", "助手遇到未分类错误，请重试并在仍失败时导出诊断。"},
      {"platform_login", "OPERATION_BUSY: configure_codex", "OPERATION_BUSY",
       "请等待当前安装、配置、修复或更新操作完成后再试。"},
      {"platform_payment", "无法连接平台服务: proxy error: response 407", "PROXY_AUTH_REQUIRED",
       "当前网络代理拒绝了未认证请求，请配置代理凭据后重试。"},
      {"setup", "邮箱或密码错误", "INTERNAL_TASK_FAILED", "助手遇到未分类错误，请重试并在仍失败时导出诊断。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " / " + c.text);
    auto e = ErrorEnvelopeV1::from_legacy(c.stage, c.text);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.detail.message, c.message);
    // The title follows the code even where the message is the platform's own.
    EXPECT_EQ(e.detail.title, error_copy(c.code).title);
  }
}

// A platform that cannot be reached gets its own code under every platform call, with a message of
// what that call did not do, and the client's description as the technical detail; the key check of
// a setup keeps the code's own message, which speaks of the access key and the settings.
TEST(ErrorEnvelope, AnUnreachablePlatformSaysWhatTheCallDidNotDo) {
  struct Case {
    const char* stage;
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"platform_login", "无法连接平台服务: dns error: failed to resolve host 'api.example.invalid'", "没有登录"},
      {"platform_register", "无法连接平台服务: failed to connect to 127.0.0.1:9: Connection refused", "没有注册"},
      {"platform_plans", "无法连接平台服务: tls error with 127.0.0.1:9: wrong version number", "套餐没有改动"},
      {"platform_payment", "无法连接平台服务: failed to connect to 127.0.0.1:9: Connection refused", "充值订单"},
      {"validate_router", "无法连接平台校验服务: failed to connect to 127.0.0.1:9: Connection refused",
       "访问密钥已保留"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " / " + c.text);
    auto e = ErrorEnvelopeV1::from_legacy(c.stage, c.text);
    EXPECT_EQ(e.code, "PLATFORM_UNREACHABLE");
    EXPECT_EQ(e.detail.title, "无法连接平台服务");
    EXPECT_NE(e.detail.message.find(c.says), std::string::npos) << e.detail.message;
    // The client's wording belongs in the technical detail alone, where the next check expects it
    // unchanged.
    EXPECT_EQ(e.detail.message.find("dns error"), std::string::npos) << e.detail.message;
    EXPECT_EQ(e.detail.technical["detail"], c.text);
    // The phrase for "access key" must appear for the key check and must be absent for the other
    // stages; comparing two booleans tests both directions.
    const bool key_check = std::string(c.stage) == "validate_router";
    EXPECT_EQ(e.detail.message.find("访问密钥") != std::string::npos, key_check) << e.detail.message;
  }
}

TEST(ErrorEnvelope, CompactJsonListsNineKeysInOrder) {
  // The quotes in the detail make the comparison below cover JSON escaping too.
  auto e = ErrorEnvelopeV1::from_code("OPERATION_BUSY", "configure_codex", "held by \"repair_execute\"");
  std::string json = e.to_compact_json();
  // The support id differs for each envelope, so it is taken from this one and spliced in; the
  // rest is fixed text, which pins the order of the keys.
  std::string expected = R"({"schemaVersion":1,"code":"OPERATION_BUSY","stage":"configure_codex",)"
                         R"("title":"另一项操作正在进行","message":"请等待当前安装、配置、修复或更新操作完成后再试。",)"
                         R"("recoverable":true,"suggestedAction":"wait_for_operation","supportId":")" +
                         e.detail.support_id + R"(","technical":{"detail":"held by \"repair_execute\""}})";
  EXPECT_EQ(json, expected);
  EXPECT_EQ(to_compact(e.to_json()), json);
}

TEST(SupportId, HasItsShapeAndIsFreshEachTime) {
  const std::regex shape("TY-[1-9][0-9]*-[0-9A-F]{8}");
  std::string a = new_support_id();
  std::string b = new_support_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
  // Takes the number between "TY-", three characters long, and the last hyphen: in
  // TY-1700000000-0A1B2C3D that hyphen is at 13, so 10 digits are read.
  auto seconds = [](const std::string& id) { return std::stoll(id.substr(3, id.rfind('-') - 3)); };
  EXPECT_LE(seconds(a), seconds(b));
  // Two ids made back to back may fall on either side of a tick, hence a difference of up to 1.
  EXPECT_LE(seconds(b) - seconds(a), 1);
}

}  // namespace
}  // namespace tessaly::core
