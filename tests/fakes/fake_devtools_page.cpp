/*
 * Plays the server side of WebSocket on loopback sockets, building and parsing the frames by hand.
 * Received bytes gather in pending_, from which first the request head and then the frames are
 * cut, so bytes that arrive early wait for the next read. FakeDevtoolsPage accepts one connection
 * and runs its script after the handshake; FakeDevtoolsEndpoint keeps accepting and gives each
 * connection a thread that answers the list request or runs the page script. Both listen before
 * their thread starts, so a client may connect as soon as the constructor returns.
 */
#include "fake_devtools_page.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <sodium.h>

#include <cctype>
#include <cerrno>

namespace tessaly::fakes {
namespace {

// The Sec-WebSocket-Accept value of RFC 6455: base64 of the SHA-1 of the client's key followed by
// the protocol's fixed GUID. The 20 digest bytes become 28 characters and a NUL, well within
// `out`.
std::string accept_key(const std::string& key) {
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// `name` must be lower case, since it is looked up in a lowered copy of the head. The value is cut
// from the original at the same offsets, because the base64 key is case-sensitive. An absent
// header gives an empty string.
std::string header_value(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  std::size_t start = at + 3 + name.size();
  std::size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

}  // namespace

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process. On an error the rest is dropped without a report; connected() can tell
// afterwards.
void WsPeer::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// MSG_PEEK leaves the byte in the socket for read_frame. A result of 0 means the client closed;
// EAGAIN means the connection is open but idle.
bool WsPeer::connected() const {
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool WsPeer::read_head() {
  char buf[4096];
  while (pending_.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // The 4 takes in the blank line; whatever follows it stays in pending_ as the start of the first
  // frame.
  std::size_t end = pending_.find("\r\n\r\n") + 4;
  head_ = pending_.substr(0, end);
  pending_.erase(0, end);
  return true;
}

bool WsPeer::handshake() {
  if (!read_head()) return false;
  accept_upgrade();
  return true;
}

void WsPeer::accept_upgrade() {
  send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept_key(header_value(head_, "sec-websocket-key")) + "\r\n\r\n");
}

std::optional<WsFrame> WsPeer::read_frame(bool* masked) {
  // Fills pending_ until it holds n bytes counted from the start of the frame. Nothing is erased
  // before the whole frame is in, so the offsets below stay valid.
  auto need = [&](std::size_t n) {
    char buf[65536];
    while (pending_.size() < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  };
  if (!need(2)) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
  WsFrame frame;
  frame.fin = (byte(0) & 0x80) != 0;
  frame.opcode = byte(0) & 0x0F;
  bool is_masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  // Lengths up to 125 sit in the second byte itself; 126 announces two more bytes and 127 eight,
  // high byte first. For example 126, 0x01, 0x2C means 300.
  if (length == 126) {
    if (!need(4)) return std::nullopt;
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (!need(10)) return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
    at = 10;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (is_masked) {
    if (!need(at + 4)) return std::nullopt;
    for (int i = 0; i < 4; ++i) mask[i] = byte(at + i);
    at += 4;
  }
  if (!need(at + length)) return std::nullopt;
  frame.payload = pending_.substr(at, length);
  // For an unmasked frame the mask is all zeros, so the XOR changes nothing.
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(mask[i % 4]);
  pending_.erase(0, at + length);
  if (masked) *masked = is_masked;
  return frame;
}

std::optional<std::string> WsPeer::read_text() {
  std::string message;
  for (;;) {
    auto frame = read_frame();
    if (!frame || frame->opcode == 8) return std::nullopt;
    // Control frames may arrive between the fragments of a message, so they are passed over
    // without touching what was gathered.
    if (frame->opcode >= 8) continue;
    message += frame->payload;
    if (frame->fin) return message;
  }
}

// Sends the payload unmasked, as a server must, with the shortest of the three length forms that
// fits. The opcode and fin bit go out as given, so a script can send fragments or control frames.
void WsPeer::send_frame(const WsFrame& frame) {
  std::string out;
  out += static_cast<char>((frame.fin ? 0x80 : 0) | frame.opcode);
  std::uint64_t n = frame.payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  send_raw(out + frame.payload);
}

FakeDevtoolsPage::FakeDevtoolsPage(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The address was bound with port 0, so the kernel chose a free port, which getsockname
  // reported.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    WsPeer peer(fd);
    if (peer.handshake()) {
      head_ = peer.request_head();
      script_(peer);
    }
    ::close(fd);
  });
}

FakeDevtoolsPage::~FakeDevtoolsPage() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // The shutdown above wakes an accept that is still waiting. If a script is running, the join
  // waits for it to end by itself.
  if (thread_.joinable()) thread_.join();
}

std::string FakeDevtoolsPage::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/FAKE1"; }

std::string FakeDevtoolsPage::request_head() {
  // Joining first makes head_ complete and free of races, since the thread writes it. The call
  // therefore blocks until the script is over.
  if (thread_.joinable()) thread_.join();
  return head_;
}

FakeDevtoolsEndpoint::FakeDevtoolsEndpoint(List list, Script page) : list_(std::move(list)), page_(std::move(page)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Shuts the connection down but leaves closing it to the destructor, so that a descriptor still
// listed in open_fds_ cannot be reused for something else.
void FakeDevtoolsEndpoint::serve(int fd) {
  WsPeer peer(fd);
  if (!peer.read_head()) return;
  const std::string& head = peer.request_head();
  if (head.starts_with("GET /json/list ")) {
    ++list_requests_;
    std::string body = list_(port_);
    peer.send_raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  } else {
    // Counted before the upgrade reply, so a client that has completed its handshake is already in
    // the count.
    ++page_connections_;
    peer.accept_upgrade();
    page_(peer);
  }
  ::shutdown(fd, SHUT_RDWR);
}

FakeDevtoolsEndpoint::~FakeDevtoolsEndpoint() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // Once the acceptor has ended, no connection or thread can be added. The shutdowns then wake
  // threads blocked in recv, and the descriptors are closed only after those threads have been
  // joined.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) ::close(fd);
}

std::string FakeDevtoolsEndpoint::page_url(const std::string& token) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/" + token;
}

FakeDevtoolsEndpoint::Script answer_every_command_with(std::string value) {
  return [value](WsPeer& peer) {
    while (auto text = peer.read_text()) {
      // The command's id is its first number: {"id":N,...}.
      std::size_t at = text->find("\"id\":");
      if (at == std::string::npos) continue;
      // In {"id":12,"method":...} the match is at 1, the digits start at 6 and end before 8, so 8
      // - 1 - 5 = 2 characters are taken.
      std::string id = text->substr(at + 5, text->find_first_not_of("0123456789", at + 5) - at - 5);
      std::string quoted;
      for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      peer.send_text("{\"id\":" + id + ",\"result\":{\"result\":{\"type\":\"string\",\"value\":\"" + quoted + "\"}}}");
    }
  };
}

}  // namespace tessaly::fakes
