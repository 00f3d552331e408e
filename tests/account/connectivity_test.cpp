/*
 * Checks how the reachability of two service endpoints is judged, first on results built directly
 * from a status or an error, then through check_codex_connectivity against a scripted HTTP service
 * on the loopback. An end-to-end test registers its replies before the call and afterwards reads
 * the per-endpoint states, the overall verdict and the requests the service recorded. The proxy
 * variables belong to the whole process, so these tests clear them before the first request.
 */
#include "account/connectivity.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_model_service.hpp"
#include "fakes/fake_proxy.hpp"

namespace tessaly::account {
namespace {

using fakes::FakeModelService;
using fakes::FakeReply;

// Both spellings are removed because either may be set on the machine running the tests. With a
// proxy left in place, the names under .invalid would be answered by the proxy instead of failing
// in DNS.
void clear_proxies() {
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    ::unsetenv(v);
}

TEST(EndpointCheck, OutcomeTable) {
  // An HTTP error still proves that the service can be reached, so 401 without credentials gives
  // state ok.
  auto ok = EndpointCheckV1::http("用量接口", "h", 401, std::nullopt, 12);
  EXPECT_EQ(
      core::to_compact(ok.to_json()),
      R"({"label":"用量接口","host":"h","state":"ok","httpCode":401,"latencyMs":12,"detail":"服务可达（HTTP 401）"})");
  // The region marker outweighs a successful status, and it is found anywhere in the body, here
  // after "x ".
  auto geo = EndpointCheckV1::http("l", "h", 200, std::string("x unsupported_country_region_territory"), 1);
  EXPECT_EQ(geo.state, "geo_blocked");
  EXPECT_EQ(geo.detail, "服务返回地区限制（HTTP 200），当前网络地区不可用");

  // Judged by the failure's kind; the words are only shown.
  using core::ErrorKind;
  // The last row mentions both resolving and a timeout, yet its kind is other, so it gets the
  // general prefix followed by the message unchanged.
  const std::pair<core::Error, const char*> failures[] = {
      {{"connection to h:443 timed out", ErrorKind::connect_timeout}, "连接超时，网络不可达或被拦截"},
      {{"operation timed out waiting for h:443", ErrorKind::answer_timeout}, "连接超时，网络不可达或被拦截"},
      {{"timed out sending the request to h:443", ErrorKind::send_timeout}, "连接超时，网络不可达或被拦截"},
      {{"dns error: failed to resolve host of h:443", ErrorKind::dns}, "域名解析失败，请检查网络或 DNS 设置"},
      {{"failed to connect to h:1: Connection refused", ErrorKind::other},
       "无法连接：failed to connect to h:1: Connection refused"},
      {{"proxy error: resolve timed out", ErrorKind::other}, "无法连接：proxy error: resolve timed out"},
  };
  for (const auto& [failure, detail] : failures) {
    auto c = EndpointCheckV1::transport("l", "h", failure, 3);
    EXPECT_EQ(c.state, "unreachable");
    EXPECT_FALSE(c.http_code);
    EXPECT_EQ(c.detail, detail) << failure.message;
  }
  // A check that broke off has no answer to report: httpCode is present as null, while the host is
  // empty and the latency is 0.
  EXPECT_EQ(
      core::to_compact(EndpointCheckV1::internal("登录刷新").to_json()),
      R"({"label":"登录刷新","host":"","state":"unreachable","httpCode":null,"latencyMs":0,"detail":"检测任务异常结束"})");
}

TEST(EndpointCheck, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.9.8.7", "[::1]"}) EXPECT_TRUE(is_loopback_probe_host(h)) << h;
  // "127.example.com" is a DNS name despite its first label, so comparing only the leading "127."
  // would wrongly accept it.
  for (const char* h : {"", "127.example.com", "128.0.0.1", "[::2]", "localhost.example"})
    EXPECT_FALSE(is_loopback_probe_host(h)) << h;
}

TEST(Connectivity, BothAnswerWithoutCredentials) {
  clear_proxies();
  FakeModelService service;
  service.on("GET", "/api/wham/usage", FakeReply::json(R"({"detail":"no token"})", 401));
  service.on("POST", "/oauth/token", FakeReply::json(R"({"error":"invalid_request"})", 400));
  // The trailing slashes and surrounding blanks must go before the paths are joined, or the
  // requests would miss the two paths registered above.
  auto r = check_codex_connectivity(service.origin() + "/api///", "  " + service.origin() + "/oauth/token  ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->overall, "ok");
  EXPECT_EQ(r->message, "可以正常连接 Codex 服务");
  EXPECT_EQ(r->usage_endpoint.detail, "服务可达（HTTP 401）");
  EXPECT_EQ(r->auth_endpoint.detail, "服务可达（HTTP 400）");
  EXPECT_EQ(r->usage_endpoint.host, "127.0.0.1");
  // Twenty characters is the length of a UTC time in whole seconds, such as 2025-05-01T10:00:00Z.
  EXPECT_EQ(r->checked_at.size(), 20u);

  auto get = service.requests_to("/api/wham/usage");
  ASSERT_EQ(get.size(), 1u);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : get[0].headers)
    if (h.first != "host") headers.push_back(h);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"accept", "application/json"},
                                                                       {"user-agent", "codex_cli_rs/0.9.16"}}));
  auto post = service.requests_to("/oauth/token");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].body, "{}");
  EXPECT_EQ(post[0].header("content-type"), "application/json");
  EXPECT_FALSE(post[0].header("authorization"));
}

