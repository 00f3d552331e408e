/*
 * Runs a small forward proxy: one thread accepts clients and starts a worker thread for each
 * connection. A worker reads one whole request, records its first line, connects to the address
 * named in the target, sends the request on and copies the answer back until the upstream closes.
 * The recorded lines and the list of workers share one mutex. The atomic stop flag is polled in
 * the accept loop and in each wait for input, so destruction ends these waits within a poll
 * interval.
 */
#include "fake_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessaly::fakes {
namespace {

// Waits until `fd` can be read; false once the fake stops. The proxy never gives up on a slow peer
// by itself: the client's own time-outs decide, as they would with a real proxy.
bool readable(int fd, const std::atomic<bool>& stopping) {
  // The 20 ms poll bounds how long a raised stop flag goes unnoticed; a signal that interrupts
  // poll just starts another round.
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 20);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a request head and its Content-Length body; false when the peer goes away first.
bool read_request(int fd, std::string& head, std::string& body, const std::atomic<bool>& stopping) {
  std::string data;
  char buf[4096];
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readable(fd, stopping)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  head = data.substr(0, end + 4);
  // The read that completes the head may already hold the start of the body, so those bytes count
  // towards the length.
  body = data.substr(end + 4);
  std::size_t length = 0;
  std::string lower_head = head;
  for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line. Lowering the case keeps
  // every offset, so the position also fits the original head; 17 is the length of the searched
  // text (2 + 14 + 1).
  if (auto at = lower_head.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  while (body.size() < length) {
    if (!readable(fd, stopping)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FakeProxy::FakeProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  // Port 0 in the bind lets the system choose a free port, which is read back here before the
  // accept thread starts.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeProxy::~FakeProxy() {
  stopping_ = true;
  // The acceptor is joined first, so no worker can be added once the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The workers are moved out and joined without the lock: a worker takes the same mutex to
    // record its line, and joining under it could deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listener_);
}

std::string FakeProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeProxy::request_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void FakeProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, client] { handle(client); });
  }
}

void FakeProxy::handle(int client) {
  std::string head, body;
  if (!read_request(client, head, body, stopping_)) {
    ::close(client);
    return;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    // Recorded before the target is examined, so requests answered with 501 or 502 are listed too.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // "METHOD http://host:port/path HTTP/1.1"
  const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method == "CONNECT" || target.rfind("http://", 0) != 0) {
    send_all(client, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
    return;
  }
  const std::size_t host_start = 7, path_start = target.find('/', host_start);
  const std::string authority = target.substr(host_start, path_start - host_start);
  const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
  const std::size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);

  int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only dotted IPv4 addresses, so a host name such as "localhost" ends in the 502
  // as a refused connection does.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(upstream);
    ::close(client);
    return;
  }
  // Forward in origin form, one request per connection.
  std::string forwarded = method + " " + path + " HTTP/1.1\r\n";
  std::size_t pos = head.find("\r\n") + 2;
  // The head ends in two line breaks; stopping 2 short of its size leaves out the blank line,
  // which is added again after the last header.
  while (pos < head.size() - 2) {
    std::size_t eol = head.find("\r\n", pos);
    std::string header = head.substr(pos, eol - pos);
    pos = eol + 2;
    std::string name = header.substr(0, header.find(':'));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The client's connection headers are dropped in favour of the "close" added below: the relay
    // loop sees the end of an answer only by the upstream closing.
    if (name == "connection" || name == "proxy-connection") continue;
    forwarded += header + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n" + body;
  send_all(upstream, forwarded);
  char buf[8192];
  // Passes bytes on as they arrive, so a streamed answer reaches the client piece by piece.
  while (readable(upstream, stopping_)) {
    ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
    if (n <= 0 || !send_all(client, std::string(buf, static_cast<std::size_t>(n)))) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace tessaly::fakes
