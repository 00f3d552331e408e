/*
 * Tests how a theme id is turned into a theme that can be shown. A preset is answered from the
 * compiled-in table, a gallery theme from its folder under a temporary runtime directory, where an
 * optional installer may first fetch it. The tests then follow the result into prepare_theme,
 * which either embeds the image in the script or names a file for the page to read. The store's
 * rules for version ids and package tokens are checked on their own at the end.
 */
#include "appearance/art_theme.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "appearance/theme_store.hpp"
#include "appearance/theme_style_sheets.hpp"
#include "core/json.hpp"
#include "fakes/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::appearance;
using tessaly::fakes::write_file;

constexpr const char* kVersion = "ver_0123abcd";

class GalleryStore : public ::testing::Test {
 protected:
  GalleryStore() {
    char tmpl[] = "/tmp/tessaly-gallery-store-XXXXXX";
    runtime_ = ::mkdtemp(tmpl);
  }
  ~GalleryStore() override { fs::remove_all(runtime_); }

  // A 32 x 16 PNG header, enough for the image check.
  static std::string png() {
    // The length is given because the header holds zero bytes, at which a plain literal would end.
    // The bytes are 8 of signature, 4 of length, 4 of name, 4 for each side and 5 more: 29.
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x20\0\0\0\x10\x08\x02\0\0\0", 29);
  }
  // An empty file name writes meta.json alone, for cases in which the background is missing.
  void install(const std::string& meta, const std::string& file = "background.png", const std::string& bytes = png()) {
    const fs::path folder = gallery_theme_directory(runtime_, kVersion);
    write_file(folder / "meta.json", meta);
    if (!file.empty()) write_file(folder / file, bytes);
  }
  // Passes no installer and folds success into the text ok, so a table can hold one expected
  // string per row.
  std::string resolve_error(const std::string& id = std::string("gallery:") + kVersion) {
    auto art = resolve_art_theme(runtime_, id);
    return art.ok() ? "ok" : art.error();
  }

  fs::path runtime_;
};

