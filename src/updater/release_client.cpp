/*
 * Reads the release manifest and downloads the package it names, both through one libcurl GET,
 * `fetch`, whose callbacks share a `Transfer`. With a package set in the transfer, the body goes
 * to a file and through the signature check as it arrives; without one it gathers as text for
 * `parse_manifest`. A callback that ends a transfer notes why, and `fetch` prefers that note to
 * curl's error. The manifest is unsigned, so a download is accepted once the signature holds and
 * the version in its trusted comment passes `check_signed_version`.
 */
#include "updater/release_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/timestamps.hpp"
#include "http/http_client.hpp"
#include "updater/minisign.hpp"
#include "updater/version_order.hpp"

namespace tessaly::updater {
namespace {

// The manifest is collected in memory, so its size is bounded; exactly 1048576 bytes still pass.
constexpr std::size_t kManifestLimit = 1024 * 1024;

// The first name with a non-empty value wins, so a variable that is set but empty falls through to
// the next name. The pointer belongs to the environment and is not freed.
const char* first_set(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* value = std::getenv(name); value && *value) return value;
  return nullptr;
}

// A valid RFC 3339 date-time written again with its own offset ("Z" for UTC); nullopt otherwise.
std::optional<std::string> rfc3339_again(std::string_view text) {
  auto f = core::parse_rfc3339_fields(text);
  // Second 60, a leap second, is refused, as is a fraction of ten digits or more even when its
  // last ones are zeros, since the length is tested before they are trimmed.
  if (!f || f->second > 59 || f->fraction.size() > 9) return std::nullopt;
  std::string fraction = f->fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // The minutes hold no sign; it comes from `offset_negative`. 330 gives 330 / 60 = 5 and 330 % 60
  // = 30, so "+05:30" or "-05:30"; zero gives "Z" whatever the sign.
  std::string offset = f->offset_minutes == 0 ? "Z"
                                              : fmt::format("{}{:02}:{:02}", f->offset_negative ? '-' : '+',
                                                            f->offset_minutes / 60, f->offset_minutes % 60);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{}", f->year, f->month, f->day, f->hour, f->minute,
                     f->second, fraction.empty() ? "" : ".", fraction, offset);
}

core::Result<std::optional<std::string>> optional_text(const core::Json& object, const char* key) {
  auto text = core::optional_text_field(object, key);
  if (!text.ok()) return core::err("the release manifest is invalid: " + text.error());
  return text;
}

// The state of one request, shared by `fetch` and the two curl callbacks. The caller fills in the
// destination and `body_limit`, which starts at 0 and would refuse a non-empty body; `fetch` sets
// `curl` and `cancelled`. The pointers own nothing, so what they point to must outlive the
// transfer.
struct Transfer {
  std::string text;                 // the manifest
  PackageBytes* package = nullptr;  // where a package goes instead
  MinisignCheck* check = nullptr;   // fed with the package's bytes as they arrive
  // Bytes accepted so far; zero also tells `on_data` that the status has yet to be judged.
  std::size_t received = 0;
  std::size_t body_limit = 0;
  std::optional<std::uint64_t> announced;
  const ProgressCallback* progress = nullptr;
  CURL* curl = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  std::optional<std::string> stopped;  // why a callback ended the transfer
  std::optional<long> refused_status;  // an answer outside 2xx, whose body is not read
};

// A non-zero return makes curl abort the request, and `stopped` then gives `fetch` the
// cancellation text in place of curl's own. `cancelled` is not tested for null because `fetch`
// sets the pointer before it registers this callback.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!(*t->cancelled)()) return 0;
  t->stopped = std::string(kDownloadCancelledText);
  return 1;
}

// Curl takes a return other than the length it passed as a write error and ends the transfer, so
// returning 0 after setting `refused_status` or `stopped` is how a body is turned down. The limits
// are tested before anything is stored, and `received` grows once the chunk has been kept.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The status decides before the body's size does: an error page is no manifest or package.
  long status = 0;
  if (t->received == 0 && curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
      (status < 200 || status > 299)) {
    t->refused_status = status;
    return 0;
  }
  // Asked again with each chunk until a length is known; curl reports -1 when it has none, and the
  // running count below then bounds the body alone.
  if (!t->announced) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      t->announced = static_cast<std::uint64_t>(length);
  }
  // An announced 268435457 bytes ends the download at its first chunk, before anything is written;
  // 268435456 passes. A manifest skips this test and is stopped by the count below.
  if (t->package && t->announced && *t->announced > t->body_limit) {
    t->stopped = package_limit_text(*t->announced);
    return 0;
  }
  if (t->received + n > t->body_limit) {
    t->stopped = t->package ? package_limit_text(t->received + n)
                            : fmt::format("the release manifest is larger than {} bytes", t->body_limit);
    return 0;
  }
  if (t->package) {
    // The file comes first, so the signature check is fed the bytes that were stored, in the same
    // order.
    if (auto written = t->package->append(data, n); !written.ok()) {
      t->stopped = written.error();
      return 0;
    }
    if (t->check) t->check->update(data, n);
  } else {
    t->text.append(data, n);
  }
  t->received += n;
  if (t->progress && *t->progress) (*t->progress)(n, t->announced);
  return n;
}

