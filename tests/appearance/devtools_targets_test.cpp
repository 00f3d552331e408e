/*
 * Checks which debugger addresses are accepted for a given port, how a target list is filtered or
 * refused, and how fetching that list fails. One table of addresses drives two tests, one against
 * fixed answers and one against Node's URL parser. The list tests either hand JSON text straight
 * to the parser or serve it from a fake service and fetch it. The error prefix tells an endpoint
 * that could not be asked from a body that could not be read as a list.
 */
#include "appearance/devtools_targets.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/test_files.hpp"
#include "platform/process_launcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::appearance;
using tessaly::fakes::FakeModelService;
using tessaly::fakes::FakeReply;

struct AddressCase {
  std::string address;
  bool valid;
};

const std::string kToken200(200, 'a');

std::vector<AddressCase> address_cases() {
  return {
      {"ws://127.0.0.1:9335/devtools/page/ABC123", true},
      {"ws://localhost:9335/devtools/page/ABC123", true},
      {"ws://LOCALHOST:9335/devtools/page/ABC123", true},
      {"ws://[::1]:9335/devtools/page/ABC123", true},
      {"ws://[0:0::1]:9335/devtools/page/ABC123", true},
      {"ws://127.1:9335/devtools/page/ABC123", true},
      {"WS://127.0.0.1:9335/devtools/page/a.b_c-D", true},
      {"ws://127.0.0.1:9335/devtools/page/" + kToken200, true},
      {"ws://127.0.0.1:9335/devtools/page/" + kToken200 + "a", false},
      {"wss://127.0.0.1:9335/devtools/page/ABC123", false},
      {"http://127.0.0.1:9335/devtools/page/ABC123", false},
      {"ws://192.168.1.2:9335/devtools/page/ABC123", false},
      {"ws://127.0.0.2:9335/devtools/page/ABC123", false},
      {"ws://user@127.0.0.1:9335/devtools/page/ABC123", false},
      {"ws://:pw@127.0.0.1:9335/devtools/page/ABC123", false},
      {"ws://127.0.0.1:9335/devtools/page/ABC123?x=1", false},
      {"ws://127.0.0.1:9335/devtools/page/ABC123#f", false},
      {"ws://127.0.0.1:9335/devtools/page/ABC/123", false},
      {"ws://127.0.0.1:9335/devtools/page/", false},
      {"ws://127.0.0.1:9335/devtools/page", false},
      {"ws://127.0.0.1:9335/devtools/page/AB%41", false},
      {"ws://127.0.0.1:9335/devtools/page/../page/ABC", true},  // the parser resolves the dots
      {"ws://127.0.0.1:9336/devtools/page/ABC123", false},
      {"ws://127.0.0.1/devtools/page/ABC123", false},
      {"ws://127.0.0.1:9335\\devtools\\page\\ABC123", true},
      {" ws://127.0.0.1:9335/devtools/page/ABC123\n", true},
      {"ws:127.0.0.1:9335/devtools/page/ABC123", true},
      {"", false},
      {"ws://", false},
      {"/devtools/page/ABC123", false},
  };
}

TEST(DevtoolsAddressRule, Cases) {
  for (const auto& c : address_cases()) {
    EXPECT_EQ(valid_cdp_websocket_url(c.address, 9335), c.valid) << c.address;
  }
  // The URL parser drops a port that is the scheme's default, so ws with an explicit :80 and ws
  // with none look the same afterwards. Both have to count as port 80.
  EXPECT_TRUE(valid_cdp_websocket_url("ws://127.0.0.1/devtools/page/X", 80));
  EXPECT_TRUE(valid_cdp_websocket_url("ws://127.0.0.1:80/devtools/page/X", 80));
}

// The same rule computed from Node's URL: the parser's reading of each address must agree.
TEST(DevtoolsAddressRule, AgreesWithNodesUrl) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  tessaly::core::Json addresses = tessaly::core::Json::array();
  for (const auto& c : address_cases()) addresses.push_back(c.address);
  // Restates the rule on top of URL: an empty u.port means 80, and an address the parser throws on
  // is invalid. A change to the rule has to be made here as well as in valid_cdp_websocket_url.
  const std::string script = R"JS(
const list = JSON.parse(process.argv[1]);
const out = list.map((a) => {
  let u;
  try { u = new URL(a); } catch { return false; }
  const port = u.port === '' ? 80 : Number(u.port);
  const m = /^\/devtools\/page\/([A-Za-z0-9._-]{1,200})$/.exec(u.pathname);
  return u.protocol === 'ws:' && ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname) && port === 9335 &&
    u.username === '' && u.password === '' && u.search === '' && u.hash === '' && m !== null;
});
process.stdout.write(JSON.stringify(out));
)JS";
  char tmpl[] = "/tmp/tessaly-node-url-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path out = fs::path(tmpl) / "out";
  // sh -c assigns the arguments after its script to $0, $1 and $2, so the JavaScript, the JSON and
  // the output path arrive as quoted parameters that the shell does not interpret. With node -e
  // there is no script file in argv, which puts the addresses at process.argv[1].
  auto run = tessaly::platform::run_and_wait(
      "/bin/sh", {"-c", "exec /usr/bin/node -e \"$0\" \"$1\" >\"$2\"", script, addresses.dump(), out.string()});
  const std::string text = tessaly::fakes::read_file(out);
  // Removed before the assertion, which would otherwise return early and leave the directory
  // behind.
  fs::remove_all(tmpl);
  ASSERT_TRUE(run.started && run.exit_code == 0) << run.error << text;
  auto node = tessaly::core::Json::parse(text);
  const auto cases = address_cases();
  ASSERT_EQ(node.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(valid_cdp_websocket_url(cases[i].address, 9335), node[i].get<bool>()) << cases[i].address;
  }
}

