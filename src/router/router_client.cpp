/*
 * Talks to a model service: it lists the models and sends a small Responses request to see whether
 * a chosen model completes one. fetch_model_entries and probe_responses wrap `_unmasked` twins
 * that do the work, so the bearer is masked in one place on the way out. A probe reply is read
 * either as one JSON object or as an event stream, which LineReader cuts into lines and
 * process_sse_event judges event by event; success on both paths requires
 * validate_completed_response. resolve_host and accepting_addresses stand apart from the client
 * and work on host names and sockets directly.
 */
#include "router/router_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/redaction.hpp"
#include "core/text.hpp"
#include "router/service_errors.hpp"

namespace tessaly::router {
namespace {

constexpr std::size_t kSseBuffer = 8192;

// A service may repeat a key; the last one counts.
std::optional<core::Json> parse_lenient(std::string_view text) {
  auto value = core::parse_json_keeping_last_duplicate(text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// Strips the front only. The start of the fully trimmed view gives the offset into `s`: for "  a "
// it is 2, and the result is "a " with its trailing space. Blank text returns early, since the
// position of an empty view need not be meaningful.
std::string_view trim_start(std::string_view s) {
  std::string_view both = core::trim_view(s);
  if (both.empty()) return {};
  return s.substr(static_cast<std::size_t>(both.data() - s.data()));
}

// Reads the event stream line by line, at most kMaxResponseBody + 1 bytes of it.
class LineReader {
 public:
  explicit LineReader(const BodyReader& read) : read_(read) {}

  // The next line with its line feed, or an empty text at the end of the body.
  core::Result<std::string> next() {
    while (true) {
      // The search resumes at scan_from_, so a long line arriving in many pieces is not scanned
      // from its start each time.
      std::size_t lf = pending_.find('\n', scan_from_);
      if (lf != std::string::npos) return take(lf + 1);
      scan_from_ = pending_.size();
      // Once the byte budget is spent, what is left goes out as a last line, even without a line
      // feed. The budget is one byte above kMaxResponseBody so that the caller's running total can
      // exceed the limit and be noticed.
      if (fetched_ >= kMaxResponseBody + 1) return take(pending_.size());
      char buffer[kSseBuffer];
      // Keeps the total exact: with 1048570 bytes fetched, only 7 more are asked for.
      std::size_t want = std::min(sizeof buffer, kMaxResponseBody + 1 - fetched_);
      TESSALY_TRY_ASSIGN(std::size_t n, read_(buffer, want));
      // An unterminated last line is returned here. The following call finds nothing pending and
      // reads again, so a BodyReader must go on giving 0 after its end.
      if (n == 0) return take(pending_.size());
      fetched_ += n;
      pending_.append(buffer, n);
    }
  }

 private:
  std::string take(std::size_t n) {
    std::string line = pending_.substr(0, n);
    pending_.erase(0, n);
    // The erase moved the remaining bytes to the front, and they may already hold further complete
    // lines, so the search restarts at 0.
    scan_from_ = 0;
    return line;
  }

  // Held by reference: the BodyReader must outlive this object.
  const BodyReader& read_;
  std::string pending_;
  std::size_t scan_from_ = 0;
  std::size_t fetched_ = 0;
};

std::optional<std::string> request_id_of(const http::HttpResponse& response) {
  // When both headers are present, "x-request-id" wins.
  if (auto id = response.header("x-request-id")) return id;
  return response.header("request-id");
}

}  // namespace

RouterClientSettings RouterClientSettings::standard() {
  RouterClientSettings s;
  // Only connect, read and write limits are set here; each request takes its overall limit from
  // models_timeout or responses_timeout.
  s.http.timeouts = http::HttpTimeouts{http::Millis{4000}, http::Millis{90000}, http::Millis{8000}};
  s.http.proxy = http::proxy_from_environment();
  return s;
}

RouterClient::RouterClient(std::string_view base_url, std::optional<std::string> bearer)
    : RouterClient(base_url, std::move(bearer), RouterClientSettings::standard()) {}

RouterClient::RouterClient(std::string_view base_url, std::optional<std::string> bearer, RouterClientSettings settings)
    : base_url_(base_url), bearer_(std::move(bearer)), settings_(std::move(settings)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // Built from the member, because the `settings` parameter has already been moved from.
  agent_ = std::make_unique<http::HttpClient>(settings_.http);
}

std::vector<http::Header> RouterClient::auth_headers() const {
  if (!bearer_) return {};
  return {{"Authorization", "Bearer " + *bearer_}};
}

core::Result<std::string> read_limited(http::HttpResponse& response, std::string_view label) {
  // Reading one byte past the limit shows an oversized body: 1048576 bytes pass, 1048577 are
  // refused instead of being cut silently.
  auto body = response.read_up_to(kMaxResponseBody + 1);
  if (!body.ok()) return core::err("读取 " + std::string(label) + " 响应失败: " + body.error());
  if (body->size() > kMaxResponseBody) return core::err(std::string(label) + " 响应超过安全大小限制");
  return std::move(body).value();
}

std::optional<ModelEntry> parse_model_entry(const core::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  ModelEntry entry;
  // Trimmed before the emptiness test, so an id of blanks gives no entry.
  entry.id = core::trim(id->get_ref<const std::string&>());
  if (entry.id.empty()) return std::nullopt;

  auto arch = element.find("architecture");
  if (arch != element.end() && arch->is_object()) {
    auto modalities = arch->find("input_modalities");
    if (modalities != arch->end() && modalities->is_array()) {
      std::vector<std::string> words;
      for (const auto& m : *modalities) {
        // Modalities are optional extras, so odd values are skipped and the model is kept. ["
        // Image ", 3, ""] gives {"image"}; a list with no usable word leaves the field absent.
        if (!m.is_string()) continue;
        std::string word = core::trim(m.get_ref<const std::string&>());
        if (!word.empty()) words.push_back(core::ascii_lower(word));
      }
      if (!words.empty()) entry.input_modalities = std::move(words);
    }
  }
  return entry;
}

// A service may echo the bearer in what it answers (an error body, a redirect, a header): every
// text of its answer is masked before it leaves the client.
core::Result<std::vector<ModelEntry>> RouterClient::fetch_model_entries() {
  return core::redact_secret_in(fetch_model_entries_unmasked(), bearer_.value_or(""));
}

core::Result<ResponsesProbeResult> RouterClient::probe_responses(std::string_view model) {
  auto result = core::redact_secret_in(probe_responses_unmasked(model), bearer_.value_or(""));
  // The request id is copied from a response header and belongs to a successful result, so it
  // needs masking of its own.
  if (result.ok() && result->request_id && bearer_)
    result->request_id = core::redact_secret(*result->request_id, *bearer_);
  return result;
}

core::Result<std::vector<ModelEntry>> RouterClient::fetch_model_entries_unmasked() {
  http::HttpRequest request;
  request.url = base_url_ + "/models";
  request.headers = {{"Accept", "application/json"}};
  for (auto& h : auth_headers()) request.headers.push_back(std::move(h));
  request.overall_timeout = settings_.models_timeout;

  auto response = agent_->send(request);
  if (!response.ok())
    return core::err(
        http_error("GET /models", base_url_, RequestFailure::from_transport(std::move(response).take_error())));
  if (response->status() >= 400)
    return core::err(
        http_error("GET /models", base_url_, RequestFailure::from_response(*response), bearer_.value_or("")));
  TESSALY_TRY_ASSIGN(std::string body, read_limited(*response, "/models"));

  auto parsed = parse_lenient(body);
  if (!parsed) return core::err("/models 未返回有效 JSON");
  std::vector<ModelEntry> entries;
  // A reply of another shape is not reported separately: it leaves `entries` empty and ends in the
  // "no usable models" errors below.
  if (parsed->is_object()) {
    auto data = parsed->find("data");
    if (data != parsed->end() && data->is_array()) {
      std::size_t looked_at = 0;
      for (const auto& element : *data) {
        // Stops after 2001 elements, counting those that give no entry. That is one more than
        // kMaxModels, just enough for the check below to see an overlong list without walking all
        // of it.
        if (looked_at++ == kMaxModelElements) break;
        if (auto entry = parse_model_entry(element)) entries.push_back(std::move(*entry));
      }
    }
  }
  // Tested before duplicates are removed, so repeated ids count towards the 2000.
  if (entries.size() > kMaxModels)
    return core::err("模型服务 /models 返回超过 " + std::to_string(kMaxModels) + " 个模型，已停止处理");
  // std::unique drops only neighbouring equals, so the sort must come first. Being stable, it
  // keeps entries with the same id in service order, and the first one's modalities survive.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ModelEntry& a, const ModelEntry& b) { return a.id < b.id; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const ModelEntry& a, const ModelEntry& b) { return a.id == b.id; }),
                entries.end());
  if (entries.empty()) {
    if (is_local_ollama_gateway(base_url_))
      return core::err("Ollama 已启动，但尚未返回模型。请先运行 ollama pull <模型名> 下载至少一个模型");
    return core::err("模型服务 /models 没有返回可用模型");
  }
  return entries;
}

core::Result<std::vector<std::string>> RouterClient::fetch_models() {
  TESSALY_TRY_ASSIGN(auto entries, fetch_model_entries());
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (auto& e : entries) ids.push_back(std::move(e.id));
  return ids;
}

std::string responses_probe_body(std::string_view model) {
  // The model name alone goes through the JSON writer, so quotes or backslashes in it are escaped
  // and cannot break the fixed text around it.
  return R"({"input":"Return OK.","max_output_tokens":16,"model":)" + core::to_compact(core::Json(std::string(model))) +
         R"(,"stream":true})";
}

core::Status validate_completed_response(const core::Json& value, std::string_view model) {
  // Gives null for a value that is not an object, a missing member or a non-text member. The
  // pointer refers into `value` and is good only while that lives.
  auto text_member = [&](const char* key) -> const std::string* {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return (it != value.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* object = text_member("object");
  // Passing this test also proves that `value` is an object, which the later lookup of "output"
  // relies on.
  if (!object || *object != "response") return core::err("/responses 返回结构缺少 response object");
  const std::string* status = text_member("status");
  if (!status || *status != "completed") return core::err("/responses 未返回 completed 状态");
  const std::string* id = text_member("id");
  if (!id || core::trim_view(*id).empty()) return core::err("/responses 返回结构缺少 response id");
  const std::string* returned = text_member("model");
  if (!returned) return core::err("/responses 返回结构缺少 model");
  // The comparison is exact, so a service that answers under an alias or a dated variant of the
  // requested name fails the probe.
  if (*returned != model)
    return core::err("/responses 返回模型与选择不一致（选择 " + std::string(model) + "，返回 " +
                     core::bounded_line(*returned) + "）");
  auto output = value.find("output");
  if (output == value.end() || !output->is_array()) return core::err("/responses 返回结构缺少 output 数组");
  return {};
}

core::Result<bool> process_sse_event(std::string_view event, std::string_view data, std::string_view model) {
  // Empty data comes from blank lines with no event before them. "[DONE]" is not taken as
  // completion either: a stream that holds nothing else ends in the caller's disconnected error.
  if (data.empty() || data == "[DONE]") return false;
  auto value = parse_lenient(data);
  if (!value) return core::err("/responses 流事件不是有效 JSON");
  std::string type(event);
  if (value->is_object()) {
    auto t = value->find("type");
    // A non-empty "type" in the payload overrides the event name, so streams without "event:"
    // lines work too.
    if (t != value->end() && t->is_string() && !t->get_ref<const std::string&>().empty()) type = t->get<std::string>();
  }
  if (type == "response.completed") {
    if (!value->is_object() || !value->contains("response")) return core::err("/responses 完成事件缺少 response");
    TESSALY_TRY(validate_completed_response((*value)["response"], model));
    return true;
  }
  // These types end the probe at once; other types, such as partial output, are passed over by
  // returning false.
  if (type == "error" || type == "response.failed" || type == "response.incomplete")
    return core::err("/responses 返回失败或未完成事件");
  return false;
}

core::Result<ResponsesProbeResult> RouterClient::probe_responses_unmasked(std::string_view model) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/responses";
  // Both forms are accepted because a service may answer a streaming request with one plain JSON
  // body; the reply's content type decides how it is read.
  request.headers = {{"Accept", "text/event-stream, application/json"}, {"Content-Type", "application/json"}};
  for (auto& h : auth_headers()) request.headers.push_back(std::move(h));
  request.body = responses_probe_body(model);
  request.overall_timeout = settings_.responses_timeout;

  auto response = agent_->send(request);
  if (!response.ok())
    return core::err(
        http_error("POST /responses", base_url_, RequestFailure::from_transport(std::move(response).take_error())));
  if (response->status() >= 400)
    return core::err(
        http_error("POST /responses", base_url_, RequestFailure::from_response(*response), bearer_.value_or("")));

  ResponsesProbeResult result;
  result.model = std::string(model);
  result.request_id = request_id_of(*response);
  // Lower-cased and searched rather than compared, so "Text/Event-Stream; charset=utf-8" is
  // recognised. A reply without the header is read as JSON.
  const std::string content_type = core::ascii_lower(response->header("content-type").value_or(""));

  if (content_type.find("text/event-stream") == std::string::npos) {
    TESSALY_TRY_ASSIGN(std::string body, read_limited(*response, "/responses"));
    auto value = parse_lenient(body);
    if (!value) return core::err("/responses 未返回有效 JSON");
    TESSALY_TRY(validate_completed_response(*value, model));
    result.protocol = "json";
    return result;
  }

  result.protocol = "sse";
  // The temporary BodyReader made from this lambda lives until the call returns, which is as long
  // as LineReader needs its reference.
  TESSALY_TRY(read_responses_stream(
      [&](char* buffer, std::size_t capacity) { return response->read_some(buffer, capacity); }, model));
  return result;
}

core::Status read_responses_stream(const BodyReader& read, std::string_view model) {
  LineReader reader(read);
  std::string event_name, data;
  std::size_t total = 0;
  while (true) {
    auto line = reader.next();
    if (!line.ok()) return core::err("读取 /responses 流失败: " + line.error());
    // Checking whole lines is sound because a line feed byte never occurs inside a multi-byte
    // UTF-8 character, so splitting there cuts none in half.
    if (!core::is_valid_utf8(*line)) return core::err("读取 /responses 流失败: stream did not contain valid UTF-8");
    // A blank line still carries its line feed, so empty text means the end of the body. Data
    // gathered without a closing blank line is judged once more, which lets a service end the
    // stream right after its completed event.
    if (line->empty()) {
      if (!data.empty()) {
        TESSALY_TRY_ASSIGN(bool completed, process_sse_event(event_name, data, model));
        if (completed) return {};
      }
      return core::err("/responses 流在完成事件前断开");
    }
    // Line feeds are counted too, so the total matches the bytes taken from the body.
    total += line->size();
    if (total > kMaxResponseBody) return core::err("/responses 流超过安全大小限制");
    std::string_view text(*line);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    // A blank line closes the event. Name and data are both cleared afterwards, or they would leak
    // into the next one.
    if (text.empty()) {
      TESSALY_TRY_ASSIGN(bool completed, process_sse_event(event_name, data, model));
      if (completed) return {};
      data.clear();
      event_name.clear();
    } else if (text.size() >= 6 && text.starts_with("event:")) {
      event_name = core::trim(text.substr(6));
    } else if (text.starts_with("data:")) {
      // Several "data:" lines of one event are joined by line feeds: "data: {" followed by "data:
      // }" gives "{", a line feed and "}". Lines with other prefixes are ignored.
      if (!data.empty()) data.push_back('\n');
      data += trim_start(text.substr(5));
    }
  }
}

std::vector<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  // On failure there is no list to free, so returning here leaks nothing.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    // Families other than IPv4 and IPv6 leave `raw` null and are skipped.
    if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

// Works in two passes: the first starts a non-blocking connect for each address, the second polls
// the unfinished ones against one shared deadline. Results keep the order of `addresses`; text
// that is not a numeric address stays false.
std::vector<bool> accepting_addresses(const std::vector<std::string>& addresses, std::uint16_t port,
                                      http::Millis timeout) {
  std::vector<bool> accepted(addresses.size(), false);
  std::vector<pollfd> waiting;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, addresses[i].c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, addresses[i].c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    } else {
      continue;
    }
    // Non-blocking, so that connect returns at once and slow addresses wait side by side instead
    // of adding up their timeouts.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
      accepted[i] = true;
      ::close(fd);
    } else if (errno == EINPROGRESS) {
      waiting.push_back({fd, POLLOUT, 0});
      // Skipped or already settled addresses have no poll entry, so positions differ: if address 0
      // was refused at once and address 1 is pending, index[0] is 1.
      index.push_back(i);
    } else {
      ::close(fd);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t open = waiting.size();
  while (open > 0) {
    // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<http::Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
    // A signal interrupted the wait; the loop works out the remaining time again, so the deadline
    // does not move.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].fd < 0 || waiting[k].revents == 0) continue;
      int error = 0;
      socklen_t size = sizeof error;
      // Readiness only says that the attempt has finished. SO_ERROR tells a connection, 0, from a
      // refusal or another failure.
      if (::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
        accepted[index[k]] = true;
      ::close(waiting[k].fd);
      waiting[k].fd = -1;  // poll skips it from now on
      --open;
    }
  }
  // Closes the attempts still undecided when the loop ended; their results stay false.
  for (const pollfd& p : waiting)
    if (p.fd >= 0) ::close(p.fd);
  return accepted;
}

}  // namespace tessaly::router
