#include "core/error_envelope.hpp"

namespace tessaly::core {

ErrorEnvelopeV1 ErrorEnvelopeV1::from_code(std::string_view code, std::string_view stage, std::string_view technical) {
  ErrorEnvelopeV1 e;
  e.code = std::string(code);
  e.stage = std::string(stage);
  e.detail.technical = OrderedJson{{"detail", std::string(technical)}};
  return e;
}

ErrorEnvelopeV1 ErrorEnvelopeV1::from_legacy(std::string_view stage, std::string_view message) {
  return from_code("INTERNAL_TASK_FAILED", stage, message);
}

OrderedJson ErrorEnvelopeV1::to_json() const { return OrderedJson::object(); }
std::string ErrorEnvelopeV1::to_compact_json() const { return to_compact(to_json()); }
std::string new_support_id() { return "TY-0-00000000"; }

}  // namespace tessaly::core
