/*
 * Serves scripted HTTP/1.1 replies on a local port and records the requests it gets. One thread
 * accepts connections and starts a worker for each; the worker parses requests in turn, records
 * them, finds a handler by method and path, and sends its reply whole, in chunks, delayed, endless
 * or cut short. Routes, records and the worker list are shared under mutex_, but handlers run
 * outside it. Socket waits are 20 ms polls and delays are waits on stop_cv_, both watching
 * stopping_, so that destruction can interrupt even an endless reply.
 */
#include "fake_model_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tessaly::fakes {
namespace {

// Changes ASCII letters only, whatever the locale, which is enough for header names.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Works in any letter case because handle() stores the names lowered. When a header is repeated,
// the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(std::string(name));
  for (const auto& [n, v] : headers)
    if (n == wanted) return v;
  return std::nullopt;
}

FakeReply FakeReply::json(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.pieces = {std::move(body)};
  return r;
}

// Each piece goes out as a chunk of its own, so a test decides where the stream is split, even in
// the middle of an event.
FakeReply FakeReply::sse(std::vector<std::string> pieces) {
  FakeReply r;
  r.content_type = "text/event-stream";
  r.pieces = std::move(pieces);
  r.chunked = true;
  return r;
}

// Sends an opening brace and then a space every second without end: the body keeps moving but
// never becomes complete JSON. serve() repeats the last piece, here the space.
FakeReply FakeReply::trickle() {
  FakeReply r;
  r.pieces = {"{", " "};
  r.chunked = true;
  r.piece_delay = std::chrono::seconds(1);
  r.endless = true;
  return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  r.content_type = "text/plain";
  r.pieces = {"moved"};
  return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.pieces = {std::move(body)};
  return r;
}

std::string FakeModelService::models_body(const std::vector<std::string>& ids) {
  // Starting from array() keeps "data" an empty list, not null, when there are no ids.
  nlohmann::json data = nlohmann::json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return nlohmann::json{{"object", "list"}, {"data", data}}.dump();
}

std::string FakeModelService::completed_response(std::string_view model, std::string_view id) {
  return nlohmann::json{{"id", std::string(id)},
                        {"object", "response"},
                        {"status", "completed"},
                        {"model", std::string(model)},
                        {"output", nlohmann::json::array()}}
      .dump();
}

std::string FakeModelService::completed_stream(std::string_view model) {
  const std::string created =
      nlohmann::json{{"type", "response.created"},
                     {"response", {{"id", "resp_fake"}, {"object", "response"}, {"status", "in_progress"}}}}
          .dump();
  const std::string delta = R"({"type":"response.output_text.delta","delta":"OK"})";
  // completed_response() is already serialized, so it is spliced in as text; putting it through a
  // JSON value would turn it into a quoted string.
  const std::string completed = "{\"type\":\"response.completed\",\"response\":" + completed_response(model) + "}";
  return "event: response.created\ndata: " + created + "\n\n" + "event: response.output_text.delta\ndata: " + delta +
         "\n\n" + "event: response.completed\ndata: " + completed + "\n\n";
}

