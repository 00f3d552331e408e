#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::fakes {

// A forward HTTP proxy on a loopback port that records the request line of every request it
// relays ("GET http://127.0.0.1:1234/v1/models HTTP/1.1"). Plain http targets only; CONNECT
// is answered with 501.
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> request_lines() const;

 private:
  void accept_loop();
  void handle(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> lines_;
};

}  // namespace tessaly::fakes