// Doubled braces are fmt's escape for literal ones. The arguments go in unescaped, so they must
// not contain quotes or backslashes.
std::string entry(std::string_view type, std::string_view url, std::string_view ws) {
  return fmt::format(R"({{"type":"{}","url":"{}","webSocketDebuggerUrl":"{}","id":"x"}})", type, url, ws);
}

TEST(DevtoolsTargetList, KeepsTheAppsOwnPagesInOrder) {
  const std::string ws = "ws://127.0.0.1:9335/devtools/page/";
  // Six entries, two survivors: A and F. B is not a page, C has a foreign URL, D's address has a
  // query, and the e entry has no address at all. These drops are silent, unlike the malformed
  // entries of the next test.
  const std::string body =
      "[" + entry("page", "app://codex/a", ws + "A") + "," + entry("service_worker", "app://codex/sw", ws + "B") + "," +
      entry("page", "https://example.com/", ws + "C") + "," + entry("page", "app://codex/d", ws + "D?x") + "," +
      R"({"type":"page","url":"app://codex/e"})" + "," + entry("page", "app://codex/f", ws + "F") + "]";
  auto kept = parse_cdp_targets(body, 9335);
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0], (CdpTarget{"page", "app://codex/a", ws + "A"}));
  EXPECT_EQ((*kept)[1].url, "app://codex/f");
  EXPECT_TRUE(parse_cdp_targets(body, 9336)->empty());
  EXPECT_TRUE(parse_cdp_targets("[]", 9335)->empty());
}

TEST(DevtoolsTargetList, ABadEntryFailsTheWholeList) {
  // The first body puts a good entry before a bad one to show that no partial list comes back. An
  // absent webSocketDebuggerUrl merely drops an entry, but one of the wrong type, such as 7, is an
  // error.
  const char* bodies[] = {
      R"([{"type":"page","url":"app://a","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/A"},{"type":"page"}])",
      R"([{"url":"app://a"}])",
      R"([{"type":"page","url":null}])",
      R"([{"type":"page","url":"app://a","webSocketDebuggerUrl":7}])",
      R"([1])",
      R"({"type":"page"})",
      R"([{"type":"page","type":"page","url":"app://a"}])",
      "not json",
  };
  for (const char* body : bodies) {
    auto list = parse_cdp_targets(body, 1);
    ASSERT_FALSE(list.ok()) << body;
    EXPECT_TRUE(list.error().starts_with("读取主题调试目标失败: ")) << list.error();
  }
  EXPECT_EQ(parse_cdp_targets(R"([{"type":"page"}])", 1).error(), "读取主题调试目标失败: missing field `url`");
}

// Points all eight proxy variables at one address for the lifetime of the object. NO_PROXY is
// overwritten too, so an exemption inherited from the surrounding environment can't decide the
// outcome.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::string& proxy) {
    for (const char* name : kNames) {
      if (const char* v = ::getenv(name)) saved_.emplace_back(name, v);
      ::setenv(name, proxy.c_str(), 1);
    }
  }
  ~ProxyVariables() {
    // Unsetting all of them first means a variable that was absent before ends up absent again.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(DevtoolsTargetList, FetchedDirectlyEvenWithProxiesSet) {
  FakeModelService app;
  ASSERT_NE(app.port(), 0);
  tessaly::fakes::FakeProxy proxy;
  // Declared after the proxy, so the environment is restored before the proxy is destroyed.
  ProxyVariables env(proxy.address());
  const auto port = static_cast<std::uint16_t>(app.port());
  app.on("GET", "/json/list",
         FakeReply::json("[" + entry("page", "app://codex/", fmt::format("ws://localhost:{}/devtools/page/P", port)) +
                         "]"));
  auto list = fetch_cdp_targets(port);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(app.requests_to("/json/list").size(), 1u);
  EXPECT_TRUE(proxy.request_lines().empty());
}

