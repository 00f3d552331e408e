#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/path_components.hpp"
#include "core/paths.hpp"

namespace tessaly::core {
namespace {

namespace fs = std::filesystem;

// Each case sets exactly the variables it names (nullptr = unset).
struct EnvCase {
  const char* name;
  const char* userprofile;
  const char* home;
  const char* codex_home;
  const char* runtime;       // nullptr: resolve_paths fails
  const char* codex_config;  // with resolve_paths
  const char* codex_dir;     // nullptr: codex_home_dir fails
};

void set_or_unset(const char* key, const char* value) {
  if (value)
    ::setenv(key, value, 1);
  else
    ::unsetenv(key);
}

TEST(SharedPaths, HomeAndCodexHomeFollowTheEnvironment) {
  const EnvCase cases[] = {
      {"home only", nullptr, "/home/a", nullptr, "/home/a/Library/Application Support/Tessaly/runtime",
       "/home/a/.codex/config.toml", "/home/a/.codex"},
      {"userprofile wins", "/u/p", "/home/a", nullptr, "/u/p/Library/Application Support/Tessaly/runtime",
       "/u/p/.codex/config.toml", "/u/p/.codex"},
      {"empty userprofile still wins", "", "/home/a", nullptr, "Library/Application Support/Tessaly/runtime",
       ".codex/config.toml", ".codex"},
      {"codex home for the codex folder only", nullptr, "/home/a", "/tmp/ch",
       "/home/a/Library/Application Support/Tessaly/runtime", "/home/a/.codex/config.toml", "/tmp/ch"},
      {"empty codex home ignored", nullptr, "/home/a", "", "/home/a/Library/Application Support/Tessaly/runtime",
       "/home/a/.codex/config.toml", "/home/a/.codex"},
      {"codex home without any home", nullptr, nullptr, "/tmp/ch", nullptr, nullptr, "/tmp/ch"},
      {"nothing set", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_or_unset("USERPROFILE", c.userprofile);
    set_or_unset("HOME", c.home);
    set_or_unset("CODEX_HOME", c.codex_home);
    auto paths = resolve_paths();
    if (c.runtime) {
      ASSERT_TRUE(paths.ok()) << paths.error();
      EXPECT_EQ(paths->runtime, fs::path(c.runtime));
      EXPECT_EQ(paths->codex_config, fs::path(c.codex_config));
    } else {
      ASSERT_FALSE(paths.ok());
      EXPECT_EQ(paths.error(), "无法确定当前用户目录");
    }
    auto codex = codex_home_dir();
    if (c.codex_dir) {
      ASSERT_TRUE(codex.ok()) << codex.error();
      EXPECT_EQ(*codex, fs::path(c.codex_dir));
    } else {
      ASSERT_FALSE(codex.ok());
      EXPECT_EQ(codex.error(), "无法确定当前用户目录");
    }
  }
}

TEST(SharedPaths, DataRootIsTheParentOnlyWhenItIsNamedTessaly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/a/Library/Application Support/Tessaly/runtime", "/Users/a/Library/Application Support/Tessaly"},
      {"/Users/a/Library/Application Support/Tessaly/runtime/", "/Users/a/Library/Application Support/Tessaly"},
      {"/Users/a/Tessaly//runtime", "/Users/a/Tessaly"},
      {"/srv/x/runtime", "/srv/x/runtime"},
      {"/srv/tessaly/runtime", "/srv/tessaly/runtime"},
      {"/Tessaly", "/Tessaly"},
      {"/", "/"},
      {"Tessaly/runtime", "Tessaly"},
  };
  for (const auto& [runtime, expected] : cases) EXPECT_EQ(tessaly_data_root(runtime), fs::path(expected)) << runtime;
}

TEST(SharedPaths, BundleIsTheNearestAncestorWithTheExactExtensionApp) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Applications/Example.app/Contents/MacOS/example", "/Applications/Example.app"},
      {"/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner",
       "/Applications/Outer.app/Contents/Helpers/Inner.app"},
      {"/opt/tool.app", "/opt/tool.app"},
      {"/Applications/Example.app/", "/Applications/Example.app"},
      {"/usr/bin/tessaly", nullptr},
      {"/Applications/Example.APP/Contents/MacOS/example", nullptr},
      {"/Applications/.app/Contents/MacOS/example", nullptr},
      {"/Applications/Example.apps/x", nullptr},
  };
  for (const auto& [exe, expected] : cases) {
    auto bundle = bundle_path_of(exe);
    if (expected) {
      ASSERT_TRUE(bundle.has_value()) << exe;
      EXPECT_EQ(*bundle, fs::path(expected)) << exe;
    } else {
      EXPECT_FALSE(bundle.has_value()) << exe << " gave " << bundle->string();
    }
  }
  // The test binary itself sits in no bundle.
  EXPECT_FALSE(tessaly_bundle_path().has_value());
  ASSERT_TRUE(current_executable_path().has_value());
  EXPECT_TRUE(current_executable_path()->is_absolute());
}

TEST(PathComponents, SpellingDoesNotChangeTheComponents) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"/a/b", V{"/", "a", "b"}},
      {"//a//b/", V{"/", "a", "b"}},
      {"a/./b/.", V{"a", "b"}},
      {"./a", V{".", "a"}},
      {"a/../b", V{"a", "..", "b"}},
      {"/", V{"/"}},
      {"", V{}},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_components(path), expected) << path;
  EXPECT_TRUE(same_path_components("/a//b/", "/a/b"));
  EXPECT_FALSE(same_path_components("/a/b", "a/b"));
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a", "/a/b"));
}

TEST(PathComponents, ParentFileNameAndExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> parent, name, extension;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"/a/b.txt", "/a", "b.txt", "txt"},
      {"/a/b/", "/a", "b", none},
      {"/a", "/", "a", none},
      {"a", "", "a", none},
      {"/", none, none, none},
      {"", none, none, none},
      {"a/..", "a", none, none},
      {"/x/.app", "/x", ".app", none},
      {"/x/.a.app", "/x", ".a.app", "app"},
      {"/x/a.", "/x", "a.", ""},
      {"/x/a.tar.gz", "/x", "a.tar.gz", "gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto parent = path_parent(c.path);
    EXPECT_EQ(parent ? std::optional<std::string>(parent->string()) : std::nullopt, c.parent);
    EXPECT_EQ(path_file_name(c.path), c.name);
    EXPECT_EQ(path_extension(c.path), c.extension);
  }
  EXPECT_TRUE(file_name_is("/srv/Tessaly/", "Tessaly"));
  EXPECT_FALSE(file_name_is("/srv/tessaly", "Tessaly"));
  EXPECT_FALSE(extension_is("/x/a.\xff", "\xff"));
  EXPECT_FALSE(file_name_is("/x/\xff", "\xff"));  // not UTF-8: never equal
}

// Manifest paths are matched to the managed files this way.
TEST(PathComponents, SamePathComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/r/config.json", "/r/config.json", true},       {"/r//config.json", "/r/config.json", true},
      {"/r/./config.json", "/r/config.json", true},     {"/r/config.json/", "/r/config.json", true},
      {"/r/x/../config.json", "/r/config.json", false}, {"r/config.json", "/r/config.json", false},
      {"/R/config.json", "/r/config.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tessaly::core
