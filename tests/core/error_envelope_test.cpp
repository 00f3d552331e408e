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

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, '\t')) out.push_back(cell);
  return out;
}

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
  while (std::getline(in, line)) {
    auto row = split_tabs(line);
    ASSERT_EQ(row.size(), 5u) << line;
    const std::string& code = row[0];
    const ErrorCopy& copy = error_copy(code == "*" ? "NOT_A_KNOWN_CODE" : code);
    EXPECT_EQ(copy.title, row[1]) << code;
    EXPECT_EQ(copy.message, with_key_prefix(row[2])) << code;
    EXPECT_EQ(copy.recoverable, row[3] == "yes") << code;
    EXPECT_EQ(copy.suggested_action, row[4]) << code;
    if (code == "*")
      saw_default = true;
    else
      codes.push_back(code);
  }
  EXPECT_TRUE(saw_default);
  ASSERT_EQ(codes.size(), 79u);
  std::vector<std::string> compiled(error_copy_codes().begin(), error_copy_codes().end());
  EXPECT_EQ(compiled, codes);
}

TEST(ErrorCopyTable, UnknownSpellingsGetTheDefaultRow) {
  const ErrorCopy& fallback = error_copy("");
  EXPECT_EQ(fallback.title, "操作未完成");
  for (const char* code : {"INTERNAL_TASK_FAILED", "rollback_failed", "ROLLBACK_FAILED ", "ROLLBACK"})
    EXPECT_EQ(&error_copy(code), &fallback) << code;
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
  EXPECT_EQ(message.find("通过助手"), std::string::npos) << message;
}

TEST(ErrorEnvelope, FromCodeTakesCopyAndMasksTechnicalText) {
  auto e = ErrorEnvelopeV1::from_code("UPDATE_BUSY", "update_check", "another update operation is running");
  EXPECT_EQ(e.code, "UPDATE_BUSY");
  EXPECT_EQ(e.stage, "update_check");
  EXPECT_EQ(e.detail.title, "更新操作正在进行");
  EXPECT_TRUE(e.detail.recoverable);
  EXPECT_EQ(e.detail.suggested_action, "wait_for_update");
  EXPECT_EQ(e.detail.technical, OrderedJson({{"detail", "another update operation is running"}}));

  auto unknown = ErrorEnvelopeV1::from_code("update_busy", "update_check", "");
  EXPECT_EQ(unknown.code, "update_busy");
  EXPECT_EQ(unknown.detail.title, "操作未完成");
  EXPECT_EQ(unknown.detail.message, "助手遇到未分类错误，请重试并在仍失败时导出诊断。");
  EXPECT_EQ(unknown.detail.suggested_action, "retry");
  EXPECT_EQ(unknown.detail.technical["detail"], "");

  auto rollback = ErrorEnvelopeV1::from_code("ROLLBACK_FAILED", "rollback", "x");
  EXPECT_FALSE(rollback.detail.recoverable);
  EXPECT_EQ(rollback.detail.suggested_action, "contact_support");

  auto secret =
      ErrorEnvelopeV1::from_code("ROUTER_AUTH_FAILED", "validate_router", "Bearer abc123 rejected for /Users/alice/x");
  EXPECT_EQ(secret.detail.technical["detail"], "Bearer [redacted] rejected for $HOME/x");
  EXPECT_EQ(secret.detail.message, "服务可以连接，但拒绝了当前访问密钥。");
}

TEST(ErrorEnvelope, FromLegacyClassifiesUnderTheStage) {
  auto e = ErrorEnvelopeV1::from_legacy("validate_router", "HTTP 401 with key=[redacted] sk-abcdefghijkl");
  EXPECT_EQ(e.code, "ROUTER_AUTH_FAILED");
  EXPECT_EQ(e.stage, "validate_router");
  EXPECT_EQ(e.detail.technical["detail"], "HTTP 401 with key=[redacted] [redacted]");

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
  const Case cases[] = {
      {"platform_login", "邮箱或密码错误", "INTERNAL_TASK_FAILED", "邮箱或密码错误"},
      {"platform_register", "邮箱、昵称必填，密码至少 8 位", "INTERNAL_TASK_FAILED", "邮箱、昵称必填，密码至少 8 位"},
      {"platform_payment", "充值金额必须大于 0", "INTERNAL_TASK_FAILED", "充值金额必须大于 0"},
      {"platform_plans", "平台响应过大", "INTERNAL_TASK_FAILED", "平台响应过大"},
      {"platform_account", "无法连接平台服务: failed to connect to 127.0.0.1:9: Connection refused",
       "INTERNAL_TASK_FAILED", "无法连接平台服务: failed to connect to 127.0.0.1:9: Connection refused"},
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
    EXPECT_EQ(e.detail.title, error_copy(c.code).title);
  }
}

TEST(ErrorEnvelope, CompactJsonListsNineKeysInOrder) {
  auto e = ErrorEnvelopeV1::from_code("OPERATION_BUSY", "configure_codex", "held by \"repair_execute\"");
  std::string json = e.to_compact_json();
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
  auto seconds = [](const std::string& id) { return std::stoll(id.substr(3, id.rfind('-') - 3)); };
  EXPECT_LE(seconds(a), seconds(b));
  EXPECT_LE(seconds(b) - seconds(a), 1);
}

}  // namespace
}  // namespace tessaly::core
