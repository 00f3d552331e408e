#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/bounded_call.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/http_test_support.hpp"
#include "fakes/temp_dir.hpp"
#include "http/http_client.hpp"

namespace tessaly::http {
namespace {

using fakes::FakeModelService;
using fakes::FakeProxy;
using fakes::FakeReply;
using testing::direct_config;
using testing::ScopedEnv;

HttpRequest get(const std::string& url, std::vector<Header> headers = {}) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return r;
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheAnswer) {
  ScopedEnv env;
  FakeModelService service;
  FakeReply reply = FakeReply::json(R"({"ok":true})", 201);
  reply.headers = {{"X-Request-Id", "abc"}};
  service.on("POST", "/echo", reply);

  HttpClient client(direct_config());
  HttpRequest request;
  request.method = "POST";
  request.url = service.origin() + "/echo";
  request.headers = {
      {"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer k-1"}};
  request.body = std::string(3000, 'x');
  auto response = client.send(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status(), 201);
  EXPECT_EQ(response->header("x-request-id"), "abc");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response->header("missing"), std::nullopt);
  auto body = response->read_up_to(1000);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"ok":true})");

  auto seen = service.requests_to("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, std::string(3000, 'x'));
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k-1");
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("user-agent"), std::nullopt);
}

TEST(HttpClient, BodyLimitReadsNoFurther) {
  ScopedEnv env;
  FakeModelService service;
  struct Case {
    std::size_t body_size;
    std::size_t limit;
    bool chunked;
  };
  const Case cases[] = {
      {1000, 999, false}, {1000, 1000, false}, {1000, 1001, false}, {300000, 262144, true}, {0, 10, false}};
  HttpClient client(direct_config());
  for (const auto& c : cases) {
    FakeReply reply = FakeReply::text(200, std::string(c.body_size, 'a'));
    if (c.chunked) reply.pieces = {std::string(c.body_size / 2, 'a'), std::string(c.body_size - c.body_size / 2, 'a')};
    reply.chunked = c.chunked;
    service.on("GET", "/body", reply);
    auto response = client.send(get(service.origin() + "/body"));
    ASSERT_TRUE(response.ok()) << response.error();
    auto body = response->read_up_to(c.limit);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->size(), std::min(c.body_size, c.limit)) << c.body_size << " / " << c.limit;
  }
}

// An extra certificate file that is a FIFO without a writer or a link to /dev/zero adds no
// certificate, at once: the request goes out.
TEST(HttpClient, AnOddExtraCertificateFileAddsNothing) {
  ScopedEnv env;
  FakeModelService service;
  service.on("GET", "/ok", FakeReply::text(200, "fine"));
  fakes::TempDir dir("tessaly-ca");
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.pem");
  for (const char* name : {"fifo.pem", "zero.pem"}) {
    SCOPED_TRACE(name);
    HttpClientConfig config = direct_config();
    config.extra_ca_file = (dir / name).string();
    std::optional<bool> answered = fakes::call_within([&] {
      HttpClient client(config);
      auto response = client.send(get(service.origin() + "/ok"));
      return response.ok() && response->status() == 200;
    });
    ASSERT_TRUE(answered.has_value()) << "the request never went out";
    EXPECT_TRUE(*answered);
  }
}

