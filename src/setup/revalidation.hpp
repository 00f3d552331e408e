#pragma once

// Proving the saved service again outside a setup run (a repair action of the status subsystem,
// which holds the operation gate). Touches only the Responses verification of the install state.

#include <string>

#include "core/result.hpp"

namespace tessaly::setup {

// Reads the model list and sends the Responses test request for the saved service and the model
// Codex uses (the saved one, or the one the user chose in config.toml over the saved service). On
// success renews `responsesVerifiedAt` and `responsesProtocol` and answers
// "模型服务已重新验证，模型 {} 可用，协议为 {}"; when the model is no longer listed or the request
// fails, withdraws them and fails. Failures before the model list leave the state untouched.
core::Result<std::string> revalidate_saved_router();

}  // namespace tessaly::setup
