#pragma once

// The client of a model service: its model list and the Responses test request.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "http/http_client.hpp"

namespace tessaly::router {

// One model of a service's list.
struct ModelEntry {
  std::string id;                                            // trimmed, never empty
  std::optional<std::vector<std::string>> input_modalities;  // trimmed, lower-case, service order
  bool operator==(const ModelEntry&) const = default;
};

// Proof that the service completed a Responses request for the model.
struct ResponsesProbeResult {
  std::string protocol;  // "sse" or "json"
  std::string model;
  std::optional<std::string> request_id;
  bool completed = true;
};

struct RouterClientSettings {
  tessaly::http::HttpClientConfig http;
  tessaly::http::Millis models_timeout{12000};
  tessaly::http::Millis responses_timeout{90000};

  // Connect 4 s, read 90 s, write 8 s, the proxy from the environment; 12 s for the model
  // list and 90 s for the test request.
  static RouterClientSettings standard();
};

// Limits of a model list.
inline constexpr std::size_t kMaxResponseBody = 1048576;
inline constexpr std::size_t kMaxModelElements = 2001;
inline constexpr std::size_t kMaxModels = 2000;

// The client of one model service, built for one operation.
class RouterClient {
 public:
  // `base_url` is the normalised service address (ending in "/v1"); trailing "/" are dropped.
  RouterClient(std::string_view base_url, std::optional<std::string> bearer);
  RouterClient(std::string_view base_url, std::optional<std::string> bearer, RouterClientSettings settings);

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& bearer() const { return bearer_; }

  // Failure texts (and the request id) never hold the bearer: it is masked as "[redacted]".
  // GET /models: sorted by id (byte order), without duplicates, never empty.
  core::Result<std::vector<ModelEntry>> fetch_model_entries();
  core::Result<std::vector<std::string>> fetch_models();

  // A small streamed POST /responses that must complete for exactly `model`.
  core::Result<ResponsesProbeResult> probe_responses(std::string_view model);

 private:
  std::vector<http::Header> auth_headers() const;
  core::Result<std::vector<ModelEntry>> fetch_model_entries_unmasked();
  core::Result<ResponsesProbeResult> probe_responses_unmasked(std::string_view model);

  std::string base_url_;
  std::optional<std::string> bearer_;
  RouterClientSettings settings_;
  std::unique_ptr<http::HttpClient> agent_;
};

// Each address the system's resolver gives for the host name `host` (any family, stream sockets,
// no flags: as Codex asks it), in numeric form ("::1", "127.0.0.1"), once each, in the resolver's
// order. Empty when the name resolves to nothing.
std::vector<std::string> resolve_host(const std::string& host);

// For each numeric address, whether something accepts a TCP connection at it on `port` within
// `timeout` (all are tried at once). Nothing is sent.
std::vector<bool> accepting_addresses(const std::vector<std::string>& addresses, std::uint16_t port,
                                      http::Millis timeout);

// The body up to 1 MiB; "读取 {label} 响应失败: ..." or "{label} 响应超过安全大小限制".
core::Result<std::string> read_limited(http::HttpResponse& response, std::string_view label);

// One element of the list's "data"; nullopt when it gives no entry.
std::optional<ModelEntry> parse_model_entry(const core::Json& element);

// The exact compact body of the test request.
std::string responses_probe_body(std::string_view model);

// A body read in pieces: up to the capacity asked for, 0 at its end.
using BodyReader = std::function<core::Result<std::size_t>(char* buffer, std::size_t capacity)>;
// Reads a body as the Responses event stream, line by line, at most 1 MiB: success at the first
// completed response for `model`, else the stream's failure text.
core::Status read_responses_stream(const BodyReader& read, std::string_view model);

// One server-sent event: true when it completes the response, false to read on.
core::Result<bool> process_sse_event(std::string_view event, std::string_view data, std::string_view model);

// Checks a completed response object against the requested model.
core::Status validate_completed_response(const core::Json& value, std::string_view model);

}  // namespace tessaly::router