TEST(HttpClient, EndlessStreamCanBeStoppedAndTheClientReused) {
  ScopedEnv env;
  FakeModelService service;
  FakeReply endless = FakeReply::sse({"data: {}\n\n"});
  endless.endless = true;
  endless.piece_delay = Millis{5};
  service.on("GET", "/stream", endless);

  HttpClient client(direct_config());
  {
    auto response = client.send(get(service.origin() + "/stream"));
    ASSERT_TRUE(response.ok()) << response.error();
    char buf[64];
    std::size_t total = 0;
    while (total < 200) {
      auto n = response->read_some(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error();
      ASSERT_GT(*n, 0u);
      total += *n;
    }
  }
  auto again = client.send(get(service.origin() + "/v1/models"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->status(), 200);
}

TEST(HttpClient, BodyCutOffIsAReadingError) {
  ScopedEnv env;
  FakeModelService service;
  for (bool chunked : {false, true}) {
    FakeReply reply = FakeReply::text(200, "partial");
    reply.cut_off = true;
    reply.chunked = chunked;
    service.on("GET", "/cut", reply);
    HttpClient client(direct_config());
    auto response = client.send(get(service.origin() + "/cut"));
    ASSERT_TRUE(response.ok()) << response.error();
    auto body = response->read_up_to(1000);
    EXPECT_FALSE(body.ok()) << "chunked " << chunked;
  }
}

TEST(HttpClient, TimeOuts) {
  ScopedEnv env;
  FakeModelService service;
  FakeReply slow_head = FakeReply::json("{}");
  slow_head.delay = Millis{1500};
  service.on("GET", "/slow-head", slow_head);
  FakeReply drip = FakeReply::sse({"data: 1\n\n"});
  drip.endless = true;
  drip.piece_delay = Millis{50};
  service.on("GET", "/drip", drip);
  FakeReply late = FakeReply::json("{}");
  late.delay = Millis{300};
  service.on("GET", "/late", late);

  struct Case {
    const char* name;
    const char* path;
    Millis read;
    std::optional<Millis> overall;
    bool send_fails;  // else the body read fails, or (when neither) all succeeds
    bool read_fails;
    Millis client_overall{0};
  };
  const Case cases[] = {
      {"read time-out before the answer", "/slow-head", Millis{200}, std::nullopt, true, false},
      {"overall time-out before the answer", "/slow-head", Millis{0}, Millis{300}, true, false},
      {"overall time-out while the body drips", "/drip", Millis{0}, Millis{400}, false, true},
      {"a read time-out still bounds each wait under an overall one", "/late", Millis{100}, Millis{3000}, true, false},
      {"a late answer within both time-outs", "/late", Millis{2000}, Millis{3000}, false, false},
      {"the client's overall time-out while the body drips", "/drip", Millis{0}, std::nullopt, false, true,
       Millis{400}},
      {"the client's overall time-out before the answer", "/slow-head", Millis{0}, std::nullopt, true, false,
       Millis{300}},
      {"a request's zero lifts the client's overall time-out", "/late", Millis{0}, Millis{0}, false, false,
       Millis{100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientConfig config = direct_config();
    config.timeouts.read = c.read;
    config.timeouts.overall = c.client_overall;
    HttpClient client(config);
    HttpRequest request = get(service.origin() + c.path);
    request.overall_timeout = c.overall;
    auto response = client.send(request);
    if (c.send_fails) {
      ASSERT_FALSE(response.ok());
      EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
      // Connected: the answer is what is late.
      EXPECT_EQ(response.error_kind(), core::ErrorKind::answer_timeout) << response.error();
      continue;
    }
    ASSERT_TRUE(response.ok()) << response.error();
    auto body = response->read_up_to(1 << 20);
    if (c.read_fails) {
      ASSERT_FALSE(body.ok());
      EXPECT_NE(body.error().find("timed out"), std::string::npos) << body.error();
      EXPECT_EQ(body.error_kind(), core::ErrorKind::answer_timeout) << body.error();
    } else {
      EXPECT_TRUE(body.ok()) << body.error();
    }
  }
}

// A body slower than the speed rule fails with a text that names the rule; a quick one passes.
TEST(HttpClient, LowSpeedLimit) {
  ScopedEnv env;
  FakeModelService service;
  FakeReply drip = FakeReply::sse({"data: 1\n\n"});
  drip.endless = true;
  drip.piece_delay = Millis{50};
  service.on("GET", "/drip", drip);
  service.on("GET", "/quick", FakeReply::json(std::string(200000, ' ') + "{}"));

  HttpClient client(direct_config());
  HttpRequest slow = get(service.origin() + "/drip");
  slow.low_speed = LowSpeedLimit{1024, std::chrono::seconds(1)};
  auto response = client.send(slow);
  ASSERT_TRUE(response.ok()) << response.error();
  auto body = response->read_up_to(1 << 20);
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().find("timed out: fewer than 1024 bytes a second over 1 s"), std::string::npos) << body.error();
  EXPECT_EQ(body.error_kind(), core::ErrorKind::answer_timeout);

  HttpRequest quick = get(service.origin() + "/quick");
  quick.low_speed = LowSpeedLimit{1024, std::chrono::seconds(1)};
  auto answer = client.send(quick);
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto whole = answer->read_up_to(1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->size(), 200002u);
}

// Before a connection, the connect time-out and the overall one are both a time-out connecting.
TEST(HttpClient, ConnectTimeOut) {
  ScopedEnv env;
  testing::StalledListener stalled;
  for (bool overall : {false, true}) {
    SCOPED_TRACE(overall ? "overall" : "connect");
    HttpClientConfig config = direct_config();
    (overall ? config.timeouts.overall : config.timeouts.connect) = Millis{300};
    HttpClient client(config);
    auto response = client.send(get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/v1/models"));
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("timed out"), std::string::npos) << response.error();
    EXPECT_EQ(response.error_kind(), core::ErrorKind::connect_timeout) << response.error();
  }
}

TEST(HttpClient, WriteTimeOut) {
  ScopedEnv env;
  testing::StalledListener silent(false);
  HttpClientConfig config = direct_config();
  config.timeouts.write = Millis{300};
  HttpClient client(config);
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/upload");
  request.method = "POST";
  request.body = std::string(64 << 20, 'b');
  auto response = client.send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("timed out sending"), std::string::npos) << response.error();
  EXPECT_EQ(response.error_kind(), core::ErrorKind::send_timeout);
}

TEST(HttpClient, RedirectsToAnotherOriginCarryNoCredentials) {
  ScopedEnv env;
  FakeModelService first, second;
  second.on("GET", "/target", FakeReply::json(R"({"at":"second"})"));
  second.on("POST", "/target", FakeReply::json(R"({"at":"second"})"));
  first.on("GET", "/v1/moved", FakeReply::redirect(second.origin() + "/target"));
  first.on("GET", "/v1/see-other", FakeReply::redirect(second.origin() + "/target", 303));
  first.on("GET", "/v1/temporary", FakeReply::redirect(second.origin() + "/target", 307));
  first.on("GET", "/v1/relative", FakeReply::redirect("../v1/moved", 301));
  // The same server under another host name is another origin.
  first.on("GET", "/v1/by-name", FakeReply::redirect("http://localhost:" + std::to_string(second.port()) + "/target"));

  struct Case {
    const char* method;
    const char* path;
    const char* arrives_as;
    bool keeps_body;
  };
  const Case cases[] = {
      {"GET", "/v1/moved", "GET", false},     {"GET", "/v1/see-other", "GET", false},
      {"GET", "/v1/temporary", "GET", false}, {"GET", "/v1/relative", "GET", false},
      {"GET", "/v1/by-name", "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client(direct_config());
    HttpRequest request = get(first.origin() + c.path, {{"Authorization", "Bearer secret"},
                                                        {"chatgpt-account-id", "acct-1"},
                                                        {"Cookie", "sid=1"},
                                                        {"X-Api-Key", "k-2"},
                                                        {"Accept", "*/*"},
                                                        {"User-Agent", "agent/1"}});
    request.method = c.method;
    if (request.method == "POST") {
      request.body = "payload";
      request.headers.emplace_back("Content-Type", "application/json");
    }
    const auto before = second.requests().size();
    const auto first_before = first.requests().size();
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status(), 200);
    auto seen = second.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& arrived = seen.back();
    EXPECT_EQ(arrived.method, c.arrives_as);
    for (const char* credential : {"authorization", "chatgpt-account-id", "cookie", "x-api-key"})
      EXPECT_EQ(arrived.header(credential), std::nullopt) << credential;
    EXPECT_EQ(arrived.header("accept"), "*/*");
    EXPECT_EQ(arrived.header("user-agent"), "agent/1");
    EXPECT_EQ(arrived.header("content-type").has_value(), c.keeps_body);
    EXPECT_EQ(arrived.body, c.keeps_body ? "payload" : "");
    // Every hop on the first origin carried the credentials.
    auto at_first = first.requests();
    for (std::size_t i = first_before; i < at_first.size(); ++i) {
      EXPECT_EQ(at_first[i].header("authorization"), "Bearer secret") << at_first[i].path;
      EXPECT_EQ(at_first[i].header("chatgpt-account-id"), "acct-1") << at_first[i].path;
    }
  }
}

// A POST whose body holds a password, redirected by each status to each kind of place: what the
// place it is sent to receives. Within the origin 301, 302 and 303 become a GET without the body
// and 307 and 308 keep it; a hop that leaves the origin (another port, another host name, or from
// HTTPS to plain HTTP) is refused, and nothing arrives there.
TEST(HttpClient, ARequestWithABodyIsRedirectedOnlyWithinItsOrigin) {
  ScopedEnv env;
  FakeModelService first, second;
  for (auto* service : {&first, &second}) {
    service->on("GET", "/target", FakeReply::json(R"({"at":"target"})"));
    service->on("POST", "/target", FakeReply::json(R"({"at":"target"})"));
  }
  const std::string body = R"({"email":"a@example.com","password":"hunter2-PASSWORD"})";
  fakes::TempDir folder("tessaly-redirect");
  testing::TlsRedirector tls(folder.path().string(), second.origin() + "/target");

  enum Place { SameOrigin, OtherPort, OtherHost, HttpsToHttp };
  const char* const place_names[] = {"same origin", "other port", "other host", "https to http"};
  struct Row {
    int status;
    const char* arrives[4];  // the method that arrives at the target, or nullptr for nothing
  };
  const Row rows[] = {
      {301, {"GET", nullptr, nullptr, nullptr}},  {302, {"GET", nullptr, nullptr, nullptr}},
      {303, {"GET", nullptr, nullptr, nullptr}},  {307, {"POST", nullptr, nullptr, nullptr}},
      {308, {"POST", nullptr, nullptr, nullptr}},
  };
  bool tls_skipped = false;
  for (const auto& row : rows) {
    const std::string code = std::to_string(row.status);
    first.on("POST", "/same/" + code, FakeReply::redirect("/target", row.status));
    first.on("POST", "/port/" + code, FakeReply::redirect(second.origin() + "/target", row.status));
    first.on("POST", "/host/" + code,
             FakeReply::redirect("//localhost:" + std::to_string(second.port()) + "/target", row.status));
    for (int place = SameOrigin; place <= HttpsToHttp; ++place) {
      SCOPED_TRACE(code + " to " + place_names[place]);
      HttpClientConfig config = direct_config();
      // The TLS handshake with the redirector takes what the machine gives it (and what a sanitizer's
      // unwinding at each allocation costs); no deadline is checked here.
      config.timeouts.connect = Millis{60000};
      std::string url;
      switch (place) {
        case SameOrigin: url = first.origin() + "/same/" + code; break;
        case OtherPort: url = first.origin() + "/port/" + code; break;
        case OtherHost: url = first.origin() + "/host/" + code; break;
        case HttpsToHttp:
          url = tls.origin() + "/" + code;
          config.extra_ca_file = tls.certificate();
          break;
      }
      if (place == HttpsToHttp && tls.port() == 0) {
        tls_skipped = true;
        continue;
      }
      FakeModelService& target = place == SameOrigin ? first : second;
      const auto before = target.requests_to("/target").size();
      HttpClient client(config);
      HttpRequest request = get(url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer pv-1"}});
      request.method = "POST";
      request.body = body;
      auto response = client.send(request);
      const auto arrived = target.requests_to("/target");
      if (row.arrives[place] == nullptr) {
        ASSERT_FALSE(response.ok()) << response->status();
        EXPECT_EQ(response.error().rfind(kRedirectedElsewhere, 0), 0u) << response.error();
        EXPECT_EQ(response.error_kind(), core::ErrorKind::redirect_refused);
        EXPECT_EQ(arrived.size(), before);
        continue;
      }
      ASSERT_TRUE(response.ok()) << response.error();
      EXPECT_EQ(response->status(), 200);
      ASSERT_EQ(arrived.size(), before + 1);
      EXPECT_EQ(arrived.back().method, row.arrives[place]);
      EXPECT_EQ(arrived.back().body, row.arrives[place] == std::string("POST") ? body : "");
    }
  }
  EXPECT_EQ(second.requests_to("/target").size(), 0u) << "the password never left its origin";
  if (tls_skipped) GTEST_SKIP() << "python3 or openssl is missing: the HTTPS column was not tried";
}

// A proxy in front of a service that adds a trailing slash answers 307 to the same origin; the
// key goes on, and once a hop has left the origin it is not sent again, also when a later hop
// comes back.
TEST(HttpClient, RedirectsWithinTheOriginKeepCredentials) {
  ScopedEnv env;
  FakeModelService service, other;
  service.on("GET", "/api/v1/users/me", FakeReply::redirect("/api/v1/users/me/", 307));
  service.on("GET", "/api/v1/users/me/", FakeReply::json(R"({"id":"u1"})"));
  service.on("POST", "/api/v1/payments", FakeReply::redirect(service.origin() + "/api/v1/payments/", 308));
  service.on("POST", "/api/v1/payments/", FakeReply::json("{}"));
  service.on("GET", "/away", FakeReply::redirect(other.origin() + "/back"));
  other.on("GET", "/back", FakeReply::redirect(service.origin() + "/home"));
  service.on("GET", "/home", FakeReply::json("{}"));

  HttpClient client(direct_config());
  auto me = client.send(get(service.origin() + "/api/v1/users/me", {{"Authorization", "Bearer pv-1"}}));
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(me->status(), 200);
  auto slashed = service.requests_to("/api/v1/users/me/");
  ASSERT_EQ(slashed.size(), 1u);
  EXPECT_EQ(slashed[0].header("authorization"), "Bearer pv-1");

  HttpRequest post = get(service.origin() + "/api/v1/payments",
                         {{"Authorization", "Bearer pv-1"}, {"Content-Type", "application/json"}});
  post.method = "POST";
  post.body = R"({"amount_cents":1000})";
  auto paid = client.send(post);
  ASSERT_TRUE(paid.ok()) << paid.error();
  auto posted = service.requests_to("/api/v1/payments/");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].body, R"({"amount_cents":1000})");
  EXPECT_EQ(posted[0].header("authorization"), "Bearer pv-1");

  auto round = client.send(get(service.origin() + "/away", {{"Authorization", "Bearer pv-1"}}));
  ASSERT_TRUE(round.ok()) << round.error();
  EXPECT_EQ(other.requests_to("/back").at(0).header("authorization"), std::nullopt);
  EXPECT_EQ(service.requests_to("/home").at(0).header("authorization"), std::nullopt);
}

// A line break in a value would become further header lines; nothing at all is sent.
TEST(HttpClient, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
  ScopedEnv env;
  FakeModelService service;
  const std::vector<Header> bad[] = {
      {{"Authorization", "Bearer pv-1\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer pv-1\nX-Injected: 1"}},
      {{"chatgpt-account-id", "acct\rX-Injected: 1"}},
      {{"Authorization", std::string("Bearer pv\0-1", 12)}},
      {{"Accept", "application/json"}, {"X-Name\r\nX-Injected", "1"}},
  };
  HttpClient client(direct_config());
  for (const auto& headers : bad) {
    SCOPED_TRACE(headers.back().first);
    auto response = client.send(get(service.origin() + "/v1/models", headers));
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("CR, LF or NUL"), std::string::npos) << response.error();
    EXPECT_EQ(response.error().find("pv-1"), std::string::npos) << "the value is not repeated";
  }
  EXPECT_TRUE(service.requests().empty());
  auto fine = client.send(get(service.origin() + "/v1/models", {{"Authorization", "Bearer pv-1\t"}}));
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(HttpClient, AFifthRedirectIsATransportFailure) {
  ScopedEnv env;
  FakeModelService service;
  for (int i = 0; i < 5; ++i)
    service.on("GET", "/r" + std::to_string(i), FakeReply::redirect("/r" + std::to_string(i + 1)));
  service.on("GET", "/r5", FakeReply::json("{}"));
  HttpClient client(direct_config());

  auto four = client.send(get(service.origin() + "/r1"));
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_EQ(four->status(), 200);

  auto five = client.send(get(service.origin() + "/r0"));
  ASSERT_FALSE(five.ok());
  EXPECT_NE(five.error().find("too many redirects"), std::string::npos) << five.error();
  EXPECT_EQ(five.error_kind(), core::ErrorKind::other);
}

TEST(HttpClient, TransportFailuresCarryTheSystemText) {
  ScopedEnv env;
  HttpClient client(direct_config());
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1/models";
  auto refused = client.send(get(refused_url));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error_kind(), core::ErrorKind::other);

  auto unknown = client.send(get("http://no-such-host.invalid/v1/models"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("resolve host"), std::string::npos) << unknown.error();
  EXPECT_EQ(unknown.error_kind(), core::ErrorKind::dns);

  auto bad = client.send(get("ftp://example.com/"));
  EXPECT_FALSE(bad.ok());
}

TEST(HttpClientProxy, ValidValues) {
  struct Case {
    const char* value;
    bool valid;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", true},
      {"127.0.0.1:3128", true},
      {"proxy.local", true},
      {"socks5h://u:p@h:1080", true},
      {"HTTPS://proxy:8443/", true},
      {"", false},
      {" ", false},
      {"ftp://proxy:21", false},
      {"http://", false},
      {"http://proxy:99999", false},
      {"http://proxy:8080/path", false},
      {" http://h:1 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_proxy(c.value), c.valid) << '"' << c.value << '"';
}

TEST(HttpClientProxy, EnvironmentOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"http_proxy", "http://h:1"}}, "http://h:1"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "http://upper:1"},
      {{{"HTTPS_PROXY", ""}, {"http_proxy", "http://h:1"}}, "http://h:1"},
      {{{"https_proxy", "http://s:1"}, {"HTTP_PROXY", "http://p:1"}}, "http://s:1"},
      {{{"ALL_PROXY", "not a proxy"}, {"all_proxy", "socks5://a:1"}}, "socks5://a:1"},
      {{{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}}, "http://a:1"},
      {{{"NO_PROXY", "*"}, {"no_proxy", "*"}}, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const auto& [n, v] : c.vars) env.set(n, v);
    EXPECT_EQ(proxy_from_environment(), c.expected) << (c.vars.empty() ? "(none)" : c.vars.front().first);
  }
}

