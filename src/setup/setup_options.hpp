#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::setup {

// The argument `options` of start_setup.
struct SetupOptions {
  std::string gateway;  // the service address as typed; may be empty
  std::string model;    // empty: the first listed model
  std::string key;      // empty: the saved key, or none
  bool no_auth = false;
  bool install_official_app = true;
};

inline constexpr const char* kOllamaDefaultGateway = "http://127.0.0.1:11434/v1";
// A typed key longer than secrets::kMaxAccessKeyBytes, in the setup and the connection test.
inline constexpr const char* kKeyLengthText = "Access Key 长度异常";

// Reads the JSON argument: an object with the keys gateway (required), model, key, noAuth and
// installChatgpt (others ignored), or an array of one to five values in that order. The failure
// text names the offending key and the reason, for the window shell's own argument rejection.
core::Result<SetupOptions> setup_options_from_json(const core::Json& value);

// Trims key and model, bounds the key and resolves the address. An address error comes first.
core::Result<SetupOptions> resolve_options(const SetupOptions& options);

// The canonical service address (ending in /v1) for a typed address and the trimmed key. White
// space and U+FEFF at the ends of the address go. A path ending in an endpoint (/models,
// /responses or /chat/completions, with or without a final "/") loses the endpoint first, so that
// a pasted endpoint address names its service.
// An empty address with a platform key means the platform gateway; an empty one otherwise, or one
// of slashes only, the local Ollama server.
core::Result<std::string> resolve_gateway(std::string_view gateway, const std::optional<std::string>& key);

}  // namespace tessaly::setup
