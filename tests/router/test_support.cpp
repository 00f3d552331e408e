/*
 * Hands tests loopback TCP ports on which a connection is refused or left waiting. Both start from
 * a socket bound to a port the kernel picks, and draw again while its digits contain 401 or 403,
 * as 44031 does. One closes the socket before returning the number; the other listens without
 * accepting until it is destroyed.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tessaly::router::testing {

namespace {

int bound_socket(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which makes bind pick a free one; getsockname then writes that
  // number back into addr.
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

bool reads_as_status(int port) {
  const std::string digits = std::to_string(port);
  return digits.find("401") != std::string::npos || digits.find("403") != std::string::npos;
}

}  // namespace

int closed_port() {
  while (true) {
    sockaddr_in addr;
    int fd = bound_socket(addr);
    ::close(fd);
    const int port = ntohs(addr.sin_port);
    if (!reads_as_status(port)) return port;
  }
}

StalledListener::StalledListener(bool full_queue) {
  sockaddr_in addr;
  while (true) {
    listener_ = bound_socket(addr);
    if (!reads_as_status(ntohs(addr.sin_port))) break;
    ::close(listener_);
  }
  ::listen(listener_, full_queue ? 0 : 4);
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue and the half-open queue; later attempts get no answer.
  for (int i = 0; full_queue && i < 8; ++i) {
    // Non-blocking, so connect returns at once even when the queue is full; the descriptors stay
    // open to keep it full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

}  // namespace tessaly::router::testing
