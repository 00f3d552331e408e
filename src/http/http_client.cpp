/*
 * Sends HTTP requests through libcurl's multi interface and gives back a response whose body is
 * read on demand. `HttpClient::send` starts a `Transfer` for each hop, pumps it until the final
 * headers are in and decides itself whether to follow a redirect. libcurl's callbacks run inside
 * `pump` and fill the `Transfer`; `read_some` empties its buffer and pumps again when nothing is
 * left. Client and responses share one `CurlMulti`, so a response can outlive its client, and one
 * transfer's pump also moves the others along. Results that arrive that way wait in `finished`
 * until their own transfer looks for them.
 */
#include "http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "core/text.hpp"
#include "core/url.hpp"
#include "files/file_ops.hpp"

namespace tessaly::http {

using Clock = std::chrono::steady_clock;

namespace {

// Bytes held for the reader before the transfer is paused.
constexpr std::size_t kMaxBuffered = 256 * 1024;

// curl_global_init has to run before other libcurl calls; the once-flag lets several clients be
// built without repeating it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// With equal sizes checked first, the prefix test amounts to full equality.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::starts_with_ignore_ascii_case(a, b);
}

// libcurl's messages carry elapsed times ("after 4013 ms"); such numbers would be mistaken for
// status codes by the error classification, so they are dropped.
std::string clean_curl_text(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  for (std::size_t at = s.find(" after "); at != std::string::npos; at = s.find(" after ", at + 1)) {
    // 7 is the length of " after ". "timed out after 4013 ms with 0 bytes" loses " after 4013 ms"
    // and becomes "timed out with 0 bytes".
    std::size_t p = at + 7, digits = p;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // Words such as "closed after handshake" hold no number and stay.
    if (digits == p) continue;
    for (std::string_view unit : {" milliseconds", " ms"}) {
      if (s.compare(digits, unit.size(), unit) == 0) {
        s.erase(at, digits + unit.size() - at);
        break;
      }
    }
  }
  return s;
}

// A certificate file, empty when it is no readable file (missing, a FIFO, too large).
std::string read_text_file(const std::string& path) {
  std::string text;
  if (files::read_file(path, text) != 0) text.clear();
  return text;
}

}  // namespace

// ---- proxies ------------------------------------------------------------------------------------

bool is_valid_proxy(std::string_view value) {
  std::string_view v = core::trim_view(value);
  // Surrounding blanks make the value invalid instead of being trimmed, because callers go on to
  // use the value just as it was given.
  if (v.empty() || v != value || !core::is_valid_utf8(v)) return false;
  std::string candidate(v);
  std::size_t sep = candidate.find("://");
  if (sep != std::string::npos) {
    std::string scheme = core::ascii_lower(candidate.substr(0, sep));
    static const char* kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::none_of(std::begin(kSchemes), std::end(kSchemes), [&](const char* s) { return scheme == s; }))
      return false;
    candidate = "http" + candidate.substr(sep);
  } else {
    candidate = "http://" + candidate;
  }
  auto url = core::parse_url(candidate);
  if (!url.ok()) return false;
  // Only an authority (and at most a bare "/") makes sense for a proxy.
  std::size_t authority_end = candidate.find_first_of("/?#", candidate.find("://") + 3);
  if (authority_end != std::string::npos && candidate.substr(authority_end) != "/") return false;
  return true;
}

// The first valid value in this order wins. A variable that is unset, empty or invalid is passed
// over for the next one; an empty result means no proxy.
std::string proxy_from_environment() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_valid_proxy(value)) return value;
  }
  return "";
}

// ---- transfers ----------------------------------------------------------------------------------

struct CurlMulti {
  CURLM* handle = nullptr;
  // libcurl reports each completion once, to whichever transfer happens to be pumping, so the
  // result is kept here under its easy handle.
  std::map<CURL*, CURLcode> finished;
  CurlMulti() : handle(curl_multi_init()) {}
  ~CurlMulti() {
    if (handle) curl_multi_cleanup(handle);
  }
};

// One request and its answer. The callbacks hold a raw pointer to this object, and libcurl keeps
// pointers into `body`, `ca_bundle` and `errbuf`, so it must stay at one address, with those
// strings unchanged, while `easy` lives.
struct Transfer {
  // Shared ownership keeps the multi handle alive until the destructor has detached `easy` from
  // it.
  std::shared_ptr<CurlMulti> multi;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  // True while `easy` is attached to the multi handle; guards against removing it twice.
  bool added = false;

