/*
 * Imports the user's background image and reads it back. An import takes the data URL apart,
 * checks the decoded bytes, writes the image, then the record naming it, and removes older images
 * last, so a failure on the way leaves the earlier record and its image usable. Reading goes from
 * the record to the image and repeats the checks, because both files may have changed on disk
 * since. The size parsers for PNG, JPEG and WebP look at header bytes without decoding pixels, and
 * validate_theme_image applies the common limits to what they find.
 */
#include "appearance/custom_theme.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "appearance/theme_store.hpp"
#include "core/base64.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "core/timestamps.hpp"
#include "core/utf8_lossy.hpp"
#include "files/atomic_write.hpp"
#include "transaction/read_guard.hpp"

namespace tessaly::appearance {

namespace fs = std::filesystem;
using core::err;
using core::Json;
using core::OrderedJson;
using core::Result;
using core::text_field;
using files::os_error_text;
namespace fsops = transaction::fsops;

namespace {

constexpr std::string_view kUnsupportedImage = "只支持 PNG、JPEG 或 WebP 背景图片";
constexpr std::string_view kUnreadableImage = "无法识别主题图片内容或尺寸";
constexpr std::string_view kImageTooLarge = "主题图片尺寸过大；最大边长 16384，总像素不超过 5000 万";
constexpr std::uint32_t kMaxSide = 16384;
// Needed beside the side limit: 8000 x 7000 has allowed sides but 56,000,000 pixels, and is
// refused.
constexpr std::uint64_t kMaxArea = 50'000'000;
constexpr std::size_t kMaxDisplayChars = 120;

// The cast keeps bytes from 0x80 up from turning negative where char is signed. None of these
// readers checks bounds, so callers test the size first.
std::uint32_t byte_at(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }
std::uint32_t be16(std::string_view d, std::size_t i) { return byte_at(d, i) << 8 | byte_at(d, i + 1); }
std::uint32_t be32(std::string_view d, std::size_t i) { return be16(d, i) << 16 | be16(d, i + 2); }
std::uint32_t le16(std::string_view d, std::size_t i) { return byte_at(d, i) | byte_at(d, i + 1) << 8; }
std::uint32_t le24(std::string_view d, std::size_t i) { return le16(d, i) | byte_at(d, i + 2) << 16; }
std::uint32_t le32(std::string_view d, std::size_t i) { return le24(d, i) | byte_at(d, i + 3) << 24; }

// The signature takes 8 bytes and the chunk length 4, so the type sits at 12, the width at 16 and
// the height at 20, ending at byte 24.
std::optional<ThemeImageCheck> png_size(std::string_view d) {
  if (d.size() < 24 || d.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || d.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  return ThemeImageCheck{"png", be32(d, 16), be32(d, 20)};
}

// The 30 bytes cover the furthest read of each variant below. The fourth character of the chunk
// name, at 15, tells the variants apart.
std::optional<ThemeImageCheck> webp_size(std::string_view d) {
  if (d.size() < 30 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP" || d.substr(12, 3) != "VP8") {
    return std::nullopt;
  }
  switch (d[15]) {
    case ' ':
      if (d.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
      // The low 14 bits are the size itself; the top two hold a scaling hint and are masked off. A
      // zero size gets through here and is refused by validate_theme_image.
      return ThemeImageCheck{"webp", le16(d, 26) & 0x3FFF, le16(d, 28) & 0x3FFF};
    case 'L': {
      if (byte_at(d, 20) != 0x2F) return std::nullopt;
      const std::uint32_t v = le32(d, 21);
      // Two 14-bit fields packed from the lowest bit, each one less than the real side: 1920 x
      // 1080 is stored as 1919 and 1079.
      return ThemeImageCheck{"webp", (v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
    }
    // The canvas sides are 24-bit values, also stored less one, so they can far exceed kMaxSide,
    // which is tested later.
    case 'X': return ThemeImageCheck{"webp", le24(d, 24) + 1, le24(d, 27) + 1};
    default: return std::nullopt;
  }
}

// C4, C8 and CC lie inside the range but do not start a frame; taking a C4 Huffman table for one
// would yield a nonsense size.
bool is_start_of_frame(std::uint32_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Walks the segment headers up to the first frame header, never reading a segment's content.
std::optional<ThemeImageCheck> jpeg_size(std::string_view d) {
  if (d.size() < 6 || byte_at(d, 0) != 0xFF || byte_at(d, 1) != 0xD8) return std::nullopt;
  std::size_t p = 2;
  for (;;) {
    if (p >= d.size()) return std::nullopt;
    // A marker may be preceded by any number of 0xFF fill bytes, so k ends on the marker code
    // itself.
    std::size_t k = p;
    while (k < d.size() && byte_at(d, k) == 0xFF) ++k;
    if (k >= d.size()) return std::nullopt;
    const std::uint32_t m = byte_at(d, k);
    // These markers stand alone with no length field; reading one would misplace the walk.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
      p = k + 1;
    } else {
      if (k + 2 >= d.size()) return std::nullopt;
      // The length counts its own two bytes but not the marker. In FF D8 FF E0 00 10, k is 3 and
      // the length 16, so the next segment starts at 3 + 1 + 16 = 20.
      const std::size_t length = be16(d, k + 1);
      if (length < 2 || k + 1 + length > d.size()) return std::nullopt;
      if (is_start_of_frame(m)) {
        // Seven bytes are the length (2), the precision (1), the height (2) and the width (2).
        // Height comes first, hence k + 4 for it and k + 6 for the width.
        if (length < 7) return std::nullopt;
        return ThemeImageCheck{"jpg", be16(d, k + 6), be16(d, k + 4)};
      }
      p = k + 1 + length;
    }
    if (p + 4 > d.size()) return std::nullopt;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The scalar values of valid UTF-8 text, each with its bytes.
template <class Visit>
void for_each_char(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 that gives 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t j = 1; j < len && i + j < text.size(); ++j) c = c << 6 | (text[i + j] & 0x3F);
    if (!visit(c, text.substr(i, len))) return;
    i += len;
  }
}

Result<std::uint32_t> u32_field(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return core::missing_field(key);
  // Negative numbers, fractions and texts fail the type test; the range test comes before the
  // cast, which would otherwise turn 4294967296 into 0.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return err(fmt::format("invalid value: {}, expected u32 for `{}`", it->dump(), key));
}

// The name comes from a record on disk and is joined to the themes folder, so it is checked before
// any file is opened with it.
bool is_safe_stored_name(std::string_view name) {
  return name.size() >= 18 && name.starts_with(kCustomBackgroundPrefix) && is_safe_package_token(name, 160);
}

}  // namespace

// The declared type picks the parser and is not guessed from the bytes: a PNG declared as
// "image/jpeg" fails as unreadable.
Result<ThemeImageCheck> validate_theme_image(std::string_view mime, std::string_view bytes) {
  std::optional<ThemeImageCheck> found;
  if (mime == "image/png") {
    found = png_size(bytes);
  } else if (mime == "image/jpeg") {
    found = jpeg_size(bytes);
  } else if (mime == "image/webp") {
    found = webp_size(bytes);
  } else {
    return err(std::string(kUnsupportedImage));
  }
  if (!found) return err(std::string(kUnreadableImage));
  const bool sides_ok =
      found->width >= 1 && found->width <= kMaxSide && found->height >= 1 && found->height <= kMaxSide;
  if (!sides_ok || std::uint64_t{found->width} * found->height > kMaxArea) return err(std::string(kImageTooLarge));
  return *found;
}

std::string safe_theme_file_name(std::string_view file_name) {
  std::string_view last;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing '/' yields one last empty part; start then passes
  // the size and ends the loop. Empty and "." parts are skipped, so "a/b/./" gives "b".
  while (start <= file_name.size()) {
    std::size_t end = file_name.find('/', start);
    if (end == std::string_view::npos) end = file_name.size();
    auto part = file_name.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::string(kDefaultCustomName);

  // for_each_char expects valid UTF-8, which a file name need not be.
  const std::string text = core::utf8_lossy(last);
  std::string kept;
  std::size_t count = 0;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (is_control(c)) return true;
    kept.append(bytes);
    // Dropped control characters do not count. The limit is in characters, not bytes, so the name
    // is never cut inside one.
    return ++count < kMaxDisplayChars;
  });
  // Trimming serves the test alone; a name with other content keeps its outer spaces.
  if (core::trim(kept).empty()) return std::string(kDefaultCustomName);
  return kept;
}

OrderedJson ThemeImageInfo::to_json() const {
  OrderedJson doc = OrderedJson::object();
  doc["fileName"] = file_name;
  doc["mimeType"] = mime_type;
  doc["storedFile"] = stored_file;
  doc["width"] = width;
  doc["height"] = height;
  doc["importedAt"] = imported_at;
  return doc;
}

Result<ThemeImageInfo> parse_theme_image_info(std::string_view text) {
  TESSALY_TRY_ASSIGN(Json doc, core::parse_json(text));
  if (!doc.is_object()) return err(fmt::format("invalid type: {}, expected struct ThemeImageInfo", doc.type_name()));
  ThemeImageInfo info;
  TESSALY_TRY_ASSIGN(info.file_name, text_field(doc, "fileName"));
  TESSALY_TRY_ASSIGN(info.mime_type, text_field(doc, "mimeType"));
  TESSALY_TRY_ASSIGN(info.stored_file, text_field(doc, "storedFile"));
  TESSALY_TRY_ASSIGN(info.width, u32_field(doc, "width"));
  TESSALY_TRY_ASSIGN(info.height, u32_field(doc, "height"));
  TESSALY_TRY_ASSIGN(info.imported_at, text_field(doc, "importedAt"));
  return info;
}

fs::path theme_image_info_path(const fs::path& runtime) { return themes_directory(runtime) / kCustomThemeFileName; }

Result<CustomTheme> read_custom_theme(const fs::path& runtime) {
  std::string text;
  // Any read failure, not just an absent record, is reported as nothing imported.
  if (files::read_file(theme_image_info_path(runtime), text) != 0 || !core::is_valid_utf8(text)) {
    return err("尚未导入自定义背景");
  }
  auto info = parse_theme_image_info(text);
  if (!info.ok()) return err("自定义背景信息已损坏");
  if (!is_safe_stored_name(info->stored_file)) return err("自定义背景文件名不安全");
  CustomTheme theme{std::move(info).value(), {}};
  if (int e = files::read_file(themes_directory(runtime) / theme.info.stored_file, theme.image, kMaxThemeImageBytes)) {
    return err(e == EFBIG ? "自定义背景文件超过 8 MB" : "自定义背景文件缺失");
  }
  TESSALY_TRY_ASSIGN(auto check, validate_theme_image(theme.info.mime_type, theme.image));
  // Catches an image replaced by a valid one of another size; one of equal size and type passes.
  if (check.width != theme.info.width || check.height != theme.info.height) {
    return err("自定义背景尺寸与导入记录不一致");
  }
  return theme;
}

void cleanup_old_theme_images(const fs::path& themes_dir, std::string_view keep) {
  std::vector<std::string> names;
  if (files::list_dir(themes_dir, names) != 0) return;
  for (const auto& name : names) {
    const std::string shown = core::utf8_lossy(name);
    // The lossy form is for comparing; removal uses the raw name, which is the one the file system
    // knows. A failed removal is ignored and can be retried by the next import.
    if (shown.starts_with(kCustomBackgroundPrefix) && shown != keep) (void)fsops::remove_file(themes_dir / name);
  }
  // What killed writes of the images and the record left.
  (void)files::remove_unheld_files(themes_dir, [](std::string_view name) {
    auto target = files::temp_target_of(name);
    return target && (target->starts_with(kCustomBackgroundPrefix) || *target == kCustomThemeFileName);
  });
}

Result<ThemeImageRequest> read_theme_image_request(const Json& value) {
  static constexpr std::array<const char*, 3> keys = {"fileName", "mimeType", "dataUrl"};
  ThemeImageRequest request;
  // Must stay in the order of `keys`, since one index serves both arrays.
  std::string* fields[] = {&request.file_name, &request.mime_type, &request.data_url};
  TESSALY_TRY(core::read_record_fields(value, keys, keys.size(), [&](std::size_t i, const Json& field) -> core::Status {
    if (!field.is_string()) return core::invalid_type(field, "a string", keys[i]);
    *fields[i] = field.get<std::string>();
    return {};
  }));
  return request;
}

Result<AppearanceStatus> import_theme_image_inner(const ThemeImageRequest& request) {
  // 1-2. The data URL's header and payload.
  const std::string_view url = request.data_url;
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return err("主题图片数据格式不正确");
  const std::string_view header = url.substr(0, comma);
  const std::string_view payload = url.substr(comma + 1);
  if (!header.starts_with("data:") || !header.ends_with(";base64") || header.size() < 12) {
    return err("主题图片必须使用 base64 data URL");
  }
  // 12 is "data:" (5) plus ";base64" (7), so "data:image/PNG;base64" leaves "image/PNG". Lower
  // case is needed because validate_theme_image compares the type exactly.
  const std::string declared = core::ascii_lower(header.substr(5, header.size() - 12));
  // 3. The page's own type, when it gives one.
  if (const std::string given = core::trim(request.mime_type); !given.empty() && core::ascii_lower(given) != declared) {
    return err("主题图片 MIME 类型不一致");
  }
  // 4-6. The bytes. A payload longer than the base64 of the largest image is refused undecoded.
  if (payload.size() > (kMaxThemeImageBytes + 2) / 3 * 4) return err("主题图片不能超过 8 MB");
  auto bytes = core::base64_decode(payload);
  if (!bytes) return err("主题图片 base64 内容无效");
  // Still needed after the length test: that limit is 11,184,812 characters, which can decode to
  // 8,388,609 bytes, one over the maximum.
  if (bytes->size() > kMaxThemeImageBytes) return err("主题图片不能超过 8 MB");
  TESSALY_TRY_ASSIGN(auto check, validate_theme_image(declared, *bytes));
  // 7-8.
  const std::string display_name = safe_theme_file_name(request.file_name);
  // Reached once the image has passed every check, so a refused one leaves no folder or file
  // behind.
  TESSALY_TRY_ASSIGN(auto paths, core::resolve_paths());
  const fs::path themes = themes_directory(paths.runtime);
  if (int e = files::make_dirs(themes)) return err("创建主题目录失败: " + os_error_text(e));
  // 9. The image under its generated name.
  const std::string stored =
      fmt::format("{}{}-{}.{}", kCustomBackgroundPrefix, core::unix_timestamp(), ::getpid(), check.extension);
  // A link where a file of ours goes is replaced, never followed.
  files::AtomicWriteOptions own_file;
  own_file.follow_link = false;
  // A failure here leaves the old record and its image untouched, as neither has been written to
  // yet.
  if (auto failed = files::atomic_write(themes / stored, *bytes, own_file)) {
    return err("保存主题图片失败: " + os_error_text(failed->error));
  }
  // 10-12. The record: until its rename succeeds the previous one stays in force.
  const ThemeImageInfo info{display_name, declared, stored, check.width, check.height, core::unix_timestamp()};
  if (auto failed =
          files::atomic_write(theme_image_info_path(paths.runtime), core::to_pretty(info.to_json()) + "\n", own_file)) {
    const bool committing = failed->step == files::WriteStep::rename || failed->step == files::WriteStep::sync_dir;
    // Returns before the clean-up, since the previous record may still name an older image. The
    // new image then stays in the folder until a later import removes it.
    return err((committing ? "提交主题图片信息失败: " : "保存主题图片信息失败: ") + os_error_text(failed->error));
  }
  // 13-14.
  cleanup_old_theme_images(themes, stored);
  return collect_appearance_status();
}

}  // namespace tessaly::appearance