TEST(HttpClientProxy, RequestsGoThroughTheChosenProxyWhateverNoProxySays) {
  FakeModelService service;
  FakeProxy proxy;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    bool proxied;
  };
  const Case cases[] = {
      {"empty HTTPS_PROXY, valid http_proxy", {{"HTTPS_PROXY", ""}, {"http_proxy", proxy.address()}}, true},
      {"NO_PROXY=* is ignored", {{"HTTP_PROXY", proxy.address()}, {"NO_PROXY", "*"}, {"no_proxy", "127.0.0.1"}}, true},
      {"no proxy variables", {{"NO_PROXY", "*"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [n, v] : c.vars) env.set(n, v);
    HttpClientConfig config = direct_config();
    config.proxy = proxy_from_environment();
    HttpClient client(config);
    const auto before = proxy.request_lines().size();
    auto response = client.send(get(service.base_url() + "/models", {{"Accept", "application/json"}}));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status(), 200);
    auto lines = proxy.request_lines();
    if (c.proxied) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), "GET " + service.base_url() + "/models HTTP/1.1");
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
}

// The proxy waits for a slow service as long as the client does: only the client's time-out ends
// a request.
TEST(HttpClientProxy, ASlowServiceIsWaitedForAsLongAsTheClientWaits) {
  FakeModelService service;
  FakeReply slow = FakeReply::json(FakeModelService::models_body({"gpt-slow"}));
  slow.delay = std::chrono::milliseconds(6000);
  service.on("GET", FakeModelService::kModelsPath, slow);
  FakeProxy proxy;
  HttpClientConfig config = direct_config();
  config.timeouts.read = Millis{120000};
  config.proxy = proxy.address();
  HttpClient client(config);
  auto response = client.send(get(service.base_url() + "/models", {{"Accept", "application/json"}}));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status(), 200);
  auto body = response->read_up_to(1000);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_NE(body->find("gpt-slow"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::http
