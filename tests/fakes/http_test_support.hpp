#pragma once

// Loopback helpers for tests of HTTP clients: proxy variables cleared, direct settings, a closed
// port, a listener that never answers, an HTTPS redirector.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/http_client.hpp"

namespace tessaly::http::testing {

inline const std::vector<std::string>& proxy_variables() {
  static const std::vector<std::string> names = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                                 "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};
  return names;
}

// Clears the proxy variables (and any others named) for one test and puts them back after.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> extra = {}) {
    auto names = proxy_variables();
    names.insert(names.end(), extra.begin(), extra.end());
    for (const auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Direct connections and short time-outs, so that a broken fake cannot stall a test for long.
inline HttpClientConfig direct_config() {
  HttpClientConfig c;
  c.timeouts = HttpTimeouts{Millis{2000}, Millis{5000}, Millis{5000}};
  c.proxy = "";
  return c;
}

// A loopback port with nothing listening on it, whose digits hold neither "401" nor "403"
// (the error classification would read those as status codes).
int closed_port();

// A loopback listener that never accepts. With a full queue a new connection attempt hangs
// until the client's connect time-out; without, the connection is made but nothing is ever
// read, so a large request body stalls. Its port, too, avoids "401" and "403".
class StalledListener {
 public:
  explicit StalledListener(bool full_queue = true);
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// An HTTPS service on a loopback port (python3's server with a throwaway certificate for
// 127.0.0.1 made by openssl) that answers every GET and POST of "/<status>" with that status and
// `location`. port() is 0 when python3 or openssl is missing or it did not start.
class TlsRedirector {
 public:
  TlsRedirector(const std::string& folder, const std::string& location);
  ~TlsRedirector();
  TlsRedirector(const TlsRedirector&) = delete;
  TlsRedirector& operator=(const TlsRedirector&) = delete;
  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The certificate to trust (HttpClientConfig::extra_ca_file).
  const std::string& certificate() const { return certificate_; }

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string certificate_;
};

}  // namespace tessaly::http::testing
