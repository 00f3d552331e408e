#pragma once

// Reachability of the two Codex endpoints, probed at the same time without credentials.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::account {

inline constexpr std::string_view kRegionMarker = "unsupported_country_region_territory";
inline constexpr std::size_t kProbeBodyCap = 8'193;
// Each probe, its body included, ends within this time.
inline constexpr std::chrono::milliseconds kProbeDeadline{8000};

struct EndpointCheckV1 {
  std::string label;
  std::string host;
  std::string state;  // "ok", "geo_blocked", "unreachable"
  std::optional<std::uint16_t> http_code;
  std::uint64_t latency_ms = 0;
  std::string detail;

  // A probe that got an answer; the region marker is looked for in the body when there is one.
  static EndpointCheckV1 http(std::string label, std::string host, std::uint16_t status,
                              const std::optional<std::string>& body, std::uint64_t latency_ms);
  // A probe without an answer, judged by the kind of the transport's failure.
  static EndpointCheckV1 transport(std::string label, std::string host, const core::Error& failure,
                                   std::uint64_t latency_ms);
  // A probe thread that ended without a result.
  static EndpointCheckV1 internal(std::string label);

  core::OrderedJson to_json() const;
};

struct CodexConnectivityV1 {
  std::string checked_at;
  std::string overall;
  std::string message;
  EndpointCheckV1 usage_endpoint;
  EndpointCheckV1 auth_endpoint;

  core::OrderedJson to_json() const;
};

// localhost, any 127.x address, [::1]; an empty host is none.
bool is_loopback_probe_host(std::string_view host);

enum class ProbeMethod { Get, Post };
// 4 s time-outs; loopback hosts directly, others through the environment's proxy.
EndpointCheckV1 probe_endpoint(std::string label, std::string_view address, ProbeMethod method);

core::Result<CodexConnectivityV1> check_codex_connectivity(std::string_view api_base, std::string_view token_endpoint);

}  // namespace tessaly::account