// One GET with the update client's settings; the answer's status, its body in `t`. The failure text
// carries curl's and the system's descriptions, or the reason the transfer was stopped.
core::Result<long> fetch(const std::string& url, const ReleaseClientSettings& settings, Transfer& t,
                         bool whole_request_timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return core::err("the update client cannot start: curl_easy_init failed");
  // After this point nothing returns before `curl_easy_cleanup`, so the handle and the header list
  // are freed whether or not the request succeeds.
  t.curl = curl;
  // Curl writes here during the request, so the buffer has to outlive `curl_easy_perform`.
  char error[CURL_ERROR_SIZE] = {0};
  const char* protocols = settings.allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Even when plain HTTP is allowed for the first address, a redirect may not lead to it.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file->c_str());
  const long timeout_ms = static_cast<long>(std::chrono::milliseconds(settings.timeout).count());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (whole_request_timeout) {
    // Bounds the manifest request from start to end, redirects included: the default 15 s becomes
    // 15000 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  } else {
    // A long transfer is bounded by its speed, which a real one keeps above the rule's.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(http::kDownloadLowSpeed.bytes_per_second));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(http::kDownloadLowSpeed.window.count()));
  }
  if (settings.cancelled) {
    t.cancelled = &settings.cancelled;
    // Curl does not call the progress function unless NOPROGRESS is turned off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  }
  const bool https = url.rfind("https:", 0) == 0;
  const char* proxy = https ? first_set({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
                            : first_set({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy : "");
  const char* no_proxy = first_set({"NO_PROXY", "no_proxy"});
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy ? no_proxy : "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tessaly-updater");

  struct curl_slist* headers = nullptr;
  const std::string channel = "X-Update-Channel: " + settings.channel;
  headers = curl_slist_append(headers, channel.c_str());
  headers = curl_slist_append(headers, "Accept: application/json, application/octet-stream");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  long os_errno = 0;
  // Both values live in the handle and must be read before it is cleaned up.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  t.curl = nullptr;

  // Turning a body down makes curl report a write error, so the two notes are looked at before
  // `code`. A refused status is returned as a normal answer, which lets the callers word it as
  // "answered HTTP 404".
  if (t.refused_status) return *t.refused_status;
  if (t.stopped) return core::err(*t.stopped);
  if (code != CURLE_OK) {
    std::string text = error[0] ? error : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT && !whole_request_timeout)
      text = fmt::format("the update package arrived too slowly (under {} bytes a second for {} s): {}",
                         http::kDownloadLowSpeed.bytes_per_second, http::kDownloadLowSpeed.window.count(), text);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (os_errno != 0) text += fmt::format(" ({}, os error {})", std::strerror(static_cast<int>(os_errno)), os_errno);
    return core::err(text);
  }
  // This may still be outside 2xx: an answer without a body never reaches `on_data`, so the
  // callers test the range themselves.
  return status;
}

}  // namespace

// Sets up libcurl for the whole process, so it belongs before the first request.
core::Status register_shell_updater() {
  CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return core::err(curl_easy_strerror(code));
  return {};
}

std::string package_limit_text(std::uint64_t size) {
  return fmt::format("update package exceeds the {} byte limit: {}", kPackageLimit, size);
}

// Three tests in order: the comment names a version, it equals the offer as text, and it is newer
// than the running one. With 1.4.0 running and a package signed as 1.3.0, a manifest offering
// 1.5.0 fails the second test and one offering 1.3.0 fails the third.
core::Status check_signed_version(std::string_view trusted_comment, std::string_view offered,
                                  std::string_view running_version) {
  auto version = signed_version(trusted_comment);
  if (!version)
    return core::err("the update signature's trusted comment names no version (version:X): " +
                     std::string(trusted_comment));
  if (*version != offered)
    return core::err(fmt::format("the update signature is for version {}, not for the offered {}", *version, offered));
  // No order means that one of the two versions could not be compared, which is refused like an
  // older or equal one.
  auto order = compare_versions(*version, running_version);
  if (!order || *order <= 0)
    return core::err(
        fmt::format("the signed update {} is not newer than the running version {}", *version, running_version));
  return {};
}

