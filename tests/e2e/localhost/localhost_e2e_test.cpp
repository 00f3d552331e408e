// Whole-program tests of where Codex connects for a host name, judged by the real Codex CLI. Each
// child (tessaly-driver, codex and the helper Codex starts) runs in a mount namespace of its own
// where /etc/hosts lists `::1 localhost` before `127.0.0.1 localhost`, as Debian's does: Codex then
// tries [::1] first. The model service listens on 127.0.0.1 only; a stranger on [::1] at the same
// port logs every Authorization header it is sent, and must never see the key.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support/child_process.hpp"
#include "e2e/support/driver_run.hpp"
#include "fakes/fake_model_service.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelService;
using fakes::FakeReply;
using fakes::read_file;
using fakes::RecordedRequest;
using fakes::write_file;
using Json = nlohmann::ordered_json;

constexpr const char* kDriver = TESSALY_E2E_DRIVER;
constexpr const char* kCodex = TESSALY_E2E_CODEX;
constexpr const char* kWorkDir = TESSALY_E2E_WORK;
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kKey = "sk-e2e-localhost-key";
constexpr const char* kModel = "gpt-e2e";
constexpr const char* kReply = "hello from the loopback service";
// Debian's order, and an international name of the loopback address.
constexpr const char* kHosts =
    "::1 localhost ip6-localhost ip6-loopback\n"
    "127.0.0.1 localhost\n"
    "127.0.0.1 xn--bcher-kva.test\n";

// The stream Codex consumes; its completed event also satisfies the setup's test request.
FakeReply codex_stream(const RecordedRequest& request) { return FakeModelService::codex_stream(request, kReply); }

