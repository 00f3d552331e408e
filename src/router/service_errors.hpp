#pragma once

// A failed request to the model service and the user text that names it.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::http {
class HttpResponse;
}  // namespace tessaly::http

namespace tessaly::router {

// A failed request to the model service: a transport failure with the HTTP client's
// description and kind, or an answer with status 400 or more and its body as text.
struct RequestFailure {
  bool transport = true;
  std::string description;                        // transport failures
  core::ErrorKind kind = core::ErrorKind::other;  // transport failures
  int status = 0;                                 // HTTP failures
  std::optional<std::string> body;                // absent when it could not be read or was over 10 MiB

  static RequestFailure from_transport(core::Error error);
  static RequestFailure from_status(int status, std::optional<std::string> body);
  // Reads up to 10 MiB of a failed answer's body, invalid UTF-8 replaced by U+FFFD.
  static RequestFailure from_response(http::HttpResponse& response);
};

// The Ollama port.
inline constexpr int kOllamaPort = 11434;

// Host localhost, 127.0.0.1 or [::1], on port 11434 (explicit or the scheme's default).
bool is_local_ollama_gateway(std::string_view address);

// The user text for a failed request named by `label` ("GET /models", "POST /responses") to
// the service at `base_url`. The service's own words (its message, its code) are first kept within
// the bound of a line (core::bounded_line), then have `secret` (the bearer sent) masked; the message
// is then cut to 200 characters. A start of the secret left at either cut is masked as well.
std::string http_error(std::string_view label, std::string_view base_url, const RequestFailure& failure,
                       std::string_view secret = {});

}  // namespace tessaly::router
