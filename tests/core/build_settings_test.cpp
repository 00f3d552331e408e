#include "core/build_config.hpp"

#include <gtest/gtest.h>

#include "core/url.hpp"

namespace tessaly::core {
namespace {

// The tests run this build's program: every remote address it has built in must stay on this machine, so a
// test that does not point one at its own fake meets a closed loopback port instead of a host outside.
TEST(BuildSettings, EveryBuiltInRemoteAddressIsAClosedLoopbackPort) {
  const std::pair<const char*, const char*> addresses[] = {
      {"platform API", build::kPlatformApiBase}, {"release feed", build::kUpdateEndpoint},
      {"account API", build::kAccountApiBase},   {"token refresh", build::kRefreshTokenUrl},
      {"theme gallery", build::kGalleryApiBase},
  };
  for (const auto& [name, address] : addresses) {
    auto url = parse_url(address);
    ASSERT_TRUE(url.ok()) << name << ": " << address;
    EXPECT_EQ(url->scheme, "https") << name << ": " << address;
    EXPECT_EQ(url->host, "127.0.0.1") << name << ": " << address;
    EXPECT_EQ(url->port, std::optional<std::uint16_t>(1)) << name << ": " << address;
  }
}

}  // namespace
}  // namespace tessaly::core
