/*
 * Tests creating and querying a payment against a fake platform, from the checks made before
 * sending to the decoding of the reply. The amount is checked first, then the session, and a
 * request goes out only when both pass. Replies are read strictly from snake_case JSON and turned
 * into a camelCase record. Failures return a message and leave the stored session byte for byte as
 * it was.
 */
#include "platform_account/payments.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tessaly::platform_account {
namespace {

using namespace testing;

constexpr const char* kPayments = "/api/v1/payments";
// The largest amount would lose digits if it passed through a double on its way into the body.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::string kOrder =
    R"({"out_trade_no":"T1","code_url":"weixin://wxpay/bizpayurl?pr=Q1","amount_cents":2550,"credits":2550,"status":"pending"})";

class PaymentsTest : public PlatformTest {};

TEST(PaymentWire, ReadStrictlyAndCopiedUnchanged) {
  struct Case {
    std::string wire;
    std::string record;  // empty: invalid
  };
  // Missing keys give empty or zero values, but a null is accepted for paid_at alone. Numbers must
  // be integers within 64 bits: 100.0 and "100" are refused, and so is 9223372036854775808, one
  // above the maximum. Strings and negative amounts pass through unjudged, so " T 1 " keeps its
  // blanks and "PAID?" is a valid status.
  const std::vector<Case> cases = {
      {"{}", R"({"outTradeNo":"","codeUrl":"","amountCents":0,"credits":0,"status":"","paidAt":null})"},
      {R"({"out_trade_no":" T 1 ","code_url":"u","amount_cents":-5,"credits":9223372036854775807,"status":"PAID?","paid_at":"昨天 3pm","x":[1]})",
       R"({"outTradeNo":" T 1 ","codeUrl":"u","amountCents":-5,"credits":9223372036854775807,"status":"PAID?","paidAt":"昨天 3pm"})"},
      {R"({"status":"paid","paid_at":null})",
       R"({"outTradeNo":"","codeUrl":"","amountCents":0,"credits":0,"status":"paid","paidAt":null})"},
      // camelCase keys are not the platform's: ignored.
      {R"({"outTradeNo":"T1","codeUrl":"u","amountCents":100,"paidAt":"t"})",
       R"({"outTradeNo":"","codeUrl":"","amountCents":0,"credits":0,"status":"","paidAt":null})"},
      {R"({"code_url":null})", ""},
      {R"({"out_trade_no":null})", ""},
      {R"({"status":null})", ""},
      {R"({"amount_cents":null})", ""},
      {R"({"amount_cents":"100"})", ""},
      {R"({"amount_cents":100.0})", ""},
      {R"({"credits":1.5})", ""},
      {R"({"credits":9223372036854775808})", ""},
      {R"({"amount_cents":-9223372036854775809})", ""},
      {R"({"paid_at":0})", ""},
      {R"({"out_trade_no":7})", ""},
      {"[]", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    // Each text must parse as JSON first, so a refusal below comes from read_payment_wire and not
    // from the parser.
    auto parsed = core::parse_json(c.wire);
    ASSERT_TRUE(parsed.ok()) << c.wire;
    auto payment = read_payment_wire(*parsed);
    if (c.record.empty()) {
      EXPECT_FALSE(payment) << c.wire;
    } else {
      ASSERT_TRUE(payment) << c.wire;
      EXPECT_EQ(core::to_compact(payment->to_json()), c.record);
    }
  }
}

TEST(PaymentPath, TradeNumberIsOnePercentEncodedSegment) {
  // Encoding works on bytes: "订" is three bytes in UTF-8 and becomes %E8%AE%A2. A slash, question
  // mark or hash is escaped so that a trade number can't add a segment or start a query. A zero
  // byte in the middle must not end the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"T20261216-abc_1.~", "T20261216-abc_1.~"},
      {"", ""},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {" 50% ", "%2050%25%20"},
      {"订单", "%E8%AE%A2%E5%8D%95"},
      {std::string("a\0b", 3), "a%00b"},
      {"+&=;:@!$'()*,", "%2B%26%3D%3B%3A%40%21%24%27%28%29%2A%2C"},
  };
  for (const auto& [raw, encoded] : cases) EXPECT_EQ(encode_path_segment(raw), encoded) << raw;
}

TEST_F(PaymentsTest, AmountIsCheckedBeforeTheSession) {
  // In the logged-out round both checks would fail, so getting the amount's message proves that it
  // is checked first.
  for (bool logged_in : {false, true}) {
    if (logged_in) store_session();
    for (std::int64_t amount : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
      auto result = create_payment(runtime_, amount);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "充值金额必须大于 0");
    }
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(PaymentsTest, WithoutASessionNothingIsSent) {
  // The amount 1 is valid, so the missing session is what stops this call.
  EXPECT_EQ(create_payment(runtime_, 1).error(), "请先登录助手账号");
  EXPECT_EQ(query_payment(runtime_, "T1").error(), "请先登录助手账号");
  // A blank token is no session.
  store_session("");
  EXPECT_EQ(create_payment(runtime_, 1000).error(), "请先登录助手账号");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(fs::exists(envelope())) << "the stored session is left as it is";
}

TEST_F(PaymentsTest, CreateSendsExactlyTheAmountWithTheBearer) {
  store_session("tok-1");
  platform_.on("POST", kPayments, FakeReply::json(kOrder));
  // Covers the smallest valid amount, an ordinary one and the 64-bit maximum, each of which must
  // appear in the body digit for digit.
  for (std::int64_t amount : {std::int64_t{1}, std::int64_t{2550}, kMax}) {
    auto result = create_payment(runtime_, amount);
    ASSERT_TRUE(result.ok()) << result.error();
    // Earlier rounds of the loop are still recorded under the same path, so the last entry is the
    // one just sent.
    const auto sent = platform_.requests_to(kPayments).back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, R"({"amount_cents":)" + std::to_string(amount) + "}");
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
  }
  // The record comes from the reply. kOrder has no paid_at, which shows up as null and is not left
  // out.
  EXPECT_EQ(core::to_compact(create_payment(runtime_, 2550)->to_json()),
            R"({"outTradeNo":"T1","codeUrl":"weixin://wxpay/bizpayurl?pr=Q1","amountCents":2550,"credits":2550,)"
            R"("status":"pending","paidAt":null})");
}

TEST_F(PaymentsTest, QueryAsksForOneSegmentWithoutABody) {
  store_session("tok-1");
  // The number is neither trimmed nor checked: blanks become %20, and an empty number still sends
  // a request, to the path ending in a slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"T1", "/api/v1/payments/T1"},
      {"a/b?c", "/api/v1/payments/a%2Fb%3Fc"},
      {"", "/api/v1/payments/"},
      {" 7% 付 ", "/api/v1/payments/%207%25%20%E4%BB%98%20"},
  };
  for (const auto& [number, path] : cases) {
    // The reply names a different trade number from the one asked for, so the assertions show that
    // the result is read from the reply and not filled in from the argument.
    platform_.on("GET", path,
                 FakeReply::json(R"({"out_trade_no":"seen","status":"paid","paid_at":"2026-12-16T01:00:00Z"})"));
    auto result = query_payment(runtime_, number);
    ASSERT_TRUE(result.ok()) << number << ": " << result.error();
    EXPECT_EQ(result->out_trade_no, "seen");
    EXPECT_EQ(result->paid_at, "2026-12-16T01:00:00Z");
    const auto sent = requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, path);
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
    // Without a body there is no content type to announce.
    EXPECT_FALSE(sent.header("content-type"));
  }
}

