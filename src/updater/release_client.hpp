#pragma once

// The release feed: reading its manifest, checking for a newer release and downloading its signed package.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "updater/package_bytes.hpp"
#include "updater/updater_state.hpp"

namespace tessaly::updater {

// The platform's updater: reads the release manifest and downloads signed packages over HTTPS
// (libcurl, TLS verified), with the proxy variables HTTP(S)_PROXY, ALL_PROXY and NO_PROXY in
// either case, following redirects to HTTPS only.
struct ReleaseClientSettings {
  std::string channel;                           // sent as X-Update-Channel
  std::chrono::seconds timeout{15};              // the manifest's whole request; a download's connection
  std::optional<std::filesystem::path> ca_file;  // trusted instead of the system's
  bool allow_loopback_http = false;
  // Asked while a package arrives; true ends the download.
  std::function<bool()> cancelled;
};

inline constexpr std::string_view kDownloadCancelledText = "the update download was cancelled";

inline constexpr std::uint64_t kPackageLimit = 268'435'456;
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// Reads a manifest: `version`, `notes`, `pub_date`, and the package from platforms."linux-x86_64"
// (`url`, `signature`), else from the top level.
core::Result<FoundRelease> parse_manifest(std::string_view text);

// A release newer than `running_version`, none, or the failure's description.
core::Result<std::optional<FoundRelease>> check_for_release(std::string_view endpoint,
                                                            const ReleaseClientSettings& settings,
                                                            std::string_view running_version);

struct DownloadFailure {
  bool signature = false;  // the failure belongs to the signature check
  std::string text;
};
// Called once per chunk with its length and the announced length when known.
using ProgressCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// The package, kept in a file without a name in `folder` and verified against `public_key` as its
// bytes arrive, its signed version bound to the offer (see check_signed_version), or the failure.
// The transfer stops as soon as the announced length or the bytes received pass the package limit,
// when its speed stays below http::kDownloadLowSpeed, or when `settings.cancelled` says so.
std::variant<PackageBytes, DownloadFailure> download_release(const FoundRelease& release, std::string_view public_key,
                                                             std::string_view running_version,
                                                             const ReleaseClientSettings& settings,
                                                             const std::filesystem::path& folder,
                                                             const ProgressCallback& progress);

// The manifest is not signed: the version that the signature's trusted comment names must be the
// offered one and newer than the running one, or an older package announced as newer would install.
core::Status check_signed_version(std::string_view trusted_comment, std::string_view offered,
                                  std::string_view running_version);

// The shell's updater registration: the HTTP library must start.
core::Status register_shell_updater();

// The size-limit text, with the announced length or the bytes so far.
std::string package_limit_text(std::uint64_t size);

}  // namespace tessaly::updater
