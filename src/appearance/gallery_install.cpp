/*
 * Downloads a gallery theme and installs it as a folder of the local store. The download fetches
 * the theme's detail, then the package, and compares the package with whatever size and digest the
 * detail declares. The installer opens those bytes as a ZIP in memory and takes just a manifest
 * and one background image from it, with all entry names checked before anything is written. The
 * image and a newly written metadata file go into a staging folder that is then renamed into
 * place. A successful download ends by pruning the store.
 */
#include "appearance/gallery_install.hpp"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "appearance/custom_theme.hpp"
#include "appearance/gallery_client.hpp"
#include "appearance/theme_catalogue.hpp"
#include "appearance/theme_store.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tessaly::appearance {
namespace {

namespace fs = std::filesystem;

// Discarding drops the archive without writing anything back, and also frees the source the
// archive took over when it was opened.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The entry name as a relative path that stays inside the package, split into its components
// (a leading "." kept, inner "." and empty segments dropped); nullopt when it is absolute or a
// ".." climbs above the top.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  // Folder level reached so far. In "a/../../b" it goes 1, 0, -1 and the name is refused; "a/../b"
  // stays at 0 or above and comes back as three parts, with the ".." kept rather than resolved.
  int depth = 0;
  std::size_t start = 0;
  bool first = true;
  // `start` may equal the size once, for the empty part after a trailing slash, which is dropped;
  // after the last part it is one past the size and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || (part == "." && !first)) continue;
    first = false;
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (part != ".") {
      ++depth;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// Goes from the highest byte down, so the bytes 34 12 give 0x1234. Bounds are not checked here:
// callers make sure that `at + width` lies inside `bytes`.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// For each entry of the central directory, in its order (which is the reader's index order),
// whether its stored name holds a NUL byte; the reader's names end at the first one, so it cannot
// tell. nullopt when the directory cannot be walked.
std::optional<std::vector<bool>> names_with_nul(std::string_view zip) {
  constexpr std::size_t kEndSize = 22;
  if (zip.size() < kEndSize) return std::nullopt;
  std::size_t end = std::string_view::npos;
  // The end record has 22 fixed bytes and may be followed by a comment of up to 65535, so it can
  // start no earlier than this.
  std::size_t lowest = zip.size() > kEndSize + 65535 ? zip.size() - kEndSize - 65535 : 0;
  // Searches backwards and takes the last signature. The decrement comes after the test, so an
  // archive of 100 bytes is tried from 78 down to and including 0.
  for (std::size_t at = zip.size() - kEndSize + 1; at-- > lowest;) {
    if (zip.compare(at, 4, "PK\x05\x06") == 0) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  std::uint64_t entries = little_endian(zip, end + 10, 2);
  std::uint64_t size = little_endian(zip, end + 12, 4);
  std::uint64_t offset = little_endian(zip, end + 16, 4);
  // In a ZIP64 archive these fields are filled with ones and the real values sit in a separate
  // record. A locator of 20 bytes just before the end record gives that record's offset.
  if ((entries == 0xFFFF || offset == 0xFFFFFFFF) && end >= 20 && zip.compare(end - 20, 4, "PK\x06\x07") == 0) {
    std::uint64_t record = little_endian(zip, end - 20 + 8, 8);
    // The first test keeps the subtraction from wrapping; the second leaves room for the 56 fixed
    // bytes from which the fields below are read.
    if (record > zip.size() || zip.size() - record < 56 || zip.compare(record, 4, "PK\x06\x06") != 0)
      return std::nullopt;
    entries = little_endian(zip, record + 32, 8);
    size = little_endian(zip, record + 40, 8);
    offset = little_endian(zip, record + 48, 8);
    end = record;
  }
  // An archive behind a prefix keeps offsets relative to its own start.
  if ((offset > zip.size() || zip.compare(offset, 4, "PK\x01\x02") != 0) && size <= end) offset = end - size;
  std::vector<bool> out;
  std::size_t at = offset;
  for (std::uint64_t i = 0; i < entries; ++i) {
    // The entry count comes from the archive itself, so each round checks that a whole header of
    // 46 bytes is left; a count that is too high ends in nullopt once the headers run out.
    if (at > zip.size() || zip.size() - at < 46 || zip.compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
    std::size_t name = little_endian(zip, at + 28, 2);
    // Name, extra field and comment follow the fixed header, so a 10-byte name with neither of the
    // others moves `at` on by 56.
    std::size_t rest = name + little_endian(zip, at + 30, 2) + little_endian(zip, at + 32, 2);
    if (zip.size() - at - 46 < rest) return std::nullopt;
    out.push_back(zip.substr(at + 46, name).find('\0') != std::string_view::npos);
    at += 46 + rest;
  }
  return out;
}

// Up to `limit` bytes of an open entry.
core::Result<std::string> read_entry(zip_file_t* file, std::size_t limit) {
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() < limit) {
    zip_int64_t n = zip_fread(file, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0) return core::err(zip_file_strerror(file));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Expects a lower-cased name. The extension starts after the last dot, so "background.min.png"
// counts as png.
bool is_background_name(std::string_view lower_name) {
  if (!lower_name.starts_with("background.")) return false;
  std::string_view ext = lower_name.substr(lower_name.rfind('.') + 1);
  return ext == "jpeg" || ext == "webp" || ext == "jpg" || ext == "png";
}

// Called only with an extension that is_background_name accepted, so what falls through is jpg or
// jpeg.
std::string image_type_of(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

double focus_at(const core::Json& manifest, const char* pointer) {
  core::Json::json_pointer p(pointer);
  if (!manifest.contains(p) || !manifest.at(p).is_number()) return 0.5;
  double v = manifest.at(p).get<double>();
  // std::clamp would let NaN through, so it is replaced first. Other numbers are pulled into
  // range: 1.7 becomes 1.0 and -3 becomes 0.0.
  if (std::isnan(v)) return 0.5;
  return std::clamp(v, 0.0, 1.0);
}

core::Status write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed by hand because the last buffered bytes are written here; a failure then shows in the
  // stream state tested below, whereas the destructor would swallow it.
  if (out) out.close();
  if (!out) return core::err(std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace

// Author and license are taken from the arguments, not from the package's manifest. An already
// installed copy of the same version is replaced.
core::Status install_gallery_package(const fs::path& runtime, std::string_view version_id, std::string_view package,
                                     std::string_view author, std::string_view license) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from `package`, whose bytes must
  // therefore outlive the archive.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  std::unique_ptr<zip_t, ZipCloser> archive;
  if (source != nullptr) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    // Opening takes over the source only when it succeeds, so after a failure it still has to be
    // freed here.
    if (!archive) zip_source_free(source);
  }
  zip_error_fini(&error);
  if (!archive) return core::err("主题包不是有效的 ZIP 文件");

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return core::err("主题包不是有效的 ZIP 文件");
  if (static_cast<std::uint64_t>(count) > kPackageMaxEntries) return core::err("主题包文件数量过多");
  auto nul_names = names_with_nul(package);
  // The flags are looked up by libzip's entry index, so they are of use only if both readings of
  // the directory agree on the number of entries.
  if (!nul_names || nul_names->size() != static_cast<std::size_t>(count)) return core::err("主题包不是有效的 ZIP 文件");

  std::optional<core::Json> manifest;
  std::optional<std::pair<std::string, std::string>> background;  // lower-cased name, bytes
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // Each entry is opened, even one that is skipped later, so a single unreadable entry fails the
    // package. The handle closes at the end of the round, before the archive it belongs to.
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), index, 0));
    if (!file) return core::err(std::string("读取主题包条目失败: ") + zip_strerror(archive.get()));
    // Asks for the stored bytes without any conversion. A null name becomes empty, which
    // enclosed_components refuses.
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    auto parts = enclosed_components(raw_name != nullptr ? raw_name : "");
    // One bad name refuses the whole package, even on an entry that would not have been used.
    if (!parts || (*nul_names)[index]) return core::err("主题包包含不安全路径");
    // Looks at the top level and one folder down: "theme.json" and "pack/theme.json" are read,
    // "pack/a/theme.json" is passed over.
    if (parts->size() >= 3 || parts->empty()) continue;
    std::string last = parts->back();
    // A cleared name matches neither case below, so the entry is skipped rather than refused.
    if (last == "." || last == ".." || !core::is_valid_utf8(last)) last.clear();
    last = core::ascii_lower(last);

    if (last == "theme.json") {
      auto text = read_entry(file.get(), kManifestReadBytes);
      if (!text) return core::err("读取 theme.json 失败: " + text.error());
      // A manifest that does not parse is treated as if it were not there. When several entries
      // qualify, the last parsable manifest and the last background win.
      if (auto parsed = core::parse_json(*text, kGalleryJsonLimits)) manifest = std::move(parsed).value();
    } else if (is_background_name(last)) {
      auto bytes = read_entry(file.get(), kBackgroundMaxBytes + 1);
      if (!bytes) return core::err("读取主题背景失败: " + bytes.error());
      if (bytes->size() > kBackgroundMaxBytes) return core::err("主题背景图片超过 8 MB");
      background.emplace(std::move(last), std::move(bytes).value());
    }
  }
  if (!manifest) return core::err("主题包缺少 theme.json");
  // Stays null when the manifest names no image, and then whichever background was found will do.
  // A declared name is compared in lower case, so "Background.PNG" matches the entry
  // background.png.
  const core::Json* declared_image = nullptr;
  if (manifest->is_object()) {
    auto found = manifest->find("image");
    if (found != manifest->end() && found->is_string()) declared_image = &*found;
  }
  if (!background ||
      (declared_image != nullptr && core::ascii_lower(declared_image->get<std::string>()) != background->first))
    return core::err("主题包缺少 theme.json 声明的背景图片");

  std::string ext = background->first.substr(background->first.rfind('.') + 1);
  std::string mime = image_type_of(ext);
  TESSALY_TRY(validate_theme_image(mime, background->second));

  ArtThemeMeta meta;
  // Stands in for a manifest that is valid JSON but not an object, so that the lookups below find
  // nothing and their defaults apply.
  const core::Json empty = core::Json::object();
  const core::Json& m = manifest->is_object() ? *manifest : empty;
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    auto found = m.find(key);
    if (found == m.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  meta.name = core::trim(text_at("name").value_or("画廊主题"));
  meta.author = std::string(author);
  meta.license = std::string(license);
  std::string appearance = text_at("appearance").value_or("");
  // Only the three exact spellings are kept; "Light" or a missing value becomes "dark".
  meta.appearance = appearance == "light" || appearance == "dark" || appearance == "auto" ? appearance : "dark";
  meta.focus_x = focus_at(m, "/art/focusX");
  meta.focus_y = focus_at(m, "/art/focusY");
  if (auto colors = m.find("colors"); colors != m.end()) {
    if (auto read = read_art_colors(*colors)) meta.colors = std::move(read).value();
  }
  // Built from the extension alone: "background.min.png" is stored as "background.png", and no
  // path from the package reaches the disk.
  meta.stored_file = "background." + ext;
  meta.mime = mime;

  const fs::path store = gallery_store_directory(runtime);
  const fs::path target = gallery_theme_directory(runtime, version_id);
  // Lies in the store itself, beside the final folder, so the closing rename does not have to
  // cross file systems. Whatever an earlier, interrupted install left under this name is removed
  // first.
  const fs::path staging = store / (".staging-" + std::string(version_id));
  std::error_code ec;
  fs::remove_all(staging, ec);
  ec.clear();
  fs::create_directories(staging, ec);
  if (ec) return core::err("创建主题目录失败: " + ec.message());
  // Cleans up after a failed write. A failure of the cleanup itself is ignored so that the caller
  // sees the first error.
  auto abandon = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return core::err(std::move(text));
  };
  if (auto written = write_file(staging / meta.stored_file, background->second); !written)
    return abandon("保存主题背景失败: " + written.error());
  std::string meta_text = core::to_pretty(art_theme_meta_json(meta)) + "\n";
  if (auto written = write_file(staging / kGalleryThemeMetaFileName, meta_text); !written)
    return abandon("保存主题信息失败: " + written.error());

  // A folder cannot be renamed onto one that still has files in it, so the old copy goes first.
  // The result of the removal is dropped, because files left behind make the rename fail and are
  // reported there.
  fs::remove_all(target, ec);
  ec.clear();
  fs::rename(staging, target, ec);
  if (ec) return core::err("提交主题文件失败: " + ec.message());
  return {};
}

core::Status download_gallery_theme(const fs::path& runtime, const std::string& version_id) {
  // One agent serves both requests, so detail and package come from the same endpoint even if it
  // is changed in between.
  GalleryAgent agent = gallery_http_agent();
  const std::string theme_url = agent.base() + "/v1/themes/" + version_id;

  auto detail_response = agent.get(theme_url);
  if (!detail_response) return core::err("获取主题信息失败: " + detail_response.error());
  auto detail_body = detail_response->read_up_to(kGalleryDetailMaxBytes + 1);
  if (!detail_body) return core::err("获取主题信息失败: " + detail_body.error());
  if (detail_body->size() > kGalleryDetailMaxBytes) return core::err("解析主题信息失败: 主题信息超过 1 MB");
  auto detail = core::parse_json(*detail_body, kGalleryJsonLimits);
  if (!detail) return core::err("解析主题信息失败: " + detail.error());

  // Each of these is compared only when the detail supplies it with the right type; otherwise it
  // stays empty and its check is skipped. The digest is lower-cased for the comparison with
  // sha256_hex.
  std::optional<std::string> digest;
  std::optional<std::uint64_t> declared;
  std::string author, license;
  if (detail->is_object()) {
    auto sha = detail->find("packageSha256");
    if (sha != detail->end() && sha->is_string()) digest = core::ascii_lower(sha->get<std::string>());
    auto bytes = detail->find("packageBytes");
    if (bytes != detail->end() && bytes->is_number_unsigned()) declared = bytes->get<std::uint64_t>();
    if (auto a = detail->find("authorDisplayName"); a != detail->end() && a->is_string())
      author = a->get<std::string>();
    if (auto l = detail->find("license"); l != detail->end() && l->is_string()) license = l->get<std::string>();
  }
  // Refuses an oversized package before any of it is downloaded.
  if (declared && *declared > kPackageMaxBytes) return core::err("主题包超过 48 MB 限制");

  std::string package;
  {
    auto response = agent.get(theme_url + "/download", GalleryBound::Package);
    if (!response) return core::err("下载主题包失败（如网络受限可先配置代理）: " + response.error());
    auto body = response->read_up_to(kPackageMaxBytes + 1);
    if (!body) return core::err("读取主题包失败: " + body.error());
    package = std::move(body).value();
  }
  // Needed even after the declared size was checked, since the detail may declare none or the body
  // may be longer. It comes before the comparison below because a body cut at one byte over the
  // cap would be reported there as a mismatch.
  if (package.size() > kPackageMaxBytes) return core::err("主题包超过 48 MB 限制");
  if (declared && *declared != package.size()) return core::err("主题包大小与清单不一致，已中止");
  if (digest && core::sha256_hex(package) != *digest) return core::err("主题包校验和不一致，已中止");

  TESSALY_TRY(install_gallery_package(runtime, version_id, package, author, license));
  // Runs after the install so that the new folder is counted too. It reports nothing, so trouble
  // while pruning does not turn a finished install into a failure.
  prune_gallery_themes(runtime);
  return {};
}

}  // namespace tessaly::appearance
