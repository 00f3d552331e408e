#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::appearance {

// Read and write time-out of a page connection's stream, and the deadline of each half of a
// command exchange: the write (plus a second per MiB it carries), and every read until the
// matching reply, counted from the end of the write.
inline constexpr std::chrono::milliseconds kCdpStreamTimeout{8000};
// The largest message read from a page: the replies this client asks for are well under 1 KiB, and
// a larger message fails the read.
inline constexpr std::size_t kCdpMessageMaxBytes = 1024 * 1024;
// Nesting and size limits of a page's JSON message.
inline constexpr core::JsonLimits kCdpJsonLimits{64, 100'000};

// One WebSocket connection to a DevTools page target on the loopback interface. Used by one
// thread, one command after another. Dropping it without close() just closes the socket.
class CdpPage {
 public:
  struct Impl;
  explicit CdpPage(std::unique_ptr<Impl> impl);
  CdpPage(CdpPage&&) noexcept;
  CdpPage& operator=(CdpPage&&) noexcept;
  ~CdpPage();

  // Sends a WebSocket close message and waits (within the time-out) for the page's answer.
  void close();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to `websocket_url`, an address that passed valid_cdp_websocket_url: TCP
// connect and the RFC 6455 opening handshake, with no Origin and no other extra header. Failure:
// "连接 Codex 页面失败: {}". With a `deadline`, every step on the connection (this opening, the
// commands, the close) also ends by then, whatever is left of its own time-out.
core::Result<CdpPage> open_cdp_page(const std::string& websocket_url,
                                    std::chrono::milliseconds timeout = kCdpStreamTimeout,
                                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Sends {"id","method","params"} as one text message and answers the first reply object whose
// `id` equals `id`; messages of other kinds and other ids are passed over, but the wait for the
// reply ends when the connection's time-out has passed since the command was written.
core::Result<core::Json> send_cdp_command(CdpPage& page, std::uint64_t id, std::string_view method,
                                          const core::Json& params);

}  // namespace tessaly::appearance
