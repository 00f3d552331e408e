#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::fakes {

// One WebSocket frame as it travels (payload unmasked).
struct WsFrame {
  bool fin = true;
  std::uint8_t opcode = 1;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

// The server side of one accepted connection, written at the byte level (RFC 6455), so that a
// test can send what a page may send: fragments, 64-bit lengths, pings, binary and close frames.
class WsPeer {
 public:
  explicit WsPeer(int fd) : fd_(fd) {}
  // The next frame from the client, unmasked; nullopt when the connection ends. `masked` tells
  // whether the client masked it, as it must.
  std::optional<WsFrame> read_frame(bool* masked = nullptr);
  // The next text message, with fragments joined and control frames skipped; nullopt at the end.
  std::optional<std::string> read_text();
  void send_frame(const WsFrame& frame);
  void send_text(const std::string& text) { send_frame({true, 1, text}); }
  void send_raw(const std::string& bytes);
  // False once the client has closed or dropped the connection.
  bool connected() const;
  const std::string& request_head() const { return head_; }

 private:
  friend class FakeDevtoolsPage;
  friend class FakeDevtoolsEndpoint;
  bool read_head();
  void accept_upgrade();
  bool handshake();
  int fd_;
  std::string head_;
  std::string pending_;
};

// A DevTools page endpoint on a loopback port that serves one connection with `script` after the
// opening handshake, then closes it.
class FakeDevtoolsPage {
 public:
  using Script = std::function<void(WsPeer&)>;
  explicit FakeDevtoolsPage(Script script);
  ~FakeDevtoolsPage();
  FakeDevtoolsPage(const FakeDevtoolsPage&) = delete;
  FakeDevtoolsPage& operator=(const FakeDevtoolsPage&) = delete;

  int port() const { return port_; }
  std::string url() const;  // ws://127.0.0.1:<port>/devtools/page/FAKE1
  // The client's opening request head, once the connection was served.
  std::string request_head();

 private:
  int listener_ = -1;
  int port_ = 0;
  Script script_;
  std::string head_;
  std::thread thread_;
};

// A whole DevTools endpoint on one loopback port, serving connections until it is destroyed:
// GET /json/list answers `list(port)` as JSON, and every WebSocket connection is handed to
// `page` on a thread of its own after the opening handshake.
class FakeDevtoolsEndpoint {
 public:
  using List = std::function<std::string(int port)>;
  using Script = std::function<void(WsPeer&)>;
  FakeDevtoolsEndpoint(List list, Script page);
  ~FakeDevtoolsEndpoint();
  FakeDevtoolsEndpoint(const FakeDevtoolsEndpoint&) = delete;
  FakeDevtoolsEndpoint& operator=(const FakeDevtoolsEndpoint&) = delete;

  int port() const { return port_; }
  // ws://127.0.0.1:<port>/devtools/page/<token>
  std::string page_url(const std::string& token) const;
  int list_requests() const { return list_requests_; }
  int page_connections() const { return page_connections_; }

 private:
  void serve(int fd);
  int listener_ = -1;
  int port_ = 0;
  List list_;
  Script page_;
  std::atomic<int> list_requests_{0};
  std::atomic<int> page_connections_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

// A page script for FakeDevtoolsEndpoint that answers every command with the string value
// `value` at /result/result/value, until the client goes away.
FakeDevtoolsEndpoint::Script answer_every_command_with(std::string value);

}  // namespace tessaly::fakes
