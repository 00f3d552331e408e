/*
 * Asks the online gallery for its popular themes and keeps the local store of installed ones
 * small. A listing builds an agent from the process-wide endpoint, fetches a capped JSON body and
 * turns each usable item into a record, whose downloaded flag comes from the disk. An agent copies
 * the endpoint when it is built, so a later change reaches only agents built afterwards. Pruning
 * needs no network; it reads the appearance state first, so that the selected theme's folder is
 * left out of the choice by age.
 */
#include "appearance/gallery_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "appearance/appearance_state.hpp"
#include "appearance/art_theme.hpp"
#include "appearance/theme_catalogue.hpp"
#include "appearance/theme_store.hpp"
#include "core/build_config.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tessaly::appearance {
namespace {

namespace fs = std::filesystem;

// Guards g_endpoint. Both accessors hand the endpoint over by value under this lock, so no
// reference to the shared strings gets out and a reader cannot see them half replaced.
std::mutex g_endpoint_mutex;
GalleryEndpoint g_endpoint{core::build::kGalleryApiBase, ""};

// Put before failures to send the request and to read its body; parse_gallery_listing words its
// own failures.
constexpr const char* kListingFailed = "连接在线主题库失败（如网络受限可先配置代理）: ";

// The pointer leads into `object` and holds only while that value lives unchanged. Null means the
// key is absent; a JSON null gives a pointer to that null.
const core::Json* member(const core::Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A JSON integer without fraction or exponent that is at least 0 and fits 64 bits.
std::uint64_t count_or_zero(const core::Json* value) {
  if (value == nullptr || !value->is_number_integer()) return 0;
  // Must come before the signed read: 18446744073709551615 fits only the unsigned type.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto n = value->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The fallback covers a missing key and a value of another type; an empty string is still a string
// and is kept.
std::string text_or(const core::Json* value, std::string_view fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

}  // namespace

GalleryEndpoint gallery_endpoint() {
  std::lock_guard lock(g_endpoint_mutex);
  return g_endpoint;
}

void set_gallery_endpoint(GalleryEndpoint endpoint) {
  std::lock_guard lock(g_endpoint_mutex);
  g_endpoint = std::move(endpoint);
}

std::string gallery_proxy() {
  // A blank or invalid value does not end the search: with HTTPS_PROXY set to spaces and
  // http_proxy to a valid proxy, the latter is used.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string trimmed = core::trim(value);
    if (!trimmed.empty() && http::is_valid_proxy(trimmed)) return trimmed;
  }
  return http::proxy_from_environment();
}

namespace {
http::HttpClientConfig agent_config(const GalleryEndpoint& endpoint) {
  http::HttpClientConfig config;
  config.timeouts.connect = std::chrono::seconds(15);
  config.timeouts.read = std::chrono::seconds(120);
  config.proxy = gallery_proxy();
  config.extra_ca_file = endpoint.extra_ca_file;
  return config;
}
}  // namespace

// endpoint_ is declared before client_ in the class and so is initialised first; agent_config
// reads it, so the two members must keep that order.
GalleryAgent::GalleryAgent() : endpoint_(gallery_endpoint()), client_(agent_config(endpoint_)) {}

// Turns a status of 400 or more into a text such as "HTTP 404", to which callers add their own
// prefix. The body is not read here: each caller reads it from the response with its own cap.
core::Result<http::HttpResponse> GalleryAgent::get(const std::string& url, GalleryBound bound) {
  http::HttpRequest request;
  request.url = url;
  if (bound == GalleryBound::Answer) {
    request.overall_timeout = kGalleryRequestDeadline;
  } else {
    // No overall deadline is set for a package, since a large one on a slow but steady line may
    // rightly need longer than a small answer.
    request.low_speed = http::kDownloadLowSpeed;
  }
  request.headers.emplace_back("User-Agent", std::string("Tessaly/") + core::build::kVersion);
  auto response = client_.send(request);
  if (!response) return std::move(response).take_error();
  if (response->status() >= 400) return core::err("HTTP " + std::to_string(response->status()));
  return response;
}

GalleryAgent gallery_http_agent() { return GalleryAgent(); }

core::OrderedJson GalleryThemeInfo::to_json() const {
  core::OrderedJson out;
  out["versionId"] = version_id;
  out["themeId"] = theme_id;
  out["name"] = name;
  out["author"] = author;
  out["license"] = license;
  out["downloads"] = downloads;
  out["packageBytes"] = package_bytes;
  // Both keys are written even when there is no value, as null, so a reader of the record finds
  // the same set of keys for each theme.
  out["appearance"] = appearance ? core::OrderedJson(*appearance) : core::OrderedJson();
  out["colors"] = colors ? *colors : core::OrderedJson();
  out["downloaded"] = downloaded;
  return out;
}

// A bad item costs only itself and is skipped without a word. The whole listing fails when the
// body is too large or unparsable, has no `items` array, or yields no usable theme.
core::Result<std::vector<GalleryThemeInfo>> parse_gallery_listing(std::string_view body, const fs::path& runtime) {
  // The caller reads up to one byte more than the cap, so a body of exactly 4 MiB passes while a
  // longer one shows itself here instead of being parsed cut short.
  if (body.size() > kGalleryListingMaxBytes) return core::err("解析在线主题库响应失败: 在线主题库响应超过 4 MB");
  auto value = core::parse_json(body, kGalleryJsonLimits);
  if (!value) return core::err("解析在线主题库响应失败: " + value.error());
  const core::Json* items = value->is_object() ? member(*value, "items") : nullptr;
  if (items == nullptr || !items->is_array()) return core::err("在线主题库返回数据格式不正确");

  std::vector<GalleryThemeInfo> themes;
  std::size_t looked = 0;
  for (const core::Json& item : *items) {
    // Counts the items looked at, not those kept: if 2 of the first 24 are unusable, 22 themes
    // come back even when more items follow.
    if (looked++ == kGalleryListLimit) break;
    if (!item.is_object()) continue;
    const core::Json* id = member(item, "id");
    // The id is checked before it is used to look into the store, where theme folders are named by
    // version id.
    if (id == nullptr || !id->is_string() || !validate_gallery_version_id(id->get<std::string>())) continue;
    GalleryThemeInfo info;
    info.version_id = id->get<std::string>();
    info.theme_id = text_or(member(item, "themeId"), "");
    const core::Json* name = member(item, "name");
    info.name = name != nullptr && name->is_string() ? core::trim(name->get<std::string>()) : "未命名主题";
    info.author = text_or(member(item, "authorDisplayName"), "未知作者");
    info.license = text_or(member(item, "license"), "未声明");
    info.downloads = count_or_zero(member(item, "downloadCount"));
    info.package_bytes = count_or_zero(member(item, "packageBytes"));
    if (const core::Json* meta = member(item, "displayMeta"); meta != nullptr && meta->is_object()) {
      if (const core::Json* a = member(*meta, "appearance"); a != nullptr && a->is_string())
        info.appearance = a->get<std::string>();
      // Colors are read into a record and written out again, so the gallery's raw value is not
      // passed on. Unreadable colors leave the field unset and keep the theme.
      if (const core::Json* c = member(*meta, "colors"); c != nullptr) {
        if (auto colors = read_art_colors(*c)) info.colors = art_colors_json(*colors);
      }
    }
    info.downloaded = gallery_theme_installed(runtime, info.version_id);
    themes.push_back(std::move(info));
  }
  if (themes.empty()) return core::err("在线主题库暂时没有可用主题");
  return themes;
}

core::Result<std::vector<GalleryThemeInfo>> list_gallery_themes_inner() {
  // The runtime folder is needed for the downloaded flags; resolving it first means a failure
  // costs no request.
  auto paths = core::resolve_paths();
  if (!paths) return std::move(paths).take_error();
  GalleryAgent agent = gallery_http_agent();
  auto response = agent.get(agent.base() + "/v1/themes?sort=popular&limit=" + std::to_string(kGalleryListLimit));
  if (!response) return core::err(kListingFailed + response.error());
  auto body = response->read_up_to(kGalleryListingMaxBytes + 1);
  if (!body) return core::err(kListingFailed + body.error());
  return parse_gallery_listing(*body, paths->runtime);
}

void prune_gallery_themes(const fs::path& runtime) {
  std::optional<std::string> kept;
  // The prefix "gallery:" is 8 characters long, so "gallery:abc" leaves "abc". With another kind
  // of theme selected, or no readable state, `kept` stays empty and age alone decides.
  if (auto state = read_appearance_state(runtime); state && state->selected_theme.starts_with("gallery:"))
    kept = state->selected_theme.substr(8);

  struct Candidate {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(gallery_store_directory(runtime), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Does not follow links, so a symbolic link to a folder is not taken for a theme folder.
    fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name) || !validate_gallery_version_id(name)) continue;
    // The selected theme is no candidate at all, so it does not use up one of the 12 places: up to
    // 13 theme folders can remain.
    if (kept && name == *kept) continue;
    std::error_code time_ec;
    fs::file_time_type time = fs::last_write_time(it->path(), time_ec);
    // A folder whose time cannot be read counts as dated 1970, which puts it among the first to
    // go.
    if (time_ec) time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    candidates.push_back({it->path(), time});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
  // Candidates run from oldest to newest, so 15 of them lose indexes 0, 1 and 2. Adding to `i`
  // rather than subtracting from the size avoids unsigned wraparound when there are fewer than 12.
  for (std::size_t i = 0; i + kGalleryStoreKeep < candidates.size(); ++i) {
    std::error_code remove_ec;
    fs::remove_all(candidates[i].path, remove_ec);  // a folder that stays counts as handled
  }
}

}  // namespace tessaly::appearance
