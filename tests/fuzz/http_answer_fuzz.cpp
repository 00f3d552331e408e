// The model service client on raw HTTP answers: a loopback server, which is also the client's
// proxy (so redirects go nowhere else), answers every request of an input with the input's bytes,
// "@KEY@" replaced by the bearer. The list and the test request end (the server closes each
// connection), and no failure text or request id holds the bearer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "fuzz_check.hpp"
#include "router/router_client.hpp"

using namespace tessaly;

namespace {

constexpr std::string_view kBearer = "sk-fuzzBearerValue0123456789";

class RawServer {
 public:
  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  int port() const { return port_; }
  void set_answer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      // One thread per connection: the client may hold one open while it opens the next.
      std::thread([fd, answer = std::move(answer)] { answer_one(fd, answer); }).detach();
    }
  }

  static void answer_one(int fd, const std::string& answer) {
    read_request(fd);
    for (std::size_t sent = 0; sent < answer.size();) {
      ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {}
    ::close(fd);
  }

  // The head and a Content-Length body, so that the answer never meets an unread request.
  static void read_request(int fd) {
    std::string request;
    char buffer[4096];
    std::size_t body_needed = std::string::npos;
    for (;;) {
      std::size_t head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos && body_needed == std::string::npos) {
        body_needed = 0;
        std::string head = request.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
          body_needed = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        body_needed += head_end + 4;
      }
      if (body_needed != std::string::npos && request.size() >= body_needed) return;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

RawServer& server() {
  static RawServer* s = new RawServer();
  return *s;
}

router::RouterClientSettings settings() {
  router::RouterClientSettings s;
  s.http.timeouts = http::HttpTimeouts{http::Millis{5000}, http::Millis{5000}, http::Millis{5000}};
  s.http.proxy = "http://127.0.0.1:" + std::to_string(server().port());
  s.models_timeout = http::Millis{10000};
  s.responses_timeout = http::Millis{10000};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  std::string answer(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = answer.find("@KEY@"); at != std::string::npos; at = answer.find("@KEY@", at + kBearer.size()))
    answer.replace(at, 5, kBearer);
  server().set_answer(answer);

  router::RouterClient client("http://service.test/v1", std::string(kBearer), settings());
  auto models = client.fetch_model_entries();
  if (!models.ok()) FUZZ_CHECK(models.error().find(kBearer) == std::string::npos, models.error());
  auto probe = client.probe_responses("gpt-5-codex");
  if (!probe.ok()) {
    FUZZ_CHECK(probe.error().find(kBearer) == std::string::npos, probe.error());
  } else {
    FUZZ_CHECK(probe->model == "gpt-5-codex" && probe->completed, probe->model);
    FUZZ_CHECK(probe->request_id.value_or("").find(kBearer) == std::string::npos, *probe->request_id);
  }
  return 0;
}
