// The package download against a loopback service (plain HTTP, which the settings allow there).

#include <variant>

#include <gtest/gtest.h>

#include "fakes/fake_model_service.hpp"
#include "fakes/temp_dir.hpp"
#include "updater/release_client.hpp"

namespace tessaly::updater {
namespace {

using fakes::FakeModelService;
using fakes::FakeReply;

// A download that is cancelled while the package trickles ends at once as cancelled (the speed rule
// would end it only after 30 s, with another text).
TEST(ReleaseDownload, ACancelledDownloadEndsAtOnce) {
  FakeModelService service;
  ASSERT_GT(service.port(), 0);
  service.on("GET", "/pkg.zip", FakeReply::trickle());
  fakes::TempDir folder;

  FoundRelease release;
  release.version = "99.0.0";
  release.url = service.origin() + "/pkg.zip";
  release.signature = "sig";
  ReleaseClientSettings settings;
  settings.allow_loopback_http = true;
  // Cancelled once the service has the request, so the transfer is under way.
  settings.cancelled = [&] { return !service.requests_to("/pkg.zip").empty(); };

  auto result = download_release(release, "key", "1.0.0", settings, folder.path(), {});
  auto* failure = std::get_if<DownloadFailure>(&result);
  ASSERT_NE(failure, nullptr);
  EXPECT_FALSE(failure->signature);
  EXPECT_EQ(failure->text, kDownloadCancelledText);
}

}  // namespace
}  // namespace tessaly::updater