  std::string url;
  std::string where;  // host:port, for messages
  bool via_proxy = false;
  std::string body;
  std::string ca_bundle;  // the system's roots and the extra ones, when extra ones are set
  HttpTimeouts timeouts;
  // Set once per `send`, so the hops of a redirect chain use up the same allowance.
  std::optional<Clock::time_point> deadline;
  std::optional<LowSpeedLimit> low_speed;

  char errbuf[CURL_ERROR_SIZE] = {};
  int status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  std::string buffer;
  // Bytes before this position have been read already; they are erased when the next chunk
  // arrives.
  std::size_t buffer_pos = 0;
  bool paused = false;
  // Set just before the request goes out. It decides whether a time-out counts as one of
  // connecting or of answering, and whether the idle limits apply.
  bool connected = false;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  // The idle limits in `pump` are measured from here.
  Clock::time_point last_activity = Clock::now();

  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<core::Error> failure;  // a time-out noticed here, not by libcurl

  ~Transfer() {
    if (easy) {
      if (added) curl_multi_remove_handle(multi->handle, easy);
      // A later easy handle may get the same address; a result left behind would end that new
      // transfer at once.
      multi->finished.erase(easy);
      curl_easy_cleanup(easy);
    }
    // The lists are freed after the easy handle because libcurl uses them without copying.
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  std::size_t available() const { return buffer.size() - buffer_pos; }

  // Called for each header line. Returning anything but the full byte count would make libcurl
  // abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    t->last_activity = Clock::now();
    // A status line starts a new block, so headers of an interim answer are dropped. In "HTTP/1.1
    // 200 OK" the space is at 8 and the three characters from 9 give 200.
    if (line.rfind("HTTP/", 0) == 0) {
      t->headers.clear();
      t->headers_done = false;
      std::size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      // The blank line after a 1xx block does not count: the real answer is still to come.
      if (t->status >= 200) t->headers_done = true;
      return n;
    }
    // A line that begins with a blank continues the previous value: "a" followed by "  b" becomes
    // "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      std::string& value = t->headers.back().second;
      value += ' ';
      value += core::trim(line);
      return n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      t->headers.emplace_back(std::string(line.substr(0, colon)), core::trim(line.substr(colon + 1)));
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Nothing is taken when pausing; libcurl hands over the same bytes again after the resume. The
    // test comes before the append, so the buffer can pass the limit by up to one chunk.
    if (t->available() >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->buffer_pos > 0) {
      t->buffer.erase(0, t->buffer_pos);
      t->buffer_pos = 0;
    }
    t->buffer.append(data, n);
    t->last_activity = Clock::now();
    return n;
  }

