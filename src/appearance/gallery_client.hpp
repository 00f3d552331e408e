#pragma once

// The client side of the online theme gallery: its endpoint, the HTTP agent every gallery request
// uses, the listing of popular themes, and the pruning of the local store of installed themes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "http/http_client.hpp"

namespace tessaly::appearance {

// Where the gallery is. `base` is the compiled-in GALLERY_API_BASE; no environment variable of the
// program changes it. Test hosts set another endpoint in-process.
struct GalleryEndpoint {
  std::string base;           // HTTPS origin, no trailing slash
  std::string extra_ca_file;  // PEM roots trusted besides the system's ("" for none)
};
GalleryEndpoint gallery_endpoint();
void set_gallery_endpoint(GalleryEndpoint endpoint);

inline constexpr std::size_t kGalleryListLimit = 24;
inline constexpr std::size_t kGalleryStoreKeep = 12;
// Bodies read from the gallery, as the package is capped: a listing of 24 themes is a few KiB and
// one theme's detail less; a larger body is refused, and its JSON is read within these limits.
inline constexpr std::size_t kGalleryListingMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kGalleryDetailMaxBytes = 1024 * 1024;
inline constexpr core::JsonLimits kGalleryJsonLimits{32, 200'000};

// The first of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy whose trimmed value is not empty
// and a valid proxy; else the general rule of the blocking client. NO_PROXY is never read.
std::string gallery_proxy();

// A listing or a theme's detail, its body included, ends within this time.
inline constexpr http::Millis kGalleryRequestDeadline{30000};

// How a gallery request is bounded: a small answer by the whole-request deadline, a theme package
// by the download speed rule (it may take longer on a slow line).
enum class GalleryBound { Answer, Package };

// A blocking agent for gallery requests: 15 s to connect, 120 s per read, the gallery's proxy rule,
// the user agent "Tessaly/<version>", TLS verified against the system's roots (and the endpoint's).
class GalleryAgent {
 public:
  GalleryAgent();
  // GET `url`; a transport failure or a status of 400 or more is a failure text.
  core::Result<http::HttpResponse> get(const std::string& url, GalleryBound bound = GalleryBound::Answer);
  const std::string& base() const { return endpoint_.base; }

 private:
  GalleryEndpoint endpoint_;
  http::HttpClient client_;
};
GalleryAgent gallery_http_agent();

// One theme of the listing; keys of to_json in this order.
struct GalleryThemeInfo {
  std::string version_id;
  std::string theme_id;
  std::string name;
  std::string author;
  std::string license;
  std::uint64_t downloads = 0;
  std::uint64_t package_bytes = 0;
  std::optional<std::string> appearance;
  std::optional<core::OrderedJson> colors;  // an ArtColors record
  bool downloaded = false;

  core::OrderedJson to_json() const;
};

// Reads a listing body (at most 4 MiB): at most the first 24 items, each with a valid version id, `downloaded`
// from the store of `runtime`.
core::Result<std::vector<GalleryThemeInfo>> parse_gallery_listing(std::string_view body,
                                                                  const std::filesystem::path& runtime);
// Asks the gallery for its 24 most popular themes.
core::Result<std::vector<GalleryThemeInfo>> list_gallery_themes_inner();

// Keeps the 12 most recently modified theme folders of the store; never removes staging folders,
// other entries, or the folder of the theme that appearance.json selects. Never fails.
void prune_gallery_themes(const std::filesystem::path& runtime);

}  // namespace tessaly::appearance
