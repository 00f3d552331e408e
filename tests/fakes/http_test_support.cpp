/*
 * Builds loopback endpoints that behave badly or redirect, for exercising HTTP clients. The closed
 * port and the stalled listener both start from a socket bound to a system-chosen port and try
 * again while its digits could be taken for a status. The TLS redirector instead runs a Python
 * server as a child process, learns its port through a pipe and ends it on destruction.
 */
#include "fakes/http_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace tessaly::http::testing {

namespace {

int bound_socket(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

// Looks anywhere in the digits: 40123 and 14035 are both rejected.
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
    // Non-blocking, so that connect returns at once even when the queue is full and the
    // constructor cannot hang. The sockets stay open until destruction to keep their places.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

namespace {

// The request body is read before answering, since leftover bytes on the kept-alive connection
// would be parsed as the next request. The port is printed, and flushed, only after the socket is
// wrapped in TLS.
constexpr const char* kRedirectorScript = R"(
import http.server, ssl, sys
certificate, key, location = sys.argv[1:4]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(int(self.path.strip("/")))
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

}  // namespace

TlsRedirector::TlsRedirector(const std::string& folder, const std::string& location) {
  // Each early return leaves the port at 0 and the pid at -1, so the destructor has nothing to
  // end.
  if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) return;
  certificate_ = folder + "/redirector.pem";
  const std::string key = folder + "/redirector.key";
  const std::string make =
      "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + certificate_ + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return;
  int out[2];
  if (::pipe(out) != 0) return;
  // The child's standard output becomes the pipe, which carries the printed port. The parent
  // closes its own write end, so a child that dies early shows up as end of file, not as a wait
  // until the deadline.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/usr/bin/python3", "python3", "-c", kRedirectorScript, certificate_.c_str(), key.c_str(), location.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The port line, within a deadline that holds on a busy machine.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // "43210\n" gives 43210; an empty line, after an early exit or the deadline, gives 0.
  port_ = std::atoi(line.c_str());
}

TlsRedirector::~TlsRedirector() {
  // Also guards the kill below: a pid of -1 would signal every process the test may signal.
  // Waiting afterwards reaps the child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tessaly::http::testing