  // libcurl calls this even when nothing has moved, so only a changed total counts as activity. A
  // non-zero return would abort the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->downloaded || ulnow != t->uploaded) {
      t->downloaded = dlnow;
      t->uploaded = ulnow;
      t->last_activity = Clock::now();
    }
    return 0;
  }

  // libcurl calls this once the connection, TLS included, is ready and before it sends the
  // request.
  static int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  core::Error describe() const {
    using core::ErrorKind;
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    const std::string os = os_errno != 0 ? std::string(std::strerror(static_cast<int>(os_errno))) : std::string();
    // libcurl's detailed message is preferred; the generic text for the code stands in when the
    // buffer is empty.
    const std::string detail = clean_curl_text(errbuf[0] ? errbuf : curl_easy_strerror(result));
    const std::string target = via_proxy ? "the proxy for " + where : where;
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return core::err("dns error: failed to resolve host of " + where + " (" + detail + ")", ErrorKind::dns);
      case CURLE_COULDNT_RESOLVE_PROXY:
        return core::err("dns error: failed to resolve the proxy host (" + detail + ")", ErrorKind::dns);
      case CURLE_COULDNT_CONNECT:
        return core::err("failed to connect to " + target + ": " + (os.empty() ? detail : os));
      case CURLE_OPERATION_TIMEDOUT:
        // libcurl uses one code for its speed limit and its other time-outs, so only the words
        // "too slow" tell them apart.
        if (low_speed && detail.find("too slow") != std::string::npos)
          return core::err("transfer from " + where + " timed out: fewer than " +
                               std::to_string(low_speed->bytes_per_second) + " bytes a second over " +
                               std::to_string(low_speed->window.count()) + " s",
                           ErrorKind::answer_timeout);
        return timed_out(target);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_USE_SSL_FAILED: return core::err("tls error with " + where + ": " + detail);
      case CURLE_PROXY: return core::err("proxy error: " + detail);
      case CURLE_GOT_NOTHING: return core::err("connection to " + where + " closed without an answer");
      case CURLE_PARTIAL_FILE: return core::err("connection closed before the end of the body");
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        // The system's text is added only if libcurl's message does not already contain it.
        if (!os.empty() && detail.find(os) == std::string::npos)
          return core::err("connection error: " + detail + ": " + os);
        return core::err("connection error: " + detail);
      // The detail is added only when `errbuf` was filled; otherwise it would repeat the generic
      // text.
      default: return core::err(std::string(curl_easy_strerror(result)) + (errbuf[0] ? ": " + detail : std::string()));
    }
  }

  // The overall time-out: before the connection one to connect, after it one to answer.
  core::Error timed_out(const std::string& target) const {
    if (connected) return core::err("operation timed out waiting for " + where, core::ErrorKind::answer_timeout);
    return core::err("connection to " + target + " timed out", core::ErrorKind::connect_timeout);
  }

  // The failure once the transfer has failed, else nullopt.
  std::optional<core::Error> failed() const {
    // A time-out noticed in `pump` comes first, since after `stop` libcurl delivers no result for
    // this transfer. A transfer still running, or ended well, gives nullopt.
    if (failure) return failure;
    if (done && result != CURLE_OK) return describe();
    return std::nullopt;
  }

  void stop(core::Error error) {
    failure = std::move(error);
    if (added) {
      curl_multi_remove_handle(multi->handle, easy);
      added = false;
    }
  }

  // Drives the transfer until `ready` holds, it ends, or it fails.
  template <class Ready>
  void pump(Ready ready) {
    while (!ready() && !done && !failure) {
      const auto now = Clock::now();
      if (deadline && now >= *deadline) {
        stop(timed_out(where));
        return;
      }
      Millis wait{1000};
      // Rounding up matters: 0.4 ms left becomes a wait of 1 ms, not 0, which would make the loop
      // spin.
      if (deadline) wait = std::min(wait, std::chrono::ceil<Millis>(*deadline - now));
      if (connected) {
        // With a body of 1000 bytes and 400 uploaded the write limit applies; from 1000 on, or
        // with no body, the read limit does.
        const bool sending = uploaded < static_cast<curl_off_t>(body.size());
        const Millis limit = sending ? timeouts.write : timeouts.read;
        // A limit of zero switches the idle check off.
        if (limit.count() > 0) {
          const auto idle = now - last_activity;
          if (idle >= limit) {
            stop(sending ? core::err("timed out sending the request to " + where, core::ErrorKind::send_timeout)
                         : core::err("operation timed out waiting for data from " + where,
                                     core::ErrorKind::answer_timeout));
            return;
          }
          wait = std::min(wait, std::chrono::ceil<Millis>(limit - idle));
        }
      }
      int running = 0;
      curl_multi_perform(multi->handle, &running);
      int queued = 0;
      // The queue covers every transfer on the multi handle, so results of others are stored too,
      // not dropped.
      while (CURLMsg* msg = curl_multi_info_read(multi->handle, &queued))
        if (msg->msg == CURLMSG_DONE) multi->finished[msg->easy_handle] = msg->data.result;
      auto it = multi->finished.find(easy);
      // The result may also have been stored earlier, by another transfer's pump.
      if (it != multi->finished.end()) {
        done = true;
        result = it->second;
      }
      // Tested again before sleeping, as the perform call above may have just delivered what the
      // caller waits for.
      if (ready() || done) return;
      curl_multi_poll(multi->handle, nullptr, 0, static_cast<int>(std::max<Millis::rep>(wait.count(), 1)), nullptr);
    }
  }

  void resume_if_drained() {
    // Resuming only below half, 128 KiB, avoids a pause and resume for every small read.
    if (paused && available() < kMaxBuffered / 2) {
      // Cleared before the call because libcurl may run `on_body` from inside it, and that may set
      // the flag again.
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }
};