TEST_F(GalleryStore, PresetsComeFromTheTable) {
  auto art = resolve_art_theme(runtime_, "preset:vault-office");
  ASSERT_TRUE(art.ok()) << art.error();
  EXPECT_EQ(art->attribute, "art-vault-office");
  EXPECT_EQ(art->meta.name, "保险柜 办公室 卡通");
  EXPECT_EQ(art->meta.focus_x, 0.28);
  EXPECT_EQ(art->meta.stored_file, "");
  EXPECT_EQ(art->meta.mime, "image/jpeg");
  EXPECT_EQ(art->meta.colors.accent, "#d04f37");
  EXPECT_EQ(art->image.size(), find_preset("vault-office")->image.size());
  EXPECT_TRUE(art->image_file.empty());
  // A compiled-in image has no file: it travels inside the script as a data address.
  auto prepared = prepare_theme("preset:vault-office", runtime_);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_FALSE(prepared->image_file.has_value());
  ASSERT_TRUE(prepared->image.has_value());
  // The Base64 text /9j/ stands for FF D8 FF, the bytes a JPEG starts with.
  EXPECT_TRUE(prepared->image->starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(resolve_error("preset:Wukong"), "未知的内置主题");
  EXPECT_EQ(resolve_error("focus"), "不支持的主题");
  EXPECT_EQ(resolve_error("custom"), "不支持的主题");
  EXPECT_EQ(resolve_error("gallery:ver_ABC"), "主题版本标识不合法");
  // Resolving and preparing a preset must write nothing to the runtime directory.
  EXPECT_TRUE(fs::is_empty(runtime_));
}

TEST_F(GalleryStore, InstalledThemeIsReadFromDiskWithoutInstalling) {
  install(
      R"({"name":"Dune","appearance":"auto","focusX":0.2,"colors":{"accent":"#112233"},"storedFile":"background.png","mime":"image/png"})");
  int installs = 0;
  auto art = resolve_art_theme(runtime_, std::string("gallery:") + kVersion, [&](const fs::path&, std::string_view) {
    ++installs;
    // Reports success, so an unwanted call would not fail the resolve; only the counter shows it.
    return tessaly::core::Status();
  });
  ASSERT_TRUE(art.ok()) << art.error();
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(art->attribute, "art-g-0123abcd");
  EXPECT_EQ(art->meta.name, "Dune");
  EXPECT_EQ(art->meta.appearance, "auto");
  EXPECT_EQ(art->meta.colors.accent, "#112233");
  // The meta names just the accent; a colour it leaves out falls back to a default.
  EXPECT_EQ(art->meta.colors.background, "#0b1118");
  EXPECT_EQ(art->image, png());

  auto prepared = prepare_theme(std::string("gallery:") + kVersion, runtime_);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(prepared->attribute, "art-g-0123abcd");
  // The page reads the installed background from its file; the script does not carry it.
  EXPECT_FALSE(prepared->image.has_value());
  ASSERT_TRUE(prepared->image_file.has_value());
  EXPECT_EQ(prepared->image_file->path, gallery_theme_directory(runtime_, kVersion) / "background.png");
  EXPECT_TRUE(prepared->image_file->path.is_absolute());
  EXPECT_EQ(prepared->image_file->mime, "image/png");
  EXPECT_NE(prepared->style_sheet.find("html[data-tessaly-theme=\"art-g-0123abcd\"] body"), std::string::npos);
}

TEST_F(GalleryStore, MissingThemeFailsUnlessAnInstallerMayFetchIt) {
  EXPECT_EQ(resolve_error(), "主题文件缺失，请在外观页重新应用该主题");
  // A folder without meta.json counts as not installed (a pruned or half-made theme).
  write_file(gallery_theme_directory(runtime_, kVersion) / "background.png", png());
  EXPECT_EQ(resolve_error(), "主题文件缺失，请在外观页重新应用该主题");

  std::string asked;
  // The installer gets the bare version id without the gallery: prefix, and its error text is
  // passed on unchanged.
  auto failed = resolve_art_theme(runtime_, std::string("gallery:") + kVersion,
                                  [&](const fs::path&, std::string_view id) -> tessaly::core::Status {
                                    asked = id;
                                    return tessaly::core::err("下载主题包失败（如网络受限可先配置代理）: offline");
                                  });
  EXPECT_EQ(asked, kVersion);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "下载主题包失败（如网络受限可先配置代理）: offline");

  auto fetched = resolve_art_theme(runtime_, std::string("gallery:") + kVersion,
                                   [&](const fs::path& runtime, std::string_view) -> tessaly::core::Status {
                                     // The files appear only during the callback, so success means
                                     // the folder is read after the installer returns.
                                     install(R"({"storedFile":"background.png","mime":"image/png"})");
                                     EXPECT_EQ(runtime, runtime_);
                                     return {};
                                   });
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  // An absent name is accepted as empty, while a null one counts as damage in the table below.
  EXPECT_EQ(fetched->meta.name, "");
}

TEST_F(GalleryStore, DamagedInstallsStayDamaged) {
  struct Case {
    std::string meta, file, bytes, error;
  };
  const std::string big(kMaxInstalledBackgroundBytes + 1, '\0');
  // The background's name is checked before the disk is: ../background.png is called unsafe with
  // no such file written, while a name ending in a bare dot passes the name check and is then
  // found missing. Bad JSON, repeated keys and wrong types count as damaged, but text that is not
  // UTF-8 counts as missing information. The oversized row adds bytes past the limit to a good
  // header, so size alone refuses it.
  const Case cases[] = {
      {R"({"storedFile":"background.png","mime":"image/png"})", "background.png", png(), "ok"},
      {R"({"storedFile":"background.png","mime":"image/png"} trailing)", "background.png", png(),
       "主题信息已损坏，请重新下载"},
      {R"({"storedFile":"background.png","storedFile":"background.png"})", "background.png", png(),
       "主题信息已损坏，请重新下载"},
      {R"({"name":null,"storedFile":"background.png","mime":"image/png"})", "background.png", png(),
       "主题信息已损坏，请重新下载"},
      {R"({"colors":{"text":7},"storedFile":"background.png","mime":"image/png"})", "background.png", png(),
       "主题信息已损坏，请重新下载"},
      {"\xff\xfe{}", "background.png", png(), "主题信息缺失，请重新下载该主题"},
      {R"({"storedFile":"../background.png","mime":"image/png"})", "", "", "主题背景文件名不安全"},
      {R"({"storedFile":"image.png","mime":"image/png"})", "image.png", png(), "主题背景文件名不安全"},
      {R"({"storedFile":"background","mime":"image/png"})", "", "", "主题背景文件名不安全"},
      {R"({"storedFile":"background.","mime":"image/png"})", "", "", "主题背景文件缺失，请重新下载"},
      {R"({"mime":"image/png"})", "", "", "主题背景文件名不安全"},
      {R"({"storedFile":"background.webp","mime":"image/webp"})", "", "", "主题背景文件缺失，请重新下载"},
      {R"({"storedFile":"background.png","mime":"image/png"})", "background.png", png() + big, "主题背景文件超过 8 MB"},
      {R"({"storedFile":"background.png"})", "background.png", png(), "无法识别主题图片内容或尺寸"},
      {R"({"storedFile":"background.png","mime":"image/gif"})", "background.png", png(),
       "只支持 PNG、JPEG 或 WebP 背景图片"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's files, which could otherwise satisfy a row that expects a missing
    // background.
    fs::remove_all(gallery_store_directory(runtime_));
    install(c.meta, c.file, c.bytes);
    EXPECT_EQ(resolve_error(), c.error) << c.meta;
  }
  // meta.json that cannot be read as a file at all.
  fs::remove_all(gallery_store_directory(runtime_));
  fs::create_directories(gallery_theme_directory(runtime_, kVersion) / "meta.json");
  EXPECT_EQ(resolve_error(), "主题信息缺失，请重新下载该主题");
}

TEST(ThemeStoreNames, VersionIdsAndTokens) {
  // After ver_ come 8 to 64 lower-case letters or digits: both ends pass here, 7 and 65 fail
  // below.
  EXPECT_TRUE(validate_gallery_version_id("ver_abcdefgh").ok());
  EXPECT_TRUE(validate_gallery_version_id("ver_" + std::string(64, '0')).ok());
  for (std::string bad : {std::string("ver_abcdefg"), "ver_" + std::string(65, 'a'), std::string("ver_abcdEfgh"),
                          std::string("ver-abcdefgh"), std::string("VER_abcdefgh"), std::string("ver_abcd_efgh"),
                          std::string("ver_abcdéfgh")}) {
    auto r = validate_gallery_version_id(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "主题版本标识不合法");
  }
  // The limit is inclusive: the token has 7 characters, so 7 passes and 6 fails.
  EXPECT_TRUE(is_safe_package_token("a.B_c-9", 7));
  EXPECT_FALSE(is_safe_package_token("a.B_c-9", 6));
  EXPECT_FALSE(is_safe_package_token("", 64));
  // The percent sign is refused as well, so a slash cannot get in as %2f.
  for (const char* bad : {"a/b", "a%2f", "a b", "a\\b", "é"}) EXPECT_FALSE(is_safe_package_token(bad, 64)) << bad;
}

}  // namespace