// Installs default routes, which a test can replace with on(), before the accept thread starts, so
// the first request already finds them. `host` must be a numeric IPv4 address, and port 0 lets the
// kernel choose.
FakeModelService::FakeModelService(int port, std::string host) : host_(std::move(host)) {
  on("GET", kModelsPath, FakeReply::json(models_body({"gpt-test"})));
  on("POST", kResponsesPath, [](const RecordedRequest& request) {
    // With exceptions turned off, a malformed body parses to a discarded value, which is not an
    // object, so the model becomes empty. A throw here would escape the worker thread and end the
    // test process.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string model =
        body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
    FakeReply reply = FakeReply::sse({completed_stream(model)});
    reply.headers = {{"x-request-id", "req_fake"}};
    return reply;
  });
  on("GET", kPricingPath, FakeReply::json(R"({"error":"not found"})", 404));
  on("POST", kVerifyPath,
     FakeReply::json(R"({"valid":true,"name":"Fake User","plan":"pro","email":"fake@example.com"})"));

  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    // Port 0 tells the test that the address could not be used. No thread was started, which is
    // why the destructor checks joinable().
    port_ = 0;
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeModelService::~FakeModelService() {
  {
    // Setting the flag under the lock keeps wait_or_stop() from missing the notification between
    // its check and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The acceptor goes first, so that no worker is added after the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  // The workers are joined outside the lock, because handle() takes the same mutex and would
  // otherwise never finish.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listener_);
}

// True when the whole delay has passed, false as soon as the fake stops. Without a delay it only
// reports whether the fake is still running.
bool FakeModelService::wait_or_stop(std::chrono::milliseconds d) {
  if (d.count() <= 0) return !stopping_;
  std::unique_lock<std::mutex> lock(mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void FakeModelService::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout lets the loop notice stopping_ without a connection having to arrive.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

// Carries on after partial sends until all of `data` is out; false when the fake stops or the
// client has gone, which callers take as the end of the connection.
bool FakeModelService::send_all(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (stopping_) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Reads more bytes into `data`; false when the peer has gone or the fake stops.
bool receive(int fd, std::string& data, const std::atomic<bool>& stopping) {
  char buf[16384];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// A status not listed still gets a valid status line, since clients go by the number and not the
// phrase.
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Chunk sizes travel in hexadecimal: 255 becomes "ff".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

// Serves one connection until the client leaves, asks to close, or serve() reports that it must
// end. `data` outlives each round, so bytes of a following request that arrived early are kept and
// parsed next.
void FakeModelService::handle(int fd) {
  std::string data;
  while (!stopping_) {
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
      if (!receive(fd, data, stopping_)) return;
    const std::string head = data.substr(0, head_end);
    data.erase(0, head_end + 4);

    RecordedRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // For "GET /v1/models?x=1 HTTP/1.1" the spaces are at 3 and 18, so the target is the 14
    // characters between them, and the path drops the query: "/v1/models". Routes and
    // requests_to() therefore see no query.
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    request.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = target.substr(0, target.find('?'));
    // A head that is only a request line has no CRLF, so pos starts at its end and no headers are
    // read.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      if (eol == std::string::npos) eol = head.size();
      std::string header = head.substr(pos, eol - pos);
      pos = eol + 2;
      std::size_t colon = header.find(':');
      if (colon == std::string::npos) continue;
      std::string value = header.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      request.headers.emplace_back(lower(header.substr(0, colon)), value);
    }
    // The body is measured by Content-Length alone; without it the length stays 0 and the body is
    // empty.
    std::size_t length = 0;
    if (auto cl = request.header("content-length")) length = std::strtoul(cl->c_str(), nullptr, 10);
    while (data.size() < length)
      if (!receive(fd, data, stopping_)) return;
    request.body = data.substr(0, length);
    data.erase(0, length);

    // The handler is copied under the lock and called after it is released, so it may itself call
    // on() or requests(). Handlers of different connections can run at the same time, so state
    // they share needs its own protection.
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the reply is made, so a client that has its answer is sure to find its
      // request in requests().
      requests_.push_back(request);
      auto it = routes_.find({request.method, request.path});
      if (it != routes_.end()) handler = it->second;
    }
    FakeReply reply = handler ? handler(request) : FakeReply::json(R"({"error":"not found"})", 404);
    const bool close_after = lower(request.header("connection").value_or("")) == "close";
    if (close_after) reply.headers.emplace_back("Connection", "close");
    if (!serve(fd, reply) || close_after) return;
  }
}

// Returns whether the connection may carry another request. reply.delay passes before even the
// status line is sent, while piece_delay falls only between pieces.
bool FakeModelService::serve(int fd, const FakeReply& reply) {
  if (!wait_or_stop(reply.delay)) return false;
  // An endless body has no total to announce, so it is chunked even if the reply did not ask for
  // it.
  const bool chunked = reply.chunked || reply.endless;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // Pieces of 3 and 4 bytes announce 7, or 8 with cut_off, which leaves the client waiting for a
    // byte when the connection closes.
    std::size_t total = 0;
    for (const auto& p : reply.pieces) total += p.size();
    if (reply.cut_off) ++total;  // promise one byte more than is sent
    head += "Content-Length: " + std::to_string(total) + "\r\n";
  }
  head += "\r\n";
  if (!send_all(fd, head)) return false;

  auto send_piece = [&](const std::string& piece) {
    if (!chunked) return send_all(fd, piece);
    // An empty chunk would be written with size 0, which marks the end of the body.
    if (piece.empty()) return true;
    // A piece "{" travels as "1", CRLF, "{", CRLF.
    return send_all(fd, hex(piece.size()) + "\r\n" + piece + "\r\n");
  };
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    if (i > 0 && !wait_or_stop(reply.piece_delay)) return false;
    if (!send_piece(reply.pieces[i])) return false;
  }
  // Repeats the last piece until the client leaves or the fake stops. A reply without pieces has
  // nothing to repeat and ends normally.
  while (reply.endless && !reply.pieces.empty()) {
    if (!wait_or_stop(reply.piece_delay) || !send_piece(reply.pieces.back())) return false;
  }
  // False makes the worker close the socket, with the promised byte or, in a chunked reply, the
  // final chunk never sent.
  if (reply.cut_off) return false;
  // The zero-size chunk ends the body and leaves the connection usable for the next request.
  if (chunked && !send_all(fd, "0\r\n\r\n")) return false;
  return true;
}

std::string FakeModelService::origin() const { return "http://" + host_ + ":" + std::to_string(port_); }
std::string FakeModelService::base_url() const { return origin() + "/v1"; }

void FakeModelService::on(const std::string& method, const std::string& path, FakeReply reply) {
  // The lambda keeps its own copy of the reply and hands out a fresh one per request, so headers
  // that handle() adds do not pile up.
  on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeModelService::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier handler for the same method and path. The lock allows this while requests
  // are being served; later requests get the new handler.
  routes_[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeModelService::requests() const {
  // The result is a copy, so the caller can walk it while workers go on recording.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeModelService::requests_to(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

// Builds a minimal streamed answer holding `text` as one assistant message, and echoes the model
// from the request. The same message appears in the item event and again in the completed
// response, so the two agree. Each event is a separate piece and so a separate chunk.
FakeReply FakeModelService::codex_stream(const RecordedRequest& request, std::string_view text) {
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  std::string model = body.is_object() ? body.value("model", "") : "";
  nlohmann::json message = {
      {"type", "message"},
      {"role", "assistant"},
      {"id", "msg_1"},
      {"content", nlohmann::json::array({{{"type", "output_text"}, {"text", std::string(text)}}})}};
  nlohmann::json usage = {{"input_tokens", 1},
                          {"input_tokens_details", nullptr},
                          {"output_tokens", 1},
                          {"output_tokens_details", nullptr},
                          {"total_tokens", 2}};
  // The blank line at the end closes the event; dump() writes the JSON on one line, so a single
  // data field holds it.
  auto event = [](const char* type, const nlohmann::json& data) {
    return std::string("event: ") + type + "\ndata: " + data.dump() + "\n\n";
  };
  FakeReply reply = FakeReply::sse(
      {event("response.created", {{"type", "response.created"},
                                  {"response", {{"id", "resp_1"}, {"object", "response"}, {"status", "in_progress"}}}}),
       event("response.output_item.done", {{"type", "response.output_item.done"}, {"item", message}}),
       event("response.completed", {{"type", "response.completed"},
                                    {"response",
                                     {{"id", "resp_1"},
                                      {"object", "response"},
                                      {"status", "completed"},
                                      {"model", model},
                                      {"output", nlohmann::json::array({message})},
                                      {"usage", usage}}}})});
  reply.headers = {{"x-request-id", "req_e2e"}};
  return reply;
}

}  // namespace tessaly::fakes
