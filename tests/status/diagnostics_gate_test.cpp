/*
 * Feeds short texts to ensure_no_suspected_secret and checks which of them it refuses. A table
 * pairs a text with the expected verdict, and a single loop runs it and pins the exact error. A
 * second test chains the redactor and the gate, so the marker that one writes has to be the marker
 * that the other accepts.
 */
#include "status/diagnostics_gate.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/redaction.hpp"

namespace tessaly::status {
namespace {

struct GateCase {
  const char* text;
  bool blocked;
};

// One or more cases per expression: a hit, a redacted match, a near miss.
const GateCase kCases[] = {
    {"Bearer abc.def", true},
    {"Bearer [redacted]", false},
    {"bearer [REDACTED]", false},
    {"Bearer [redacted] then Bearer live", true},  // the second match decides
    {"Bearer", false},
    {"token=abc", true},
    {"API_KEY=[redacted]", false},
    {"monkey=banana", false},
    {R"({"access-key": "abc"})", true},
    {R"({"access-key": "[redacted]"})", false},
    {"token: abc", true},
    {"token: [redacted]", false},
    {"https://user:pw@example.com/v1", true},
    {"https://[redacted]@example.com/v1", true},  // strict: the marker does not help
    {"https://example.com/v1?user=x@y", false},
    {R"(C:\Users\alice\AppData)", true},
    {"/Users/alice/.codex", true},
    {"/home/bob/.codex", true},
    {"$HOME/.codex and /homes/x", false},
    {"sk-abcdefghijk", true},
    {"\xe5\xaf\x86\xe9\x92\xa5sk-abcdefghijk\xe6\x97\xa0\xe6\x95\x88", true},  // glued to Chinese text
    {"mysk-abcdefghijk", false},
    {"xoxb-1234567", false},
    {"ghp_abcdefgh", true},
    {"plain text 模型服务正常", false},
    {"", false},
};

TEST(DiagnosticGate, EachExpressionAndItsNearMisses) {
  for (const auto& c : kCases) {
    // The first argument is just a label: it comes back in the parentheses at the end of the
    // error, while the matched text does not.
    auto gate = ensure_no_suspected_secret("recent.log", c.text);
    EXPECT_EQ(!gate.ok(), c.blocked) << c.text;
    if (!gate.ok()) {
      EXPECT_EQ(gate.error(), "DIAGNOSTIC_SECRET_DETECTED: 诊断包检测到疑似密钥或用户路径，已阻止导出 (recent.log)");
    }
  }
}

TEST(DiagnosticGate, RedactedTextPassesTheTolerantExpressions) {
  const std::string raw = R"(Bearer abc token=x {"key":"v"} api-key: y 密钥sk-abcdefghijkl无效)";
  // The raw text has to be refused first. Otherwise the pass after redaction would prove nothing
  // about the redactor.
  EXPECT_FALSE(ensure_no_suspected_secret("status.json", raw).ok());
  EXPECT_TRUE(ensure_no_suspected_secret("status.json", core::redact_technical_detail(raw)).ok())
      << core::redact_technical_detail(raw);
}

}  // namespace
}  // namespace tessaly::status
