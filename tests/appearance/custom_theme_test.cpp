/*
 * Tests custom backgrounds from the raw bytes up to the stored theme. Image headers, real and
 * hand-made, check how type and size are read; display names are checked on their own. The home
 * fixture then runs whole imports: a data URL is decoded and checked, its bytes are stored as a
 * background file, and custom-theme.json is committed to name that file, after which reading must
 * agree with both. Other tests break that chain by refusing input, failing a rename or tampering
 * with the record. The last one covers the request formats.
 */
#include "appearance/custom_theme.hpp"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "appearance/theme_style_sheets.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/test_files.hpp"
#include "files/atomic_write.hpp"
#include "platform/process_launcher.hpp"
#include "transaction/read_guard.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::appearance;
using tessaly::fakes::read_file;
using tessaly::fakes::write_file;

// The text states both limits the header tests probe: no side above 16384 and at most 50 million
// pixels.
constexpr std::string_view kSizeText = "主题图片尺寸过大；最大边长 16384，总像素不超过 5000 万";
constexpr std::string_view kUnreadable = "无法识别主题图片内容或尺寸";
constexpr std::string_view kUnsupported = "只支持 PNG、JPEG 或 WebP 背景图片";

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tessaly-custom-theme-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A real image file made by ImageMagick, or "" when convert is missing.
std::string magick(const fs::path& dir, const std::string& name, std::vector<std::string> args) {
  const fs::path out = dir / name;
  args.push_back(out.string());
  auto run = tessaly::platform::run_and_wait("convert", args);
  // A converter that cannot write the format also gives an empty string, which the caller treats
  // like a missing one.
  if (!run.started || run.exit_code != 0) return "";
  return read_file(out);
}

// Big-endian, as PNG stores its lengths and sides; the casts keep the low 8 bits, so 640 becomes
// 00 00 02 80.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Little-endian, as WebP stores its numbers: 640 becomes 80 02.
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le24(std::uint32_t v) { return le16(v) + static_cast<char>(v >> 16); }

// Builds 29 bytes up to the end of the IHDR data: 13 is that data's length, and the last 5 bytes
// follow the two sides. No checksum or pixels come after, so an accepted row shows that the header
// alone is enough.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5);
}
// kind completes the chunk name, as in VP8X, and the body starts at offset 16 with the chunk's own
// length. The RIFF length stays zero.
std::string webp_header(char kind, const std::string& body) {
  std::string d = "RIFF" + std::string(4, '\0') + "WEBPVP8" + kind + body;
  // Pads to 30 bytes, the shortest length the check accepts: a row below cuts this to 29 and is
  // refused.
  d.resize(std::max<std::size_t>(d.size(), 30), '\0');
  return d;
}
// A JPEG segment length counts its own two bytes but not the marker, hence the 2: the 4 bytes of
// JFIF give a length of 6.
std::string jpeg_segment(unsigned char marker, const std::string& body) {
  return std::string{'\xff', static_cast<char>(marker)} + static_cast<char>((body.size() + 2) >> 8) +
         static_cast<char>(body.size() + 2) + body;
}
// The frame body is one precision byte, then height before width in 16 bits each, then a component
// count. For 800 x 600 the packed word is 02 58 03 20.
std::string jpeg_frame(unsigned char marker, std::uint32_t w, std::uint32_t h) {
  return jpeg_segment(marker, std::string("\x08", 1) + be32(h << 16 | w).substr(0, 4) + std::string("\x03", 1));
}

