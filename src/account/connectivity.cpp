/*
 * Tests whether the usage and token endpoints can be reached, without sending any credentials.
 * Each probe runs on its own thread and yields a check whose state is ok, geo_blocked or
 * unreachable; the two states are then folded into one verdict and message. An HTTP answer counts
 * as reachable whatever its status, so only transport failures and the region marker count against
 * an endpoint.
 */
#include "account/connectivity.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "account/usage_client.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/utf8_lossy.hpp"
#include "http/http_client.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::account {
namespace {

using core::OrderedJson;
using Clock = std::chrono::steady_clock;

// The order of the tests decides mixed results: ok with geo_blocked gives blocked, because the
// region test precedes the partial one, while ok with unreachable gives partial. The message is
// set in the same branch as the verdict so that the two agree.
std::string overall_of(const std::string& a, const std::string& b, std::string& message) {
  if (a == "ok" && b == "ok") {
    message = "可以正常连接 Codex 服务";
    return "ok";
  }
  if (a == "geo_blocked" || b == "geo_blocked") {
    message = "当前网络被 Codex 服务地区限制，请切换到可用的代理网络后重新检测";
    return "blocked";
  }
  if (a == "ok" || b == "ok") {
    message = "部分 Codex 服务不可达，导入可能失败，请检查网络或代理设置";
    return "partial";
  }
  message = "无法连接 Codex 服务，请检查网络连接或代理设置后重新检测";
  return "blocked";
}

}  // namespace

// The state starts as ok and only the region marker changes it. A 401 without a body is therefore
// ok, as the service did answer. An absent body means there was nothing to search.
EndpointCheckV1 EndpointCheckV1::http(std::string label, std::string host, std::uint16_t status,
                                      const std::optional<std::string>& body, std::uint64_t latency_ms) {
  EndpointCheckV1 c{std::move(label), std::move(host), "ok", status, latency_ms, ""};
  if (body && body->find(kRegionMarker) != std::string::npos) {
    c.state = "geo_blocked";
    c.detail = "服务返回地区限制（HTTP " + std::to_string(status) + "），当前网络地区不可用";
  } else {
    c.detail = "服务可达（HTTP " + std::to_string(status) + "）";
  }
  return c;
}

// No status exists for a failed exchange, so http_code stays empty and becomes null in the JSON.
// Timeouts and DNS failures get fixed advice; other kinds show the error's own message.
EndpointCheckV1 EndpointCheckV1::transport(std::string label, std::string host, const core::Error& failure,
                                           std::uint64_t latency_ms) {
  EndpointCheckV1 c{std::move(label), std::move(host), "unreachable", std::nullopt, latency_ms, ""};
  if (core::is_timeout(failure.kind)) {
    c.detail = "连接超时，网络不可达或被拦截";
  } else if (failure.kind == core::ErrorKind::dns) {
    c.detail = "域名解析失败，请检查网络或 DNS 设置";
  } else {
    c.detail = "无法连接：" + failure.message;
  }
  return c;
}

// Stands in for a probe that produced no result, which is why host is empty and latency is 0.
EndpointCheckV1 EndpointCheckV1::internal(std::string label) {
  return EndpointCheckV1{std::move(label), "", "unreachable", std::nullopt, 0, "检测任务异常结束"};
}

OrderedJson EndpointCheckV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["label"] = label;
  j["host"] = host;
  j["state"] = state;
  j["httpCode"] = http_code ? OrderedJson(*http_code) : OrderedJson(nullptr);
  j["latencyMs"] = latency_ms;
  j["detail"] = detail;
  return j;
}

OrderedJson CodexConnectivityV1::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schemaVersion"] = 1;
  j["checkedAt"] = checked_at;
  j["overall"] = overall;
  j["message"] = message;
  j["usageEndpoint"] = usage_endpoint.to_json();
  j["authEndpoint"] = auth_endpoint.to_json();
  return j;
}

bool is_loopback_probe_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // A parsed IPv4 host is dotted decimal; its first number is 127.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