namespace {

// Builds and attaches one hop. A failure is not returned but stored in `failure`, which makes
// `pump` return at once and `failed` report it.
std::unique_ptr<Transfer> start_transfer(const std::shared_ptr<CurlMulti>& multi, const HttpClientConfig& config,
                                         const core::Url& url, const std::string& method,
                                         const std::vector<Header>& headers, const std::optional<std::string>& body,
                                         std::optional<Clock::time_point> deadline,
                                         const std::optional<LowSpeedLimit>& low_speed) {
  auto t = std::make_unique<Transfer>();
  t->multi = multi;
  t->easy = curl_easy_init();
  t->url = url.href();
  t->where = url.host + ":" + std::to_string(url.port_or_default());
  t->via_proxy = !config.proxy.empty();
  t->timeouts = config.timeouts;
  t->deadline = deadline;
  t->low_speed = low_speed;
  if (!t->easy) {
    t->failure = core::err("HTTP client could not be initialised");
    return t;
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // `send` follows redirects itself, since it has to choose which headers and body go along.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Set both explicitly, or libcurl reads the proxy variables and NO_PROXY by itself.
  curl_easy_setopt(e, CURLOPT_PROXY, config.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Without this a proxy's 200 answer to CONNECT would reach `on_header` and pass for the server's
  // own.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  if (!config.extra_ca_file.empty()) {
    // A CA blob replaces the default file, so the default roots go in first.
    char* default_file = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &default_file) == CURLE_OK && default_file != nullptr)
      t->ca_bundle = read_text_file(default_file) + "\n";
    t->ca_bundle += read_text_file(config.extra_ca_file);
    // Not copied: libcurl reads straight from `ca_bundle`, which therefore must not change from
    // here on.
    curl_blob blob{t->ca_bundle.data(), t->ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Connects to a fixed address while the URL, and with it the Host header and TLS name, stays the
  // same. An IPv6 address needs brackets because colons separate the fields:
  // "example.org:443:[::1]:443".
  if (!config.connect_address.empty() && url.host_kind == core::Url::HostKind::domain) {
    const std::string address = config.connect_address.find(':') == std::string::npos
                                    ? config.connect_address
                                    : "[" + config.connect_address + "]";
    const std::string port = std::to_string(url.port_or_default());
    t->connect_to = curl_slist_append(nullptr, (url.host + ":" + port + ":" + address + ":" + port).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
  }
  // Zero leaves libcurl's own default connect limit in place.
  if (config.timeouts.connect.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.timeouts.connect.count()));
  if (deadline) {
    // What is left of the shared deadline: of 30 s, a first hop of 4 s leaves 26000 ms. At least 1
    // is passed, since 0 would mean no limit to libcurl.
    auto left = std::chrono::ceil<Millis>(*deadline - Clock::now()).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(left, 1)));
  }
  if (low_speed) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed->bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed->window.count()));
  }

  for (const auto& [name, value] : headers)
    t->header_list = curl_slist_append(t->header_list, (name + ": " + value).c_str());
  // A name without a value removes the header. Otherwise libcurl may announce a larger body with
  // "Expect: 100-continue" and wait for the go-ahead.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Kept in the `Transfer` because CURLOPT_POSTFIELDS only stores the pointer; `pump` also needs
    // its size. A missing body is sent as an empty one.
    t->body = body.value_or("");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    // The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // Replaces only the method word; the body is still sent the way a POST sends it.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // libcurl skips the progress callback unless this is turned off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  if (curl_multi_add_handle(multi->handle, e) != CURLM_OK) {
    t->failure = core::err("HTTP client could not start the request");
    return t;
  }
  t->added = true;
  t->last_activity = Clock::now();
  return t;
}

// Other 3xx answers, such as 300 and 304, go back to the caller even if they carry a location.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The length 3 is given because the literal contains a NUL, where the view would otherwise end.
bool breaks_header_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Headers that carry no credential: the only ones sent on to another origin.
bool is_plain_header(std::string_view name) {
  // A list of what may pass, so an unknown name such as "x-api-key" is held back just like
  // "authorization".
  for (std::string_view plain : {"accept", "accept-encoding", "accept-language", "content-type", "user-agent"})
    if (iequals(name, plain)) return true;
  return false;
}

}  // namespace

// ---- responses ----------------------------------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
// Defaulted here, where `Transfer` is complete, as its unique_ptr needs the full type to delete
// it.
HttpResponse::~HttpResponse() = default;

// The accessors dereference `transfer_`, so a response that has been moved from must not be asked.
int HttpResponse::status() const { return transfer_->status; }
const std::vector<Header>& HttpResponse::headers() const { return transfer_->headers; }
const std::string& HttpResponse::url() const { return transfer_->url; }

// Ignores case and returns a copy of the first match when a name occurs more than once.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : transfer_->headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Blocks until at least one byte is there. Zero means the end of the body, or a capacity of zero.
// Buffered bytes come before an error: if the connection breaks after 500 bytes, those are handed
// out first and the failure follows on a later call.
core::Result<std::size_t> HttpResponse::read_some(char* buffer, std::size_t capacity) {
  Transfer& t = *transfer_;
  if (capacity == 0) return std::size_t{0};
  if (t.available() == 0) {
    // A paused transfer must be resumed before pumping, or no further body data would come.
    t.resume_if_drained();
    t.pump([&] { return t.available() > 0; });
    if (t.available() == 0) {
      if (auto failure = t.failed()) return std::move(*failure);
      return std::size_t{0};
    }
  }
  const std::size_t n = std::min(capacity, t.available());
  std::memcpy(buffer, t.buffer.data() + t.buffer_pos, n);
  t.buffer_pos += n;
  t.resume_if_drained();
  return n;
}

