#pragma once

// How a command's failure text becomes the error envelope the page receives.

#include <string>
#include <string_view>

#include "core/error_envelope.hpp"

namespace tessaly::app {

// A failure text as the page receives it: masked by the marker step, "Transport(Transport" made
// readable, then classified under `operation` into an envelope whose stage is `operation`.
core::ErrorEnvelopeV1 command_error(std::string_view operation, std::string_view message);

// The rejection value of an envelope: its compact JSON object, or (should writing fail) the JSON
// string of the writer's error text.
std::string rejection_value(const core::ErrorEnvelopeV1& envelope);

}  // namespace tessaly::app
