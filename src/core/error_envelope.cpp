/*
 * Turns a failure code or a raw failure message into the record the page shows. The legacy path
 * first classifies the message into a code and then goes through from_code, so copy lookup,
 * support id and redaction happen in one place. The JSON form flattens the nested detail into the
 * same object as the code and stage.
 */
#include "core/error_envelope.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "core/classification.hpp"
#include "core/error_copy.hpp"
#include "core/ids.hpp"
#include "core/redaction.hpp"

namespace tessaly::core {

ErrorEnvelopeV1 ErrorEnvelopeV1::from_code(std::string_view code, std::string_view stage, std::string_view technical) {
  const ErrorCopy& copy = error_copy(code, stage);
  ErrorEnvelopeV1 e;
  e.code = std::string(code);
  e.stage = std::string(stage);
  e.detail.title = std::string(copy.title);
  e.detail.message = std::string(copy.message);
  e.detail.recoverable = copy.recoverable;
  e.detail.suggested_action = std::string(copy.suggested_action);
  e.detail.support_id = new_support_id();
  e.detail.technical = OrderedJson::object();
  e.detail.technical["detail"] = redact_technical_detail(technical);
  return e;
}

ErrorEnvelopeV1 ErrorEnvelopeV1::from_legacy(std::string_view stage, std::string_view message) {
  const std::string_view code = classify_legacy_error(stage, message);
  ErrorEnvelopeV1 e = from_code(code, stage, message);
  // The platform's refusal is what the user needs to read; the generic copy would hide it.
  if (is_platform_operation(stage) && code == "INTERNAL_TASK_FAILED") {
    // Reads the text back from `technical`, where from_code has already redacted it; using
    // `message` here would put unmasked text in front of the user.
    std::string text = e.detail.technical["detail"].get<std::string>();
    if (!text.empty()) e.detail.message = std::move(text);
  }
  return e;
}

OrderedJson ErrorEnvelopeV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = schema_version;
  j["code"] = code;
  j["stage"] = stage;
  j["title"] = detail.title;
  j["message"] = detail.message;
  j["recoverable"] = detail.recoverable;
  j["suggestedAction"] = detail.suggested_action;
  j["supportId"] = detail.support_id;
  j["technical"] = detail.technical;
  return j;
}

std::string ErrorEnvelopeV1::to_compact_json() const { return to_compact(to_json()); }

std::string new_support_id() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, whose minus sign would add a hyphen to the id.
  if (seconds < 0) seconds = 0;
  // These digits come from bytes 0 to 3, which the version and variant bits in bytes 6 and 8 leave
  // alone.
  std::string digits = new_uuid_simple().substr(0, 8);
  // The lambda takes unsigned char because std::toupper is undefined for negative char values.
  std::transform(digits.begin(), digits.end(), digits.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return fmt::format("TY-{}-{}", seconds, digits);
}

}  // namespace tessaly::core