TEST_F(PaymentsTest, FailuresGiveTheCallsMessageAndKeepTheSession) {
  store_session("tok-1");
  // Both stored parts of the session are saved as raw bytes, so even a rewrite with an equivalent
  // but different text would be noticed below.
  const std::string stored_item = read_bytes(item()).value_or("");
  const std::string stored_envelope = read_bytes(envelope()).value_or("");
  struct Case {
    FakeReply reply;
    std::string text;
  };
  // The platform's own error text wins over the general one unless it is empty. A 200 reply still
  // fails when a field has the wrong type, a key appears twice, text follows the object or the
  // body is empty. The last body is one byte over the cap and fails for its size before its
  // content matters. The 401 case matters most for the session, since a refused token must not
  // delete it.
  const std::vector<Case> cases = {
      {FakeReply::text(401, "", "application/json"), kSessionRefusedText},
      {FakeReply::json(R"({"error":"金额超出上限"})", 400), "金额超出上限"},
      {FakeReply::json(R"({"error":""})", 502), "平台服务返回 HTTP 502"},
      {FakeReply::json(R"({"code_url":null})"), kInvalidJsonText},
      {FakeReply::json(R"({"amount_cents":"2550"})"), kInvalidJsonText},
      {FakeReply::json(R"({"status":"paid","status":"pending"})"), kInvalidJsonText},
      {FakeReply::json(R"({"status":"paid"} x)"), kInvalidJsonText},
      {FakeReply::json(""), kInvalidJsonText},
      {FakeReply::json(std::string(kMaxPlatformBody + 1, ' ')), "平台响应过大"},
  };
  // Both calls get the same reply and must give the same message, so neither may handle failures
  // in its own way.
  for (const Case& c : cases) {
    platform_.on("POST", kPayments, c.reply);
    platform_.on("GET", "/api/v1/payments/T1", c.reply);
    EXPECT_EQ(create_payment(runtime_, 1000).error(), c.text);
    EXPECT_EQ(query_payment(runtime_, "T1").error(), c.text);
    EXPECT_EQ(read_bytes(envelope()).value_or(""), stored_envelope);
    EXPECT_EQ(read_bytes(item()).value_or(""), stored_item);
  }
}

TEST_F(PaymentsTest, UnreachablePlatform) {
  store_session("tok-1");
  // Nothing is expected to listen on port 1 of the local host, so connecting fails.
  env_.set("TESSALY_PLATFORM_API_BASE", "http://127.0.0.1:1");
  auto result = query_payment(runtime_, "T1");
  ASSERT_FALSE(result.ok());
  // rfind with position 0 tests for a prefix. What follows it depends on the transport's error, so
  // it is not compared.
  EXPECT_EQ(result.error().rfind("无法连接平台服务: ", 0), 0u) << result.error();
  EXPECT_TRUE(fs::exists(envelope()));
}

}  // namespace
}  // namespace tessaly::platform_account
