#pragma once

// Helpers shared by the router tests: the loopback HTTP helpers, and direct client settings.

#include "fakes/http_test_support.hpp"
#include "router/router_client.hpp"

namespace tessaly::router::testing {

using http::testing::closed_port;
using http::testing::direct_config;
using http::testing::proxy_variables;
using http::testing::ScopedEnv;
using http::testing::StalledListener;
using http::testing::TlsRedirector;

inline RouterClientSettings direct_settings() {
  RouterClientSettings s;
  s.http = direct_config();
  s.models_timeout = http::Millis{5000};
  s.responses_timeout = http::Millis{5000};
  return s;
}

}  // namespace tessaly::router::testing
