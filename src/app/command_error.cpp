/*
 * Runs a failure text through friendly_error first, so that classification sees the rewritten
 * message, and writes the resulting envelope as the JSON text of a rejection.
 */
#include "app/command_error.hpp"

#include <exception>

#include "core/json.hpp"
#include "core/redaction.hpp"

namespace tessaly::app {

core::ErrorEnvelopeV1 command_error(std::string_view operation, std::string_view message) {
  return core::ErrorEnvelopeV1::from_legacy(operation, core::friendly_error(message));
}

std::string rejection_value(const core::ErrorEnvelopeV1& envelope) {
  try {
    return core::to_compact(envelope.to_json());
  } catch (const std::exception& ex) {
    return core::to_compact(core::Json(std::string(ex.what())));
  }
}

}  // namespace tessaly::app
