// The package download against a loopback service (plain HTTP, which the settings allow there).

#include <string>
#include <utility>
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

// An error page larger than the manifest's bound, or a package's, is reported by its status, as
// every other client reports an error answer; a manifest nested deeper than the reader's bound is
// an invalid manifest.
TEST(ReleaseFeed, TheStatusDecidesBeforeTheBodysSize) {
  FakeModelService service;
  ASSERT_GT(service.port(), 0);
  const std::string page = "<html>" + std::string(3u << 20, 'x') + "</html>";
  service.on("GET", "/feed.json", FakeReply::text(500, page, "text/html"));
  service.on("GET", "/gone.json", FakeReply::text(404, page, "text/html"));
  service.on("GET", "/pkg.zip", FakeReply::text(503, page, "text/html"));
  service.on("GET", "/deep.json", FakeReply::json(std::string(150'000, '[') + std::string(150'000, ']')));
  fakes::TempDir folder;
  ReleaseClientSettings settings;
  settings.allow_loopback_http = true;

  const std::pair<const char*, std::string> feeds[] = {
      {"/feed.json", "the release feed answered HTTP 500"},
      {"/gone.json", "the release feed answered HTTP 404"},
      {"/deep.json", "the release manifest is not valid JSON: JSON nested deeper than 256 levels"},
  };
  for (const auto& [path, text] : feeds) {
    auto checked = check_for_release(service.origin() + path, settings, "1.0.0");
    ASSERT_FALSE(checked.ok()) << path;
    EXPECT_EQ(checked.error(), text);
  }

  FoundRelease release;
  release.version = "99.0.0";
  release.url = service.origin() + "/pkg.zip";
  release.signature = "sig";
  auto result = download_release(release, "key", "1.0.0", settings, folder.path(), {});
  auto* failure = std::get_if<DownloadFailure>(&result);
  ASSERT_NE(failure, nullptr);
  EXPECT_FALSE(failure->signature);
  EXPECT_EQ(failure->text, "the update package address answered HTTP 503");
}

}  // namespace
}  // namespace tessaly::updater