// A result shorter than `max_bytes` means the body ended; one of exactly that size does not tell
// whether more follows. An error discards what was collected.
core::Result<std::string> HttpResponse::read_up_to(std::size_t max_bytes) {
  std::string out;
  char chunk[16384];
  while (out.size() < max_bytes) {
    // Never asks for more than is still wanted: for 20000 bytes, up to 16384 at first, then only
    // the rest.
    TESSALY_TRY_ASSIGN(std::size_t n, read_some(chunk, std::min(sizeof chunk, max_bytes - out.size())));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

// ---- the client ---------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {
  // Runs before the multi handle is created, which is why `multi_` is set in the body and not in
  // the initialiser list.
  global_init();
  multi_ = std::make_shared<CurlMulti>();
}

HttpClient::~HttpClient() = default;

// Returns as soon as the final headers are in, with the body still to be fetched through the
// response. The client's multi handle drives that reading too.
core::Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  if (!multi_->handle) return core::err("HTTP client could not be initialised");
  // libcurl would send a line break inside a value as further header lines.
  for (const auto& [name, value] : request.headers) {
    if (breaks_header_line(name)) return core::err("refused to send a request header whose name holds CR, LF or NUL");
    if (breaks_header_line(value))
      return core::err("refused to send the request header " + name + ": its value holds CR, LF or NUL");
  }
  auto parsed = core::parse_url(request.url);
  if (!parsed.ok()) return core::err("invalid request address: " + parsed.error());
  core::Url url = std::move(parsed).value();

  // A request's own zero means no overall limit.
  const Millis overall = request.overall_timeout.value_or(config_.timeouts.overall);
  std::optional<Clock::time_point> deadline;
  // Fixed before the loop, so it covers the redirects and also the later reading of the body.
  if (overall.count() > 0) deadline = Clock::now() + overall;
  std::string method = request.method;
  std::vector<Header> headers = request.headers;
  std::optional<std::string> body = request.body;

  for (int followed = 0;; ++followed) {
    auto t = start_transfer(multi_, config_, url, method, headers, body, deadline, request.low_speed);
    t->pump([&] { return t->headers_done; });
    // Complete headers are enough to return the response, even if the transfer has failed since;
    // `read_some` then reports that failure.
    if (!t->headers_done) {
      if (auto failure = t->failed()) return std::move(*failure);
      return core::err("connection to " + t->where + " closed without an answer");
    }
    // When a redirect is followed, this response goes at the end of the round and its body stays
    // unread.
    HttpResponse response(std::move(t));
    const int status = response.status();
    const auto location = response.header("location");
    if (!config_.follow_redirects || !is_followed_redirect(status) || !location) return response;

    // With a maximum of 5, five redirects are followed and the sixth is an error; with 0 the first
    // one already is.
    if (followed >= config_.max_redirects)
      return core::err("too many redirects (more than " + std::to_string(config_.max_redirects) + ")");
    auto next = core::parse_url(*location, url);
    if (!next.ok()) return core::err("redirect to an invalid address: " + next.error());
    // A body may carry a secret (a password, a key): it never leaves its origin, nor TLS.
    if ((body || method != "GET") && next->origin() != url.origin()) {
      // A change of scheme is a change of origin, so a step down to HTTP on the same host ends
      // here as well.
      if (url.scheme == "https" && next->scheme != "https")
        return core::err(std::string(kRedirectedElsewhere) + " (from HTTPS to " + next->origin() +
                             "); a request with a body is not sent on without TLS",
                         core::ErrorKind::redirect_refused);
      return core::err(std::string(kRedirectedElsewhere) + " (to " + next->origin() +
                           "); a request with a body is not sent on to another origin",
                       core::ErrorKind::redirect_refused);
    }
    // Credentials stay with the origin they were meant for; a hop within it keeps them.
    if (next->origin() != url.origin())
      std::erase_if(headers, [](const Header& h) { return !is_plain_header(h.first); });
    // Comes after the origin comparisons, which still need the old address; `next` must not be
    // used past this point.
    url = std::move(next).value();
    // 307 and 308 repeat method and body. 303 turns any method into GET, while 301 and 302 do so
    // only for POST: a PUT stays a PUT.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      // These headers describe a body that is no longer sent.
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    }
  }
}

}  // namespace tessaly::http