EndpointCheckV1 probe_endpoint(std::string label, std::string_view address, ProbeMethod method) {
  std::string host;
  // An address that does not parse leaves host empty and is still handed to the client, whose
  // failure then becomes the result.
  if (auto url = core::parse_url(address); url.ok()) host = url->host;

  http::HttpClientConfig config;
  const std::chrono::milliseconds four_seconds(4000);
  config.timeouts = {four_seconds, four_seconds, four_seconds, kProbeDeadline};
  // For a loopback host the environment's proxy is not consulted, since a proxy would resolve
  // loopback to its own machine.
  config.proxy = is_loopback_probe_host(host) ? std::string() : http::proxy_from_environment();
  http::HttpClient client(config);
  http::HttpRequest request;
  request.url = std::string(address);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kCodexUserAgent)}};
  if (method == ProbeMethod::Post) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    // An empty JSON object carries no token; a refusal of it is still proof that the endpoint
    // answers.
    request.body = "{}";
  }

  const auto start = Clock::now();
  auto response = client.send(request);
  // Taken as soon as send returns, so time spent reading the body below is not part of the
  // latency.
  const auto latency =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  if (!response.ok())
    return EndpointCheckV1::transport(std::move(label), std::move(host), std::move(response).take_error(), latency);
  const auto status = static_cast<std::uint16_t>(response->status());
  std::optional<std::string> body;
  // The body is read, up to kProbeBodyCap, only for statuses below 400; from 400 on, the status
  // alone makes the endpoint reachable.
  if (status < 400) {
    auto bytes = response->read_up_to(kProbeBodyCap);
    // A body still arriving at the deadline is no answer in time.
    if (!bytes.ok() && core::is_timeout(bytes.error_kind()))
      return EndpointCheckV1::transport(std::move(label), std::move(host), std::move(bytes).take_error(), latency);
    // A read failure other than a timeout leaves body empty, and the check is then judged by its
    // status. Lossy decoding keeps stray bytes from preventing the marker search.
    if (bytes.ok()) body = core::utf8_lossy(*bytes);
  }
  return EndpointCheckV1::http(std::move(label), std::move(host), status, body, latency);
}

core::Result<CodexConnectivityV1> check_codex_connectivity(std::string_view api_base, std::string_view token_endpoint) {
  const std::string usage_address = usage_url(api_base);
  const std::string token_address = core::trim(token_endpoint);
  auto start = [](const char* label, std::string address, ProbeMethod method) {
    // The task owns its address because the thread is detached and may outlive this call. label is
    // kept as a bare pointer, so it must be a string literal.
    std::packaged_task<EndpointCheckV1()> task(
        [label, address = std::move(address), method] { return probe_endpoint(label, address, method); });
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
  };
  std::future<EndpointCheckV1> usage, auth;
  // Creating a thread can throw. If the second start fails, returning does not wait for the first
  // probe, because a packaged_task's future does not block when destroyed.
  try {
    usage = start("用量接口", usage_address, ProbeMethod::Get);
    auth = start("登录刷新", token_address, ProbeMethod::Post);
  } catch (const std::exception& ex) {
    return core::err(std::string("连接检测任务失败: ") + ex.what());
  }
  auto finish = [](std::future<EndpointCheckV1>& f, const char* label) {
    if (!f.valid()) return EndpointCheckV1::internal(label);
    try {
      // get rethrows what the probe threw; catching it here costs only that endpoint's row and
      // keeps the other result.
      return f.get();
    } catch (...) {
      return EndpointCheckV1::internal(label);
    }
  };
  CodexConnectivityV1 result;
  // Both probes are already running, so waiting in turn adds no delay: 300 ms and 900 ms take
  // about 900 together, not 1200.
  result.usage_endpoint = finish(usage, "用量接口");
  result.auth_endpoint = finish(auth, "登录刷新");
  TESSALY_TRY_ASSIGN(result.checked_at, rfc3339_now());
  result.overall = overall_of(result.usage_endpoint.state, result.auth_endpoint.state, result.message);
  return result;
}

}  // namespace tessaly::account
