// The fontconfig file the window's web process starts with, read by fontconfig itself.
#include "page_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::platform::window_shell {
namespace {

namespace fs = std::filesystem;

// A configuration of its own from `file`, with the fonts the system's caches list.
struct Config {
  explicit Config(const std::string& file) : config(FcConfigCreate()) {
    loaded = FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) &&
             FcConfigBuildFonts(config);
  }
  ~Config() { FcConfigDestroy(config); }
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The families of a pattern that names `family` (at `weight`), after the configuration's rules.
  std::vector<std::string> families(const std::string& family, int weight = FC_WEIGHT_REGULAR) const {
    FcPattern* pattern = named(family, weight);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    std::vector<std::string> out;
    FcChar8* name = nullptr;
    for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &name) == FcResultMatch; ++i)
      out.emplace_back(reinterpret_cast<const char*>(name));
    FcPatternDestroy(pattern);
    return out;
  }

  // The file and face index that a match for `family` at `weight` answers.
  std::string face(const std::string& family, int weight) const {
    FcPattern* pattern = named(family, weight);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return "";
    FcChar8* file = nullptr;
    int index = 0;
    FcChar8* matched_family = nullptr;
    std::string out;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      FcPatternGetString(match, FC_FAMILY, 0, &matched_family);
      out = std::string(reinterpret_cast<const char*>(matched_family ? matched_family : file)) + " " +
            reinterpret_cast<const char*>(file) + "#" + std::to_string(index);
    }
    FcPatternDestroy(match);
    return out;
  }

  static FcPattern* named(const std::string& family, int weight) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, weight);
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
    return pattern;
  }

  FcConfig* config;
  bool loaded = false;
};

// FONTCONFIG_FILE and FONTCONFIG_PATH as the case sets them, put back after it.
class FontEnvironment {
 public:
  FontEnvironment() {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~FontEnvironment() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  FontEnvironment(const FontEnvironment&) = delete;
  FontEnvironment& operator=(const FontEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"FONTCONFIG_FILE", "FONTCONFIG_PATH"};
  std::vector<std::optional<std::string>> saved_;
};

const std::string kSystem = TESSALY_FONTCONFIG_SYSTEM_FILE;

TEST(PageFonts, TheNamedFamilyStandsAloneAndEveryOtherPatternIsTheSystems) {
  if (access(kSystem.c_str(), R_OK) != 0) GTEST_SKIP() << "no fontconfig configuration at " << kSystem;
  FontEnvironment environment;
  fakes::TempDir dir("page-fonts");
  const std::string file = write_page_font_config(dir.path().string(), kSystem);
  ASSERT_EQ(file, (dir / "page-fonts.conf").string());
  Config page(file), system(kSystem);
  ASSERT_TRUE(page.loaded);
  ASSERT_TRUE(system.loaded);

  // The system's rules append their fallback families to the named one; the page's file leaves it
  // alone, at each weight the page asks for.
  for (const std::string family : {kPageSansFamily}) {
    EXPECT_GT(system.families(family).size(), 1u) << family;
    for (int weight : {FC_WEIGHT_REGULAR, FC_WEIGHT_SEMIBOLD, FC_WEIGHT_BOLD})
      EXPECT_EQ(page.families(family, weight), std::vector<std::string>{family}) << family << " " << weight;
  }
  // Any other family, generic or named, and a pattern that names the family only later, are the
  // system's own.
  for (const std::string family : {"sans-serif", "monospace", "serif", "DejaVu Sans", "Noto Sans CJK JP"})
    EXPECT_EQ(page.families(family), system.families(family)) << family;
  FcPattern* later = Config::named("DejaVu Sans", FC_WEIGHT_REGULAR);
  FcPatternAddString(later, FC_FAMILY, reinterpret_cast<const FcChar8*>(kPageSansFamily));
  FcPattern* later_copy = FcPatternDuplicate(later);
  FcConfigSubstitute(page.config, later, FcMatchPattern);
  FcConfigSubstitute(system.config, later_copy, FcMatchPattern);
  EXPECT_TRUE(FcPatternEqual(later, later_copy));
  FcPatternDestroy(later);
  FcPatternDestroy(later_copy);

  // Where the family is installed, the page's match is the system's face at each weight.
  for (const std::string family : {kPageSansFamily}) {
    if (system.face(family, FC_WEIGHT_REGULAR).rfind(family, 0) != 0) {
      std::printf("%s is not installed: its faces are not compared\n", family.c_str());
      continue;
    }
    for (int weight : {FC_WEIGHT_REGULAR, 180, 196, FC_WEIGHT_BOLD})
      EXPECT_EQ(page.face(family, weight), system.face(family, weight)) << family << " " << weight;
  }
}

TEST(PageFonts, WrittenOnlyWhereTheEnvironmentLeavesFontconfigToTheSystem) {
  FontEnvironment environment;
  fakes::TempDir dir("page-fonts");
  const std::string folder = dir.path().string();
  const std::string system = (dir / "fonts.conf").string();
  fakes::write_file(dir / "fonts.conf", "<fontconfig/>\n");
  const fs::path file = dir / "page-fonts.conf";

  struct Case {
    const char* name;
    const char* variable;  // set to "x" for the case
    std::string folder, system;
  };
  const Case refused[] = {
      {"the environment names a file of its own", "FONTCONFIG_FILE", folder, system},
      {"the environment names a folder of its own", "FONTCONFIG_PATH", folder, system},
      {"the system's file is missing", nullptr, folder, (dir / "none.conf").string()},
      {"the folder is missing", nullptr, (dir / "none").string(), system},
      {"no folder", nullptr, "", system},
  };
  for (const Case& c : refused) {
    if (c.variable) setenv(c.variable, "x", 1);
    EXPECT_EQ(write_page_font_config(c.folder, c.system), "") << c.name;
    if (c.variable) unsetenv(c.variable);
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }

  // Written once; a later start leaves the same text where it is, and puts back a changed one.
  ASSERT_EQ(write_page_font_config(folder, system), file.string());
  const std::string text = fakes::read_file(file);
  EXPECT_EQ(text, page_font_config(system, {kPageSansFamily}));
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  EXPECT_EQ(write_page_font_config(folder, system), file.string());
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  fakes::write_file(file, "<fontconfig>");
  EXPECT_EQ(write_page_font_config(folder, system), file.string());
  EXPECT_EQ(fakes::read_file(file), text);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fonts.conf", "page-fonts.conf"}));
}

TEST(PageFonts, TheStyleNamesTheFamiliesTheFileLeavesAlone) {
  const std::string style = page_font_style();
  EXPECT_NE(style.find(std::string("--sans: \"") + kPageSansFamily + "\", sans-serif"), std::string::npos);
  EXPECT_NE(style.find(std::string("--mono: monospace, \"") + kPageSansFamily + "\""), std::string::npos);
  // A path with markup in it stays one path.
  const std::string text = page_font_config("/a&b/<c>.conf", {"F&G", "H"});
  EXPECT_NE(text.find("<include ignore_missing=\"no\">/a&amp;b/&lt;c&gt;.conf</include>"), std::string::npos);
  EXPECT_NE(text.find("<string>F&amp;G</string>"), std::string::npos);
  EXPECT_NE(text.find("<test name=\"family\" qual=\"first\"><string>H</string></test>"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::platform::window_shell