TEST(Connectivity, RegionMarker) {
  clear_proxies();
  FakeModelService service;
  service.on("GET", "/wham/usage", FakeReply::json(R"({"error":{"code":"unsupported_country_region_territory"}})"));
  service.on("POST", "/oauth/token", FakeReply::json("{}"));
  auto blocked = check_codex_connectivity(service.origin(), service.origin() + "/oauth/token");
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(blocked->usage_endpoint.state, "geo_blocked");
  // One region-blocked endpoint is enough for blocked, even though the other one answered
  // normally.
  EXPECT_EQ(blocked->overall, "blocked");
  EXPECT_EQ(blocked->message, "当前网络被 Codex 服务地区限制，请切换到可用的代理网络后重新检测");

  // 400 and above: the body is not read. Beyond the first 8,193 bytes: not found.
  service.on("GET", "/wham/usage", FakeReply::json("unsupported_country_region_territory", 403));
  // 8,183 spaces come first, so only the first 10 of the marker's 36 characters lie within the
  // 8,193 bytes examined and the match fails.
  service.on("POST", "/oauth/token",
             FakeReply::json(std::string(8'193 - 10, ' ') + "unsupported_country_region_territory"));
  auto ok = check_codex_connectivity(service.origin(), service.origin() + "/oauth/token");
  EXPECT_EQ(ok->usage_endpoint.state, "ok");
  EXPECT_EQ(ok->usage_endpoint.detail, "服务可达（HTTP 403）");
  EXPECT_EQ(ok->auth_endpoint.state, "ok");
  EXPECT_EQ(ok->overall, "ok");
}

TEST(Connectivity, UnreachableEndpoints) {
  clear_proxies();
  FakeModelService service;
  service.on("GET", "/wham/usage", FakeReply::json("{}"));
  // Port 1 on the loopback is expected to have no listener, so the connection is refused at once
  // instead of timing out.
  auto partial = check_codex_connectivity(service.origin(), "http://127.0.0.1:1/oauth/token");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->overall, "partial");
  EXPECT_EQ(partial->message, "部分 Codex 服务不可达，导入可能失败，请检查网络或代理设置");
  EXPECT_EQ(partial->auth_endpoint.detail.rfind("无法连接：", 0), 0u) << partial->auth_endpoint.detail;
  EXPECT_NE(partial->auth_endpoint.detail.find("Connection refused"), std::string::npos);

  // The .invalid domain is reserved and never resolves. With both endpoints unreachable the
  // verdict is blocked rather than partial, and its message differs from the one for a region
  // block.
  auto dns = check_codex_connectivity("https://codex.invalid/api", "https://auth.invalid/oauth/token");
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ(dns->usage_endpoint.detail, "域名解析失败，请检查网络或 DNS 设置");
  EXPECT_EQ(dns->auth_endpoint.detail, "域名解析失败，请检查网络或 DNS 设置");
  EXPECT_EQ(dns->overall, "blocked");
  EXPECT_EQ(dns->message, "无法连接 Codex 服务，请检查网络连接或代理设置后重新检测");

  // A malformed address does not fail the whole call: it becomes an unreachable endpoint with no
  // host.
  auto not_url = check_codex_connectivity(service.origin(), "not an address");
  EXPECT_EQ(not_url->auth_endpoint.state, "unreachable");
  EXPECT_EQ(not_url->auth_endpoint.host, "");
}

TEST(Connectivity, AHangingServiceTimesOutAfterFourSeconds) {
  clear_proxies();
  FakeModelService service;
  FakeReply hang = FakeReply::json("{}");
  // The delay exceeds the four-second limit, so a probe that waited for the reply would report at
  // least 6,000 ms and state ok.
  hang.delay = std::chrono::milliseconds(6000);
  service.on("GET", "/wham/usage", hang);
  service.on("POST", "/oauth/token", hang);
  auto r = check_codex_connectivity(service.origin(), service.origin() + "/oauth/token");
  ASSERT_TRUE(r.ok());
  for (const auto* c : {&r->usage_endpoint, &r->auth_endpoint}) {
    EXPECT_EQ(c->detail, "连接超时，网络不可达或被拦截");
    // The lower bound allows 100 ms of timer slack under four seconds; the upper one stays below
    // the reply's delay, which proves that the probe gave up by itself.
    EXPECT_GE(c->latency_ms, 3900u);
    EXPECT_LT(c->latency_ms, 5900u);
  }
}

TEST(Connectivity, LoopbackDirectOthersThroughTheProxy) {
  clear_proxies();
  FakeModelService service;
  fakes::FakeProxy proxy;
  ::setenv("ALL_PROXY", proxy.address().c_str(), 1);
  service.on("GET", "/wham/usage", FakeReply::json("{}"));
  auto r =
      check_codex_connectivity("http://localhost:" + std::to_string(service.port()), "http://auth.invalid/oauth/token");
  ::unsetenv("ALL_PROXY");
  // The proxy variable is removed before this line because a failing ASSERT_TRUE leaves the test
  // at once and would keep it set for later tests.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->usage_endpoint.detail, "服务可达（HTTP 200）");
  EXPECT_EQ(r->auth_endpoint.detail, "服务可达（HTTP 502）") << "the proxy answered for the name it cannot reach";
  // The full URL in the request line is the form sent to a proxy. Comparing the whole list also
  // shows that the localhost request did not pass through it.
  EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"POST http://auth.invalid/oauth/token HTTP/1.1"});
  EXPECT_EQ(service.requests_to("/wham/usage").size(), 1u);
}

}  // namespace
}  // namespace tessaly::account
