#include "appearance/cdp_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <optional>

#include "core/url.hpp"

namespace tessaly::appearance {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct CdpPage::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::chrono::milliseconds timeout;
  std::optional<std::chrono::steady_clock::time_point> hard_deadline;

  Impl(std::chrono::milliseconds t, std::optional<std::chrono::steady_clock::time_point> d)
      : timeout(t), hard_deadline(d) {}

  // Runs the operation started by `start` to its end, or cancels it once the time-out passes (or
  // `deadline`, when that comes first). `start` receives the completion handler to pass to the
  // asynchronous call.
  template <class Start>
  error_code run(Start&& start, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                 std::optional<std::chrono::milliseconds> longest = std::nullopt) {
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    auto budget = longest.value_or(timeout);
    if (hard_deadline && (!deadline || *hard_deadline < *deadline)) deadline = hard_deadline;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      budget = std::clamp(left, std::chrono::milliseconds(0), budget);
    }
    io.restart();
    io.run_for(budget);
    if (!result) {
      error_code ignored;
      beast::get_lowest_layer(ws).cancel(ignored);
      beast::get_lowest_layer(ws).close(ignored);
      io.restart();
      io.run();
      return beast::error::timeout;
    }
    return *result;
  }
};

CdpPage::CdpPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpPage::CdpPage(CdpPage&&) noexcept = default;
CdpPage& CdpPage::operator=(CdpPage&&) noexcept = default;
CdpPage::~CdpPage() = default;

void CdpPage::close() {
  if (!impl_ || !impl_->ws.is_open()) return;
  (void)impl_->run([&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); });
}

core::Result<CdpPage> open_cdp_page(const std::string& websocket_url, std::chrono::milliseconds timeout,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto fail = [](std::string_view why) { return core::err("连接 Codex 页面失败: " + std::string(why)); };
  // The address already passed the DevTools address rule (scheme ws); the http parser reads the rest.
  if (!websocket_url.starts_with("ws://")) return fail("不是 ws 地址");
  auto url = core::parse_url("http://" + websocket_url.substr(5));
  if (!url) return fail(url.error());
  std::string host = url->host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::uint16_t port = url->port_or_default();

  auto impl = std::make_unique<CdpPage::Impl>(timeout, deadline);
  CdpPage::Impl& c = *impl;

  tcp::resolver resolver(c.io);
  tcp::resolver::results_type endpoints;
  error_code ec = c.run([&](auto handler) {
    resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                           [&, handler](error_code e, tcp::resolver::results_type r) mutable {
                             endpoints = std::move(r);
                             handler(e);
                           });
  });
  if (ec) return fail(ec.message());
  ec = c.run([&](auto handler) { asio::async_connect(c.ws.next_layer(), endpoints, handler); });
  if (ec) return fail(ec.message());
  // A message longer than the stream's write buffer goes out in several writes; without this the
  // last of them waits for the peer's delayed acknowledgement of the first (about 40 ms).
  c.ws.next_layer().set_option(tcp::no_delay(true), ec);

  // Nothing beyond the handshake's own fields: no Origin, no User-Agent.
  c.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.erase(beast::http::field::origin);
  }));
  c.ws.read_message_max(kCdpMessageMaxBytes);
  std::string host_field = url->host_and_port();
  if (!url->port) host_field += ":" + std::to_string(port);
  ec = c.run([&](auto handler) { c.ws.async_handshake(host_field, url->pathname(), handler); });
  if (ec) return fail(ec.message());
  return CdpPage(std::move(impl));
}

core::Result<core::Json> send_cdp_command(CdpPage& page, std::uint64_t id, std::string_view method,
                                          const core::Json& params) {
  CdpPage::Impl& c = page.impl();
  core::Json command = {{"id", id}, {"method", std::string(method)}, {"params", params}};
  std::string text = core::to_compact(command);
  c.ws.text(true);
  // Whole deadlines, not idle ones: the write gets the time-out plus a second per MiB it carries
  // (a page that reads slowly cannot hold it), and the reply the time-out from the end of the write
  // (a page that keeps sending other messages cannot hold that).
  auto deadline = std::chrono::steady_clock::now() + c.timeout + std::chrono::seconds(text.size() >> 20);
  error_code ec = c.run([&](auto handler) { c.ws.async_write(asio::buffer(text), handler); }, deadline,
                        c.timeout + std::chrono::seconds(text.size() >> 20));
  if (ec) return core::err("发送主题命令失败: " + ec.message());
  deadline = std::chrono::steady_clock::now() + c.timeout;

  for (;;) {
    beast::flat_buffer buffer;
    ec = c.run([&](auto handler) { c.ws.async_read(buffer, handler); }, deadline);
    if (ec) return core::err("读取主题命令结果失败: " + ec.message());
    if (!c.ws.got_text()) continue;
    auto reply = core::parse_json(beast::buffers_to_string(buffer.data()), kCdpJsonLimits);
    if (!reply) return core::err("解析主题命令结果失败: " + reply.error());
    if (!reply->is_object()) continue;
    auto found = reply->find("id");
    if (found == reply->end() || !found->is_number_integer() || found->is_number_float()) continue;
    if (found->is_number_unsigned()
            ? found->get<std::uint64_t>() != id
            : (found->get<std::int64_t>() < 0 || static_cast<std::uint64_t>(found->get<std::int64_t>()) != id))
      continue;
    if (auto error = reply->find("error"); error != reply->end())
      return core::err("Codex 拒绝主题命令: " + core::to_compact(*error));
    return std::move(reply).value();
  }
}

}  // namespace tessaly::appearance