TEST(ThemeImageCheck, RealFilesFromImageMagick) {
  TempDir dir;
  struct Case {
    std::string name, mime;
    std::vector<std::string> args;
    std::uint32_t w, h;
    std::string ext;
  };
  // The arguments steer the encoder into different headers: plain and interlaced JPEG, and WebP in
  // ordinary, lossless and translucent form. The last JPEG is grey and adds a comment.
  const Case cases[] = {
      {"a.png", "image/png", {"-size", "37x23", "xc:#336699"}, 37, 23, "png"},
      {"b.jpg", "image/jpeg", {"-size", "301x17", "gradient:red-blue", "-interlace", "none"}, 301, 17, "jpg"},
      {"c.jpg", "image/jpeg", {"-size", "64x48", "plasma:", "-interlace", "JPEG"}, 64, 48, "jpg"},
      {"d.webp", "image/webp", {"-size", "120x80", "plasma:"}, 120, 80, "webp"},
      {"e.webp", "image/webp", {"-size", "99x33", "xc:red", "-define", "webp:lossless=true"}, 99, 33, "webp"},
      {"f.webp", "image/webp", {"-size", "50x70", "xc:#ff000080"}, 50, 70, "webp"},
      {"g.jpg",
       "image/jpeg",
       {"-size", "20x10", "xc:gray", "-colorspace", "Gray", "-set", "comment", "hello"},
       20,
       10,
       "jpg"},
  };
  for (const auto& c : cases) {
    const std::string bytes = magick(dir.path(), c.name, c.args);
    if (bytes.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    auto check = validate_theme_image(c.mime, bytes);
    ASSERT_TRUE(check.ok()) << c.name << ": " << check.error();
    EXPECT_EQ(*check, (ThemeImageCheck{c.ext, c.w, c.h})) << c.name;
  }
  // A real PNG declared as JPEG, and the other way round.
  EXPECT_EQ(validate_theme_image("image/jpeg", read_file(dir.path() / "a.png")).error(), kUnreadable);
  // The declared type decides which header is looked for, so a sound image under another supported
  // type is unreadable rather than unsupported.
  EXPECT_EQ(validate_theme_image("image/webp", read_file(dir.path() / "b.jpg")).error(), kUnreadable);
  // Types are compared exactly here: no alias, other case or surrounding blank is accepted.
  for (const char* mime : {"image/jpg", "IMAGE/PNG", "image/gif", "", " image/png"}) {
    EXPECT_EQ(validate_theme_image(mime, read_file(dir.path() / "a.png")).error(), kUnsupported) << mime;
  }
}

TEST(ThemeImageCheck, HandMadeHeadersAtTheLimits) {
  struct Case {
    std::string what, mime, bytes;
    std::string error;  // "" when accepted
    std::uint32_t w = 0, h = 0;
  };
  const std::string soi = "\xff\xd8";
  // PNG: 16384 x 3051 is 49987584 pixels and passes, one row more gives 50003968 and fails. VP8
  // keeps a side in the low 14 bits, so 0xC000 | 640 reads as 640. VP8X stores sides less one: 0
  // means 1, and 16383 means 16384, where each side is allowed but the product is not. JPEG 0xC4
  // and 0xC8 lie between the frame markers 0xC0 and 0xCF without being frames; 0xD0 and 0x01 carry
  // no length; and a length below 2 cannot cover itself.
  const Case cases[] = {
      {"png 16384x3051", "image/png", png_header(16384, 3051), "", 16384, 3051},
      {"png 16384x3052", "image/png", png_header(16384, 3052), std::string(kSizeText)},
      {"png 16385x1", "image/png", png_header(16385, 1), std::string(kSizeText)},
      {"png 0x10", "image/png", png_header(0, 10), std::string(kSizeText)},
      {"png huge sides", "image/png", png_header(0xFFFFFFFF, 0xFFFFFFFF), std::string(kSizeText)},
      {"png short", "image/png", png_header(1, 1).substr(0, 23), std::string(kUnreadable)},
      {"png no IHDR", "image/png", std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDX" + be32(1) + be32(1),
       std::string(kUnreadable)},
      {"vp8", "image/webp", webp_header(' ', std::string(7, '\0') + "\x9d\x01\x2a" + le16(0xC000 | 640) + le16(480)),
       "", 640, 480},
      {"vp8 bad sync", "image/webp", webp_header(' ', std::string(7, '\0') + "\x9d\x01\x2b" + le16(1) + le16(1)),
       std::string(kUnreadable)},
      {"vp8l", "image/webp", webp_header('L', std::string(4, '\0') + "\x2f" + le16(99) + le16((33 - 1) << 6 >> 8 << 8)),
       ""},
      {"vp8l bad signature", "image/webp", webp_header('L', std::string(4, '\0') + "\x2e"), std::string(kUnreadable)},
      {"vp8x zero canvas", "image/webp", webp_header('X', std::string(8, '\0') + le24(0) + le24(0)), "", 1, 1},
      {"vp8x 16384x16384", "image/webp", webp_header('X', std::string(8, '\0') + le24(16383) + le24(16383)),
       std::string(kSizeText)},
      {"webp other chunk", "image/webp", webp_header('Y', ""), std::string(kUnreadable)},
      {"webp short", "image/webp", webp_header('X', "").substr(0, 29), std::string(kUnreadable)},
      {"jpeg skips 0xC4 and fill bytes", "image/jpeg",
       soi + jpeg_segment(0xE0, "JFIF") + "\xff\xff" + jpeg_segment(0xC4, std::string(20, '\x01')) +
           jpeg_frame(0xC0, 800, 600) + "\xff\xd9",
       "", 800, 600},
      {"jpeg progressive", "image/jpeg", soi + jpeg_frame(0xC2, 3, 2) + std::string(4, '\0'), "", 3, 2},
      {"jpeg restart markers", "image/jpeg", soi + "\xff\xd0\xff\x01" + jpeg_frame(0xCF, 5, 6), "", 5, 6},
      {"jpeg 0xC8 is no frame", "image/jpeg", soi + jpeg_frame(0xC8, 5, 6) + std::string(4, '\0'),
       std::string(kUnreadable)},
      {"jpeg ends before a frame", "image/jpeg", soi + jpeg_segment(0xE1, "Exif") + "\xff\xd9",
       std::string(kUnreadable)},
      {"jpeg short frame", "image/jpeg", soi + jpeg_segment(0xC0, "\x08\x00\x01\x00") + std::string(4, '\0'),
       std::string(kUnreadable)},
      {"jpeg length past the end", "image/jpeg", soi + "\xff\xe0\x10\x00" + std::string(8, '\0'),
       std::string(kUnreadable)},
      {"jpeg length below 2", "image/jpeg", soi + "\xff\xe0\x00\x01" + std::string(8, '\0'), std::string(kUnreadable)},
      {"jpeg only fill", "image/jpeg", soi + std::string(8, '\xff'), std::string(kUnreadable)},
      {"jpeg 0x0 frame", "image/jpeg", soi + jpeg_frame(0xC0, 0, 0) + std::string(4, '\0'), std::string(kSizeText)},
      {"jpeg too short", "image/jpeg", soi + "\xff\xc0\x00", std::string(kUnreadable)},
      {"empty", "image/png", "", std::string(kUnreadable)},
  };
  for (const auto& c : cases) {
    auto check = validate_theme_image(c.mime, c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(check.ok()) << c.what << ": " << check.error();
      if (c.w) {
        EXPECT_EQ(check->width, c.w) << c.what;
        EXPECT_EQ(check->height, c.h) << c.what;
      }
    } else {
      ASSERT_FALSE(check.ok()) << c.what;
      EXPECT_EQ(check.error(), c.error) << c.what;
    }
  }
  // VP8L packs 14-bit sides less one.
  const std::uint32_t v = (99 - 1) | (33 - 1) << 14;
  // The width takes the low 14 bits and the height the next 14: v is 98 + 32 x 16384 = 524386,
  // written here as the halves 98 and 8.
  auto vp8l = validate_theme_image("image/webp",
                                   webp_header('L', std::string(4, '\0') + "\x2f" + le16(v & 0xFFFF) + le16(v >> 16)));
  ASSERT_TRUE(vp8l.ok());
  EXPECT_EQ(*vp8l, (ThemeImageCheck{"webp", 99, 33}));
}

TEST(ThemeImageNames, DisplayNames) {
  struct Case {
    std::string in, out;
  };
  // The cut at 120 falls within the 150 x characters, so the wide character after them is not
  // reached.
  const std::string long_name = std::string(150, 'x') + "字" + std::string(60, 'y');
  // The last path component is taken, with a trailing slash or single dot dropped; a path ending
  // in two dots has no name and gets the fallback. A backslash does not separate. Control
  // characters are removed, so a name made only of them falls back, as does one of blanks, though
  // blanks around a real name stay. The limit counts characters, not bytes: 2 Chinese characters
  // plus 118 letters make 120.
  const Case cases[] = {
      {"dir/sub/photo.png", "photo.png"},
      {"photo.png", "photo.png"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"a/./b.png", "b.png"},
      {"a/..", "自定义背景"},
      {"..", "自定义背景"},
      {"/", "自定义背景"},
      {"", "自定义背景"},
      {"C:\\Users\\me\\pic.png", "C:\\Users\\me\\pic.png"},
      {"  spaced.png  ", "  spaced.png  "},
      {"\x01\x1f\x7f", "自定义背景"},
      {"a\tb\nc.png", "abc.png"},
      {"a\xc2\x85"
       "b",
       "ab"},  // U+0085 is a control character
      {"   ", "自定义背景"},
      {"\xe3\x80\x80", "自定义背景"},  // ideographic space only
      {std::string(200, 'n'), std::string(120, 'n')},
      {"图片" + std::string(130, 'p'), "图片" + std::string(118, 'p')},
      {long_name, std::string(120, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_theme_file_name(c.in), c.out) << c.in;
}

// Points HOME at a temporary directory, so functions that find the runtime directory by themselves
// stay inside it. env_ is declared first: it exists before SetUp changes HOME and is destroyed
// after the directory is removed.
class CustomThemeHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    // This must be the path the import works out from HOME; otherwise the checks on themes_ would
    // look in the wrong place.
    runtime_ = dir_.path() / "Library/Application Support/Tessaly/runtime";
    themes_ = runtime_ / "themes";
  }
  static std::string data_url(std::string_view mime, std::string_view bytes) {
    return fmt::format("data:{};base64,{}", mime, tessaly::core::base64_encode(bytes));
  }
  std::vector<std::string> themes_listing() const {
    std::vector<std::string> names;
    if (fs::exists(themes_)) {
      for (const auto& e : fs::directory_iterator(themes_)) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  tessaly::fakes::SavedEnvironment env_;
  TempDir dir_;
  fs::path runtime_, themes_;
};

TEST_F(CustomThemeHome, RefusedImportsLeaveNothing) {
  const std::string png = png_header(40, 30);
  const std::string png_url = data_url("image/png", png);
  struct Case {
    ThemeImageRequest request;
    std::string error;
  };
  const std::string big = std::string(kMaxThemeImageBytes + 1, '\0');
  // The data prefix and the base64 mark must be in lower case. The type inside the URL is compared
  // as it stands, so a blank after image/png is a mismatch. Dropping the last character takes away
  // the = sign: 29 bytes encode to 40 characters with one, and 39 are invalid. An empty payload is
  // valid Base64 and fails only as an image. The overlong row consists of ! signs, so getting the
  // size error and not the Base64 one shows which check runs first.
  const Case cases[] = {
      {{"a.png", "", "data:image/png;base64"}, "主题图片数据格式不正确"},
      {{"a.png", "", "data:image/png," + tessaly::core::base64_encode(png)}, "主题图片必须使用 base64 data URL"},
      {{"a.png", "", "Data:image/png;base64," + tessaly::core::base64_encode(png)}, "主题图片必须使用 base64 data URL"},
      {{"a.png", "", "data:image/png;BASE64," + tessaly::core::base64_encode(png)}, "主题图片必须使用 base64 data URL"},
      {{"a.png", "", "data;base64,"}, "主题图片必须使用 base64 data URL"},
      {{"a.png", "", "data:;base64," + tessaly::core::base64_encode(png)}, std::string(kUnsupported)},
      {{"a.png", "image/jpeg", png_url}, "主题图片 MIME 类型不一致"},
      {{"a.png", "image/png", "data:image/png ;base64," + tessaly::core::base64_encode(png)},
       "主题图片 MIME 类型不一致"},
      {{"a.png", "", "data:image/jpg;base64," + tessaly::core::base64_encode(png)}, std::string(kUnsupported)},
      {{"a.png", "", png_url.substr(0, png_url.size() - 1)}, "主题图片 base64 内容无效"},
      {{"a.png", "", "data:image/png;base64," + tessaly::core::base64_encode(png).insert(8, "\n")},
       "主题图片 base64 内容无效"},
      {{"a.png", "", "data:image/png;base64, " + tessaly::core::base64_encode(png)}, "主题图片 base64 内容无效"},
      // A byte above 0x7F is no Base64 character, not even in place of "/".
      {{"a.png", "", "data:image/png;base64," + tessaly::core::base64_encode(png).replace(8, 1, "\xaf")},
       "主题图片 base64 内容无效"},
      {{"a.png", "", "data:image/png;base64,"}, std::string(kUnreadable)},
      {{"a.png", "", data_url("image/png", png + big)}, "主题图片不能超过 8 MB"},
      // Longer than the base64 of the largest image: refused before it is decoded.
      {{"a.png", "", "data:image/png;base64," + std::string((kMaxThemeImageBytes + 2) / 3 * 4 + 4, '!')},
       "主题图片不能超过 8 MB"},
      {{"a.png", "image/jpeg", data_url("image/jpeg", png)}, std::string(kUnreadable)},
      {{"a.png", "", data_url("image/png", png_header(16385, 1))}, std::string(kSizeText)},
  };
  for (const auto& c : cases) {
    auto status = import_theme_image_inner(c.request);
    ASSERT_FALSE(status.ok()) << c.request.data_url.substr(0, 60);
    EXPECT_EQ(status.error(), c.error) << c.request.data_url.substr(0, 60);
  }
  // Checked once after the whole table: not even the directory may be created for a refused image.
  EXPECT_FALSE(fs::exists(themes_));
}

TEST_F(CustomThemeHome, ImportStoresOneBackgroundAndItsRecord) {
  // Declared type in any case and with blanks around it matches.
  const std::string first = png_header(40, 30);
  auto status = import_theme_image_inner({"dir/sub/photo.png", "  IMAGE/PNG ", data_url("image/png", first)});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->custom_theme_ready);
  EXPECT_EQ(status->custom_theme_name, "photo.png");
  EXPECT_EQ(status->selected_theme, "official");  // importing selects nothing

  auto custom = read_custom_theme(runtime_);
  ASSERT_TRUE(custom.ok()) << custom.error();
  EXPECT_EQ(custom->image, first);
  const std::string stored = custom->info.stored_file;
  // Applying it hands the page the stored file, not the bytes inside the script.
  auto prepared = prepare_theme("custom", runtime_);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_FALSE(prepared->image.has_value());
  ASSERT_TRUE(prepared->image_file.has_value());
  EXPECT_EQ(prepared->image_file->path, fs::absolute(themes_ / stored));
  EXPECT_EQ(prepared->image_file->mime, "image/png");
  // The name takes the seconds read before the record's own: a busy machine can cross a second.
  std::smatch name;
  const std::regex pattern(fmt::format("custom-background-([0-9]+)-{}\\.png", ::getpid()));
  ASSERT_TRUE(std::regex_match(stored, name, pattern)) << stored;
  EXPECT_LE(std::stoll(name[1].str()), std::stoll(custom->info.imported_at)) << stored;
  const std::string record = read_file(themes_ / "custom-theme.json");
  EXPECT_EQ(record, fmt::format("{{\n  \"fileName\": \"photo.png\",\n  \"mimeType\": \"image/png\",\n"
                                "  \"storedFile\": \"{}\",\n  \"width\": 40,\n  \"height\": 30,\n"
                                "  \"importedAt\": \"{}\"\n}}\n",
                                stored, custom->info.imported_at));

  // A second import replaces the record; only its background is left, and other entries stay.
  fs::create_directories(themes_ / "gallery" / "ver_abcdefgh");
  // Both names beginning with custom-background- are swept as leftovers, the bare prefix too;
  // notes.txt and the gallery folder must stay.
  write_file(themes_ / "custom-background-old.webp", "old");
  write_file(themes_ / "custom-background-", "bare prefix");
  write_file(themes_ / "notes.txt", "keep");
  const std::string second = jpeg_segment(0xE0, "JFIF").insert(0, "\xff\xd8") + jpeg_frame(0xC0, 640, 360) + "\xff\xd9";
  // Without a declared type the one in the data URL is used, and an empty file name becomes the
  // fallback name.
  status = import_theme_image_inner({"", "", data_url("image/jpeg", second)});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->custom_theme_name, "自定义背景");
  custom = read_custom_theme(runtime_);
  ASSERT_TRUE(custom.ok()) << custom.error();
  EXPECT_EQ(custom->info.mime_type, "image/jpeg");
  EXPECT_TRUE(custom->info.stored_file.ends_with(".jpg"));
  EXPECT_EQ(themes_listing(),
            (std::vector<std::string>{custom->info.stored_file, "custom-theme.json", "gallery", "notes.txt"}));
  EXPECT_TRUE(fs::exists(themes_ / "gallery" / "ver_abcdefgh"));
}

TEST_F(CustomThemeHome, AFailedRecordRenameKeepsThePreviousRecord) {
  ASSERT_TRUE(import_theme_image_inner({"one.png", "", data_url("image/png", png_header(4, 4))}).ok());
  const std::string before = read_file(themes_ / "custom-theme.json");
  {
    // EIO makes the operation fail and 0 lets it go on. Just the rename of the record is hit, so
    // storing the new background is not disturbed; the hook ends with this block, and the import
    // after it works again.
    tessaly::files::ScopedFaultHook fail_rename([](tessaly::files::FsOp op, const fs::path& path) {
      return op == tessaly::files::FsOp::rename && path.filename() == "custom-theme.json" ? EIO : 0;
    });
    // Another extension: within the same second the same one would name the same file.
    const std::string jpeg = std::string("\xff\xd8") + jpeg_frame(0xC0, 8, 8) + std::string(4, '\0');
    auto failed = import_theme_image_inner({"two.jpg", "", data_url("image/jpeg", jpeg)});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("提交主题图片信息失败: ")) << failed.error();
  }
  EXPECT_EQ(read_file(themes_ / "custom-theme.json"), before);
  // Reading also loads the stored image, so this shows that the old background was not swept by
  // the failed import.
  auto still = read_custom_theme(runtime_);
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_EQ(still->info.file_name, "one.png");
  // The failed write took its temporary file with it.
  const auto record_temps = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(themes_))
      count += tessaly::files::is_temp_name_for(entry.path().filename().native(), "custom-theme.json");
    return count;
  };
  EXPECT_EQ(record_temps(), 0);

  ASSERT_TRUE(import_theme_image_inner({"three.png", "", data_url("image/png", png_header(9, 9))}).ok());
  EXPECT_EQ(read_custom_theme(runtime_)->info.file_name, "three.png");
  EXPECT_EQ(record_temps(), 0);
}