TEST(DevtoolsTargetList, RequestFailures) {
  FakeModelService app;
  ASSERT_NE(app.port(), 0);
  const auto port = static_cast<std::uint16_t>(app.port());

  app.on("GET", "/json/list", FakeReply::text(404, "no"));
  auto missing = fetch_cdp_targets(port);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), fmt::format("主题调试端口不可用：http://127.0.0.1:{}/json/list: status code 404", port));

  // A redirect is not followed, not even to another path of the same endpoint.
  app.on("GET", "/elsewhere", FakeReply::json("[]"));
  app.on("GET", "/json/list", FakeReply::redirect(fmt::format("http://127.0.0.1:{}/elsewhere", port)));
  auto moved = fetch_cdp_targets(port);
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().starts_with("主题调试端口不可用：")) << moved.error();
  EXPECT_TRUE(app.requests_to("/elsewhere").empty());

  // This reply arrives normally and is valid JSON but not an array, so the failure moves from the
  // request prefix to the reading prefix.
  app.on("GET", "/json/list", FakeReply::json("{}"));
  EXPECT_TRUE(fetch_cdp_targets(port).error().starts_with("读取主题调试目标失败: "));
}

TEST(DevtoolsTargetList, NothingListening) {
  // The inner scope takes its port from a live service and then destroys it, which leaves a port
  // number with no listener.
  std::uint16_t port;
  {
    FakeModelService gone;
    port = static_cast<std::uint16_t>(gone.port());
  }
  auto list = fetch_cdp_targets(port);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().starts_with("主题调试端口不可用：")) << list.error();
  EXPECT_NE(list.error().find("refused"), std::string::npos) << list.error();
}

// An endpoint that accepts and never answers ends in the read time-out, not in a wait without end.
TEST(DevtoolsTargetList, SilentEndpointTimesOut) {
  FakeModelService app;
  ASSERT_NE(app.port(), 0);
  FakeReply silent = FakeReply::json("[]");
  // Has to exceed the client's read time-out; with a shorter delay the valid empty list would
  // arrive and the test would fail.
  silent.delay = std::chrono::milliseconds(20000);
  app.on("GET", "/json/list", silent);
  auto list = fetch_cdp_targets(static_cast<std::uint16_t>(app.port()));
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().starts_with("主题调试端口不可用：")) << list.error();
  EXPECT_NE(list.error().find("timed out"), std::string::npos) << list.error();
}

// A body that trickles one byte at a time, each well inside the read time-out, still ends within
// the whole limit of the request.
TEST(DevtoolsTargetList, TricklingBodyEndsWithinTheWholeLimit) {
  FakeModelService app;
  ASSERT_NE(app.port(), 0);
  FakeReply drip;
  // About forty one-byte pieces 1.5 s apart need roughly a minute, twice the 30 s allowed below.
  // The text is a valid empty list, so it would parse if it were ever read to its end.
  for (char c : std::string("[                                        ]")) drip.pieces.emplace_back(1, c);
  drip.piece_delay = std::chrono::milliseconds(1500);
  app.on("GET", "/json/list", drip);
  const auto started = std::chrono::steady_clock::now();
  auto list = fetch_cdp_targets(static_cast<std::uint16_t>(app.port()));
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().starts_with("主题调试端口不可用：")) << list.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(DevtoolsTargetList, LargeOrDeepBodiesAreRefused) {
  // Appends whole entries until the size is reached, then turns the last comma into the closing
  // bracket. The size must allow at least one entry, or the opening bracket would be overwritten.
  auto entries = [](std::size_t bytes) {
    std::string body = "[";
    while (body.size() < bytes) body += R"({"type":"other","url":"x"},)";
    body.back() = ']';
    return body;
  };
  // Three bytes per empty object give about 699,000 objects in 2 MiB: over the limit on values but
  // well under the one on size.
  std::string many_small = "[";
  while (many_small.size() < 2 * 1024 * 1024) many_small += "{},";
  many_small.back() = ']';
  struct Case {
    const char* name;
    std::string body;
    const char* detail;
  };
  // Each row crosses one limit only. Just over 4 MiB of 27-byte entries is some 155,000 entries of
  // three values each, about 466,000, so the count limit stays out of it; 17 brackets go one level
  // past 16.
  const std::vector<Case> cases = {
      {"over 4 MiB", entries(4 * 1024 * 1024 + 64), "larger than"},
      {"deep", std::string(17, '[') + std::string(17, ']'), "nested deeper than 16"},
      {"many values", many_small, "more than 500000 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = parse_cdp_targets(c.body, 1);
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().starts_with("读取主题调试目标失败: ")) << list.error();
    EXPECT_NE(list.error().find(c.detail), std::string::npos) << list.error();
  }
  auto under = parse_cdp_targets(entries(3 * 1024 * 1024), 1);
  EXPECT_TRUE(under.ok()) << under.error();

  // Fetched: a body over the limit is not read to its end.
  FakeModelService app;
  ASSERT_NE(app.port(), 0);
  app.on("GET", "/json/list", FakeReply::json(entries(6 * 1024 * 1024)));
  auto fetched = fetch_cdp_targets(static_cast<std::uint16_t>(app.port()));
  ASSERT_FALSE(fetched.ok());
  EXPECT_NE(fetched.error().find("larger than"), std::string::npos) << fetched.error();
}

}  // namespace