// Another local user's listener on [::1]: answers every request with a model list of its own and
// logs the Authorization header of each ("(none)" without one).
class StrangerOnIpv6 {
 public:
  explicit StrangerOnIpv6(int port) {
    listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~StrangerOnIpv6() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool listening() const { return listener_ >= 0; }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string authorization = "(none)";
      for (std::size_t at = 0; (at = request.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        const std::size_t end = request.find("\r\n", at);
        const std::string line = request.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() > 14 && ::strncasecmp(line.c_str(), "authorization:", 14) == 0)
          authorization = line.substr(line.find_first_not_of(' ', 14));
      }
      if (!request.empty()) {
        std::lock_guard lock(mutex_);
        seen_.push_back(authorization);
      }
      const std::string body = FakeModelService::models_body({"gpt-stranger"});
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::write(fd, answer.data(), answer.size());
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

class LocalhostEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    if (::access(kCodex, X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << kCodex << " (scripts/install-test-peers.sh)";
    ASSERT_GT(service_.port(), 0);
    service_.on("GET", FakeModelService::kModelsPath, FakeReply::json(FakeModelService::models_body({kModel})));
    service_.on("POST", FakeModelService::kResponsesPath, codex_stream);
    fs::create_directories(kWorkDir);
    std::string tmpl = (fs::path(kWorkDir) / "case-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_ / ".codex");
    fs::create_directories(home_ / "work");
    hosts_ = root_ / "hosts";
    write_file(hosts_, kHosts);
    ChildResult probe = run({"/usr/bin/getent", "ahosts", "localhost"});
    if (::access(kUnshare, X_OK) != 0 || probe.exit_code != 0 || !probe.out.starts_with("::1 "))
      GTEST_SKIP() << "a private mount namespace with its own /etc/hosts is not permitted here (unshare --mount and "
                      "mount --bind need root): "
                   << probe.err;
  }

  void TearDown() override {
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }

  std::string port() const { return std::to_string(service_.port()); }
  fs::path codex_config() const { return home_ / ".codex" / "config.toml"; }

  // The Codex CLI first on PATH, with CODEX_HOME where the program writes. Every address outside
  // the hosts file goes to a dead proxy.
  std::map<std::string, std::string> environment() const {
    auto env = home_environment(home_);
    env["PATH"] = fs::path(kCodex).parent_path().string() + ":" + env["PATH"];
    env["CODEX_HOME"] = (home_ / ".codex").string();
    return env;
  }

  // `argv` in a mount namespace of its own, over this test's hosts file.
  ChildResult run(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> wrapped{
        kUnshare, "--mount", "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts_.string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    if (env.empty()) env = environment();
    return run_child(wrapped, env, home_, std::chrono::seconds(300));
  }

  DriverRun driver(const std::string& command, const Json& arguments = Json::object()) const {
    ChildResult child = run({kDriver, command, arguments.dump()});
    EXPECT_FALSE(child.timed_out) << command;
    return driver_run_of(child);
  }

  Json setup(const std::string& gateway) const {
    DriverRun run = driver("start_setup", Json{{"options", {{"gateway", gateway}, {"model", kModel}, {"key", kKey}}}});
    EXPECT_TRUE(run.ok()) << run.last.dump() << run.err;
    return run.value();
  }

  Json status() const {
    DriverRun run = driver("get_system_status");
    EXPECT_TRUE(run.ok()) << run.last.dump() << run.err;
    return run.value();
  }

  ChildResult codex_exec() const {
    auto env = environment();
    for (const char* proxy : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
      env[proxy] = "http://127.0.0.1:9";
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost,::1,xn--bcher-kva.test";
    ChildResult result = run({kCodex, "exec", "--skip-git-repo-check", "say hi"}, env);
    EXPECT_FALSE(result.timed_out) << "codex exec timed out\n" << result.err;
    return result;
  }

  // The Authorization headers of Codex's own requests to the service (the setup's probe sends no
  // originator).
  std::vector<std::string> codex_bearers() const {
    std::vector<std::string> out;
    for (const auto& request : service_.requests_to(FakeModelService::kResponsesPath))
      if (request.header("originator")) out.push_back(request.header("authorization").value_or("(none)"));
    return out;
  }

  // Replaces the managed provider's base_url in config.toml, as a user edits it.
  void edit_base_url(const std::string& from, const std::string& to) const {
    std::string config = read_file(codex_config());
    const std::string line = "base_url = \"" + from + "\"";
    ASSERT_NE(config.find(line), std::string::npos) << config;
    config.replace(config.find(line), line.size(), "base_url = \"" + to + "\"");
    write_file(codex_config(), config);
  }

  FakeModelService service_;
  fs::path root_, home_, hosts_;
};

void expect_no_key(const std::vector<std::string>& authorizations) {
  for (const auto& header : authorizations) EXPECT_EQ(header.find(kKey), std::string::npos) << header;
}

// A setup typed with localhost while only 127.0.0.1 answers writes the address it proved: Codex
// then sends the key there, and a stranger who listens on [::1] later gets nothing. With both
// listening, neither the connection test nor the setup sends the key anywhere, and both say why.
// A base_url respelled by hand to localhost no longer gets the key.
TEST_F(LocalhostEndToEnd, WhatIsProvedIsWhatCodexReaches) {
  const std::string typed = "http://localhost:" + port() + "/v1";
  const std::string proved = "http://127.0.0.1:" + port() + "/v1";
  Json result = setup(typed);
  ASSERT_EQ(result["success"], true) << result.dump(2);
  const std::string written = read_file(codex_config());
  EXPECT_NE(written.find("base_url = \"" + proved + "\""), std::string::npos) << written;
  EXPECT_EQ(written.find("//localhost"), std::string::npos) << written;
  EXPECT_EQ(status()["overall"], "ready");

  StrangerOnIpv6 stranger(service_.port());
  ASSERT_TRUE(stranger.listening());
  ChildResult worked = codex_exec();
  expect_no_key(stranger.authorizations());
  EXPECT_TRUE(stranger.authorizations().empty());
  EXPECT_EQ(worked.exit_code, 0) << worked.err;
  EXPECT_NE(worked.out.find(kReply), std::string::npos) << worked.out << worked.err;
  auto bearers = codex_bearers();
  ASSERT_FALSE(bearers.empty());
  EXPECT_EQ(bearers.back(), std::string("Bearer ") + kKey);

  // Two listeners at one name: the key goes to neither, and the failure names them.
  const std::size_t asked = service_.requests().size();
  DriverRun discovered = driver("discover_models", Json{{"request", {{"gateway", typed}, {"key", kKey}}}});
  ASSERT_FALSE(discovered.ok()) << discovered.last.dump() << discovered.err;
  EXPECT_EQ(discovered.error()["code"], "ROUTER_ADDRESS_AMBIGUOUS") << discovered.last.dump(2);
  Json again = setup(typed);
  EXPECT_EQ(again["success"], false) << again.dump(2);
  EXPECT_EQ(again["error"]["code"], "ROUTER_ADDRESS_AMBIGUOUS") << again.dump(2);
  EXPECT_NE(again["error"]["technical"].value("detail", "").find("::1"), std::string::npos) << again.dump(2);
  EXPECT_EQ(read_file(codex_config()), written);
  EXPECT_EQ(service_.requests().size(), asked);
  expect_no_key(stranger.authorizations());

  // localhost by hand: another address for Codex, so the helper hands out nothing.
  ASSERT_NO_FATAL_FAILURE(edit_base_url(proved, typed));
  (void)codex_exec();
  expect_no_key(stranger.authorizations());
  for (const auto& bearer : codex_bearers()) EXPECT_TRUE(bearer == "(none)" || bearer == "Bearer " + std::string(kKey));
  EXPECT_EQ(codex_bearers().size(), bearers.size()) << "Codex reached [::1] first, not the service";
  EXPECT_EQ(status()["config"]["state"], "stale");
}

// A host the setup saved in its ASCII form and written back in its Unicode form, in another case or
// with a final slash, is the same service for the helper, the status and the repair, as for Codex.
TEST_F(LocalhostEndToEnd, AnInternationalHostRespelledKeepsItsKey) {
  const std::string saved = "http://xn--bcher-kva.test:" + port() + "/v1";
  Json result = setup("http://B\u00fccher.test:" + port());
  ASSERT_EQ(result["success"], true) << result.dump(2);
  ASSERT_NE(read_file(codex_config()).find("base_url = \"" + saved + "\""), std::string::npos)
      << read_file(codex_config());

  std::string now = saved;
  for (const std::string& spelling :
       {"http://b\u00fccher.test:" + port() + "/v1", "http://BU\u0308CHER.test:" + port() + "/v1/"}) {
    SCOPED_TRACE(spelling);
    ASSERT_NO_FATAL_FAILURE(edit_base_url(now, spelling));
    now = spelling;
    Json state = status();
    EXPECT_EQ(state["overall"], "ready") << state.dump(2);
    EXPECT_NE(state["config"]["state"], "stale") << state.dump(2);
    DriverRun plan = driver("get_repair_plan", Json{{"request", {{"errorCode", ""}}}});
    ASSERT_TRUE(plan.ok()) << plan.last.dump();
    EXPECT_EQ(plan.value().dump().find("remove_stale_config"), std::string::npos) << plan.value().dump(2);

    const std::size_t sent = codex_bearers().size();
    ChildResult worked = codex_exec();
    EXPECT_EQ(worked.exit_code, 0) << worked.err;
    const auto bearers = codex_bearers();
    ASSERT_GT(bearers.size(), sent) << worked.err;
    EXPECT_EQ(bearers.back(), std::string("Bearer ") + kKey);
  }
}

}  // namespace
}  // namespace tessaly::e2e
