#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaly::fakes {

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // First header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// A scripted answer.
struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, written piece by piece: with `chunked` as chunked transfer coding, otherwise
  // with a Content-Length of the whole.
  std::vector<std::string> pieces;
  bool chunked = false;
  std::chrono::milliseconds delay{0};        // before the status line
  std::chrono::milliseconds piece_delay{0};  // before each piece after the first
  bool endless = false;                      // keep sending the last piece until the client goes away
  bool cut_off = false;                      // drop the connection before the body is complete

  static FakeReply json(std::string body, int status = 200);
  // An event stream, sent as the given pieces with chunked coding.
  static FakeReply sse(std::vector<std::string> pieces);
  // A JSON answer that never ends: one byte a second, until the client goes away.
  static FakeReply trickle();
  static FakeReply redirect(std::string location, int status = 302);
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
};

// A model service and platform on a loopback port (plain HTTP/1.1 over POSIX sockets), for tests. Routes answer with
// defaults until a test scripts them:
//   GET  /v1/models               one model, "gpt-test"
//   POST /v1/responses            a completed event stream for the requested model
//   GET  /api/v1/models/pricing   404
//   POST /api/v1/tokens/verify    {"valid":true,...}
// Every request is recorded. Connections are kept alive between requests.
// Handlers run on the fake's own threads, one per connection: what a handler shares with the test
// needs a lock, an atomic or an object the handler holds itself (a client in a child process
// orders nothing between the two threads; its exit does not either).
class FakeModelService {
 public:
  static constexpr const char* kModelsPath = "/v1/models";
  static constexpr const char* kResponsesPath = "/v1/responses";
  static constexpr const char* kPricingPath = "/api/v1/models/pricing";
  static constexpr const char* kVerifyPath = "/api/v1/tokens/verify";

  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Listens on `port`, or on a free one, of the loopback address `host`; port() is 0 when the
  // port could not be bound.
  explicit FakeModelService(int port = 0, std::string host = "127.0.0.1");
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  int port() const { return port_; }
  std::string origin() const;    // "http://<host>:<port>", the service root
  std::string base_url() const;  // origin() + "/v1"

  // Replaces the answer of one route (method "GET" or "POST", exact path).
  void on(const std::string& method, const std::string& path, FakeReply reply);
  void on(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;

  // Canned bodies.
  static std::string models_body(const std::vector<std::string>& ids);
  // A completed response object for `model`.
  static std::string completed_response(std::string_view model, std::string_view id = "resp_fake");
  // A whole event stream that completes for `model`, as the Responses interface sends it.
  static std::string completed_stream(std::string_view model);
  // The stream Codex consumes for a Responses request: an assistant message saying `text`, completed
  // for the request's model (so it also satisfies the setup's test request).
  static FakeReply codex_stream(const RecordedRequest& request, std::string_view text);

 private:
  void accept_loop();
  void handle(int fd);
  // False when the connection is to be closed.
  bool serve(int fd, const FakeReply& reply);
  bool wait_or_stop(std::chrono::milliseconds d);
  bool send_all(int fd, std::string_view data);

  int listener_ = -1;
  int port_ = 0;
  std::string host_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tessaly::fakes