TEST_F(CustomThemeHome, TamperedRecordsReadAsBroken) {
  ASSERT_EQ(read_custom_theme(runtime_).error(), "尚未导入自定义背景");
  ASSERT_TRUE(import_theme_image_inner({"p.png", "", data_url("image/png", png_header(40, 30))}).ok());
  auto good = read_custom_theme(runtime_);
  ASSERT_TRUE(good.ok());
  const ThemeImageInfo info = good->info;
  // Writes a changed copy of the good record and returns the reader's verdict. The copy is taken
  // afresh on each call, so changes do not add up.
  auto with = [&](auto change) {
    ThemeImageInfo copy = info;
    change(copy);
    write_file(themes_ / "custom-theme.json", tessaly::core::to_pretty(copy.to_json()) + "\n");
    auto read = read_custom_theme(runtime_);
    return read.ok() ? std::string("ok") : read.error();
  };
  EXPECT_EQ(with([](ThemeImageInfo&) {}), "ok");
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.stored_file = "../custom-background-x.png"; }), "自定义背景文件名不安全");
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.stored_file = "custom-backgroun.png"; }), "自定义背景文件名不安全");
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.stored_file = "custom-background"; }), "自定义背景文件名不安全");
  // The bare prefix passes the name check and fails only because no such file exists.
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.stored_file = "custom-background-"; }), "自定义背景文件缺失");
  // The prefix has 18 characters, so this name has 161 and is refused for its length although its
  // start is right.
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.stored_file = "custom-background-" + std::string(143, 'a'); }),
            "自定义背景文件名不安全");
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.stored_file = "custom-background-nothere.png"; }), "自定义背景文件缺失");
  // The image is measured again on reading: the header says 40, the changed record 41.
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.width = 41; }), "自定义背景尺寸与导入记录不一致");
  // The import ignores case in a declared type, but the record's own is taken literally.
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.mime_type = "IMAGE/PNG"; }), std::string(kUnsupported));
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.mime_type = "image/webp"; }), std::string(kUnreadable));

  write_file(themes_ / "custom-background-big.png", png_header(40, 30) + std::string(kMaxThemeImageBytes, '\0'));
  EXPECT_EQ(with([](ThemeImageInfo& i) { i.stored_file = "custom-background-big.png"; }), "自定义背景文件超过 8 MB");

  const std::string record = tessaly::core::to_pretty(info.to_json());
  // A record without its closing brace, a value that is no object, a negative width and a missing
  // height.
  for (
      std::string damaged :
      {record.substr(0, record.size() - 2), std::string("[]"),
       std::string(
           R"({"fileName":"a","mimeType":"image/png","storedFile":"custom-background-1.png","width":-1,"height":1,"importedAt":"1"})"),
       std::string(
           R"({"fileName":"a","mimeType":"image/png","storedFile":"custom-background-1.png","width":1,"importedAt":"1"})")}) {
    write_file(themes_ / "custom-theme.json", damaged);
    EXPECT_EQ(read_custom_theme(runtime_).error(), "自定义背景信息已损坏") << damaged;
  }
  // Bytes that are not UTF-8 count as nothing imported, not as a damaged record.
  write_file(themes_ / "custom-theme.json", "\xff\xfe");
  EXPECT_EQ(read_custom_theme(runtime_).error(), "尚未导入自定义背景");
}

// A request comes as an object, where unknown keys are ignored, or as an array of exactly three
// strings in the order file name, type, data URL. An empty type is accepted, a null one is not.
TEST(ThemeImageRequests, ObjectOrArrayOfThreeTexts) {
  auto object =
      read_theme_image_request(tessaly::core::Json::parse(R"({"fileName":"a","mimeType":"","dataUrl":"d","x":1})"));
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->data_url, "d");
  auto array = read_theme_image_request(tessaly::core::Json::parse(R"(["a","b","c"])"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->mime_type, "b");
  for (const char* bad : {R"({"fileName":"a","mimeType":""})", R"({"fileName":"a","mimeType":null,"dataUrl":"d"})",
                          R"(["a","b"])", R"(["a","b","c","d"])", R"(["a",1,"c"])", R"("x")"}) {
    EXPECT_FALSE(read_theme_image_request(tessaly::core::Json::parse(bad)).ok()) << bad;
  }
  EXPECT_EQ(read_theme_image_request(tessaly::core::Json::parse(R"({"fileName":"a","mimeType":""})")).error(),
            "missing field `dataUrl`");
}

}  // namespace
