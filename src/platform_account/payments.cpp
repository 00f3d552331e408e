/*
 * Opens payment orders and looks them up again over the platform API. Both entry points read the
 * stored session first and stop without a request when there is none. They then share order_call,
 * which sends the request with the session's token and decodes the reply through
 * read_payment_wire, so creating and querying yield the same record.
 */
#include "platform_account/payments.hpp"

#include "platform_account/platform_client.hpp"
#include "platform_account/platform_session.hpp"
#include "platform_account/wire_fields.hpp"

namespace tessaly::platform_account {
namespace {

constexpr const char* kNoSession = "请先登录助手账号";

// Spelled-out ASCII ranges keep the answer independent of the locale, which the standard isalnum
// is not.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The session's call and the order it answers; the failure's text alone on failure, the
// session left as it is (a 401 included).
core::Result<PlatformPaymentV1> order_call(const PlatformSession& session, Method method, const std::string& path,
                                           const std::optional<core::Json>& body) {
  auto reply = platform_request(method, path, session.token, body);
  if (!reply.ok()) return core::err(reply.error());
  auto payment = decode_reply(*reply, read_payment_wire);
  if (!payment.ok()) return core::err(payment.error());
  return std::move(payment).value();
}

}  // namespace

core::OrderedJson PlatformPaymentV1::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["outTradeNo"] = out_trade_no;
  out["codeUrl"] = code_url;
  out["amountCents"] = amount_cents;
  out["credits"] = credits;
  out["status"] = status;
  // An unpaid order keeps the `paidAt` key with a null value, so the object has the same six keys
  // either way.
  out["paidAt"] = paid_at ? core::OrderedJson(*paid_at) : core::OrderedJson();
  return out;
}

std::optional<PlatformPaymentV1> read_payment_wire(const core::Json& value) {
  FieldReader r(value);
  PlatformPaymentV1 p;
  p.out_trade_no = r.text("out_trade_no");
  p.code_url = r.text("code_url");
  p.amount_cents = r.int64("amount_cents");
  p.credits = r.int64("credits");
  p.status = r.text("status");
  p.paid_at = r.nullable_text("paid_at");
  // The reader is asked once, after the last field, so a single bad field discards the whole
  // record instead of returning it half filled.
  if (!r.ok()) return std::nullopt;
  return p;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case, every byte becomes three characters.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Without the cast, a byte above 0x7F could be negative and `c >> 4` would index before the
    // table. As unsigned, 0xE4 gives "%E4" and "/" (0x2F) gives "%2F", so a slash in a trade
    // number cannot start a new path segment. "%" is encoded too, so text must not arrive already
    // encoded.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

core::Result<PlatformPaymentV1> create_payment(const std::filesystem::path& runtime, std::int64_t amount_cents,
                                               platform::SecretBackend& backend) {
  if (amount_cents <= 0) return core::err("充值金额必须大于 0");
  auto session = read_session(runtime, backend);
  if (!session) return core::err(kNoSession);
  return order_call(*session, Method::Post, "/api/v1/payments", core::Json{{"amount_cents", amount_cents}});
}

core::Result<PlatformPaymentV1> query_payment(const std::filesystem::path& runtime, std::string_view out_trade_no,
                                              platform::SecretBackend& backend) {
  auto session = read_session(runtime, backend);
  if (!session) return core::err(kNoSession);
  return order_call(*session, Method::Get, "/api/v1/payments/" + encode_path_segment(out_trade_no), std::nullopt);
}

}  // namespace tessaly::platform_account
