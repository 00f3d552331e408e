#pragma once

// Payment orders on the platform: opening one for an amount in cents and reading it again by its
// trade number. Nothing is kept here and the session is only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/secret_backend.hpp"

namespace tessaly::platform_account {

// An order as the platform and the page see it, every value as the platform sent it.
struct PlatformPaymentV1 {
  std::string out_trade_no;
  std::string code_url;
  std::int64_t amount_cents = 0;
  std::int64_t credits = 0;
  std::string status;
  std::optional<std::string> paid_at;

  // {"outTradeNo", "codeUrl", "amountCents", "credits", "status", "paidAt"}
  core::OrderedJson to_json() const;
};

// The platform's order record: only the snake_case keys, none required, null only for `paid_at`,
// the two amounts as signed 64-bit integers. None for any other form.
std::optional<PlatformPaymentV1> read_payment_wire(const core::Json& value);

// RFC 3986 path segment: every byte but ASCII letters, digits and "-._~" as "%XX".
std::string encode_path_segment(std::string_view text);

// POST "/api/v1/payments" {"amount_cents": amount} with the session's token. An amount of 0 or
// less fails before the session is read.
core::Result<PlatformPaymentV1> create_payment(const std::filesystem::path& runtime, std::int64_t amount_cents,
                                               platform::SecretBackend& backend = platform::default_secret_backend());

// GET "/api/v1/payments/{trade number as one segment}" with the session's token.
core::Result<PlatformPaymentV1> query_payment(const std::filesystem::path& runtime, std::string_view out_trade_no,
                                              platform::SecretBackend& backend = platform::default_secret_backend());

}  // namespace tessaly::platform_account