core::Result<FoundRelease> parse_manifest(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed.ok()) return core::err("the release manifest is not valid JSON: " + parsed.error());
  const core::Json& m = *parsed;
  if (!m.is_object()) return core::err("the release manifest is not a JSON object");
  FoundRelease release;
  auto version = m.find("version");
  if (version == m.end() || !version->is_string()) return core::err("the release manifest has no `version` text");
  release.version = version->get<std::string>();
  TESSALY_TRY_ASSIGN(release.notes, optional_text(m, "notes"));
  // A date that does not parse is dropped and the release is still offered.
  TESSALY_TRY_ASSIGN(auto date, optional_text(m, "pub_date"));
  if (date) release.published_at = rfc3339_again(*date);

  // Points into `parsed`, so it is good for as long as that value lives.
  const core::Json* package = nullptr;
  if (auto platforms = m.find("platforms"); platforms != m.end() && platforms->is_object()) {
    if (auto entry = platforms->find(kPlatformKey); entry != platforms->end()) package = &*entry;
  }
  // The top level is used when the platform has no entry; an entry that is present but not an
  // object is an error and does not fall back.
  if (!package && m.contains("url")) package = &m;
  if (!package || !package->is_object())
    return core::err(fmt::format("the release manifest has no package for {}", kPlatformKey));
  auto url = package->find("url");
  auto signature = package->find("signature");
  if (url == package->end() || !url->is_string() || signature == package->end() || !signature->is_string())
    return core::err(fmt::format("the release manifest's package for {} lacks `url` or `signature`", kPlatformKey));
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

// With no package set, the body lands in `t.text`. A successful result holding nullopt means that
// there is no newer release; an unreadable feed or version is an error instead.
core::Result<std::optional<FoundRelease>> check_for_release(std::string_view endpoint,
                                                            const ReleaseClientSettings& settings,
                                                            std::string_view running_version) {
  Transfer t;
  t.body_limit = kManifestLimit;
  auto answer = fetch(std::string(endpoint), settings, t, true);
  if (!answer.ok()) return core::err("the release feed could not be read: " + answer.error());
  if (*answer < 200 || *answer > 299) return core::err(fmt::format("the release feed answered HTTP {}", *answer));
  TESSALY_TRY_ASSIGN(FoundRelease release, parse_manifest(t.text));
  auto order = compare_versions(release.version, running_version);
  if (!order) return core::err("the release manifest's version is not a semantic version: " + release.version);
  if (*order <= 0) return std::optional<FoundRelease>{};
  return std::optional<FoundRelease>(std::move(release));
}

// Failures marked `signature` come from reading or matching the signature or from the version it
// names; storage, transfer and HTTP status failures are not marked. The package is moved out after
// the last test, so a failure hands none to the caller.
std::variant<PackageBytes, DownloadFailure> download_release(const FoundRelease& release, std::string_view public_key,
                                                             std::string_view running_version,
                                                             const ReleaseClientSettings& settings,
                                                             const std::filesystem::path& folder,
                                                             const ProgressCallback& progress) {
  auto package = PackageBytes::create_in(folder);
  if (!package.ok()) return DownloadFailure{false, package.error()};
  // A signature that cannot be read fails after the transfer, as one that does not match does.
  auto check = MinisignCheck::begin(public_key, release.signature);
  Transfer t;
  t.package = &*package;
  t.check = check.ok() ? &*check : nullptr;
  t.body_limit = kPackageLimit;
  t.progress = &progress;
  auto answer = fetch(release.url, settings, t, false);
  if (!answer.ok()) return DownloadFailure{false, answer.error()};
  if (*answer < 200 || *answer > 299)
    return DownloadFailure{false, fmt::format("the update package address answered HTTP {}", *answer)};
  if (!check.ok()) return DownloadFailure{true, check.error()};
  // Declared outside the block so that the mapping lives until `finish` has used its view. It
  // stays empty when the bytes fed during the transfer are enough.
  PackageBytes::Mapping whole;
  if (check->needs_whole_data()) {
    auto mapped = package->map();
    if (!mapped.ok()) return DownloadFailure{false, mapped.error()};
    whole = std::move(mapped).value();
  }
  auto comment = check->finish(whole.view());
  if (!comment.ok()) return DownloadFailure{true, comment.error()};
  // The comment is used after `finish` has accepted it, since the version it names decides whether
  // the package may be installed.
  if (auto bound = check_signed_version(*comment, release.version, running_version); !bound.ok())
    return DownloadFailure{true, bound.error()};
  return std::move(package).value();
}

}  // namespace tessaly::updater
