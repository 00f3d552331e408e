#pragma once

// The HTTP client on libcurl: time-outs, proxy and redirects, and answers whose body is read on demand.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tessaly::http {

using Header = std::pair<std::string, std::string>;
using Millis = std::chrono::milliseconds;

// Time-outs of a client. `read` bounds each wait for data and `write` each wait to send, also
// under an overall time-out. `overall` bounds the whole exchange of each request, the reading of
// its body included, unless the request sets its own. Zero means no limit.
struct HttpTimeouts {
  Millis connect{0};
  Millis read{0};
  Millis write{0};
  Millis overall{0};
};

// A transfer fails once it has moved fewer than `bytes_per_second` on average over `window`.
struct LowSpeedLimit {
  std::size_t bytes_per_second = 0;
  std::chrono::seconds window{0};
};
// A download too long for an overall time-out ends when its speed stays below what a real
// transfer meets.
inline constexpr LowSpeedLimit kDownloadLowSpeed{1024, std::chrono::seconds(30)};

struct HttpClientConfig {
  HttpTimeouts timeouts;
  // A libcurl proxy address, or "" for a direct connection. NO_PROXY is never consulted.
  std::string proxy;
  // Redirects followed before the next redirect answer becomes a transport failure.
  int max_redirects = 4;
  // False: a redirect answer is handed back as it is, and nothing is sent to its Location.
  bool follow_redirects = true;
  // A PEM file of certificates trusted besides the system's roots ("" for none).
  std::string extra_ca_file;
  // A numeric address ("127.0.0.1", "::1") that every connection to a host name goes to instead of
  // what the name resolves to, the name still being the request's host (its Host header, its TLS
  // name); "" for the resolver's choice. Hosts that are addresses are left alone.
  std::string connect_address;
};

// The first set and valid value of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy, or "". A value is valid when it reads as [scheme://][user[:password]@]host[:port][/]
// with scheme http, https, socks4, socks4a, socks5 or socks5h.
std::string proxy_from_environment();
// Whether one proxy variable's value passes that test.
bool is_valid_proxy(std::string_view value);

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Bounds the whole exchange, reading of the body included: the client's `overall` when unset,
  // none when zero.
  std::optional<Millis> overall_timeout;
  std::optional<LowSpeedLimit> low_speed;
};

struct Transfer;
struct CurlMulti;

// An answer whose body is read on demand. Dropping it before the end stops the transfer.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // Headers of the final answer in arrival order.
  const std::vector<Header>& headers() const;
  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The address that gave this answer (after redirects).
  const std::string& url() const;

  // Up to `capacity` bytes of the body; 0 at its end. A failure text names the reading error.
  core::Result<std::size_t> read_some(char* buffer, std::size_t capacity);
  // The body up to its end, but never more than `max_bytes` bytes; the rest is not read.
  core::Result<std::string> read_up_to(std::size_t max_bytes);

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// The beginning of the failure text when a request with a body is redirected to another origin.
inline constexpr std::string_view kRedirectedElsewhere = "the service redirected elsewhere";

// A blocking HTTP/1.1 client over libcurl. It keeps idle connections between requests and
// follows redirects itself: a hop to another origin (scheme, host, port) carries on only the
// headers without credentials (Accept, Accept-Encoding, Accept-Language, Content-Type,
// User-Agent), a hop within the origin keeps them all. A request with a body (a POST) follows
// no hop that leaves its origin: that redirect answer is a transport failure of kind
// redirect_refused whose text begins kRedirectedElsewhere, and nothing is sent to its Location. A header whose name or
// value holds CR, LF or NUL is refused before anything is sent. It is meant for one thread; one response at a time
// should be alive.
class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientConfig& config() const { return config_; }

  // An answer with any status, or the description of a transport failure (refused or timed-out
  // connections, DNS and TLS failures, proxy failures, too many redirects, a body redirected to
  // another origin). The failure's kind tells time-outs (connecting, answering, sending), DNS
  // failures and the refused redirect apart; a reading error of the body carries the same kinds.
  core::Result<HttpResponse> send(const HttpRequest& request);

 private:
  HttpClientConfig config_;
  std::shared_ptr<CurlMulti> multi_;
};

}  // namespace tessaly::http
