#include "setup/first_start_hint.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

// Only a file that surely names no provider gives the hint; whatever cannot be read as such a file
// gives none, so the page's first frame waits for the status as before.
TEST(FirstStartHint, OnlySettingsThatSurelyNameNoProviderGiveIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // lays out config.toml at the path
    bool hint;
  };
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, true},
      {"no Codex home either", [](const fs::path& p) { fs::remove_all(p.parent_path()); }, true},
      {"the user's own settings without a provider",
       [](const fs::path& p) { fakes::write_file(p, "model = \"gpt-5\"\napproval_policy = \"never\"\n"); }, true},
      {"an empty file", [](const fs::path& p) { fakes::write_file(p, ""); }, true},
      {"a setup's provider",
       [](const fs::path& p) { fakes::write_file(p, "model_provider = \"tessaly_router\"\nmodel = \"m\"\n"); }, false},
      {"the user's own provider, quoted",
       [](const fs::path& p) { fakes::write_file(p, "\"model_provider\" = 'azure'\n"); }, false},
      {"only in a comment", [](const fs::path& p) { fakes::write_file(p, "# model_provider = \"x\"\n"); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"larger than what is searched",
       [](const fs::path& p) { fakes::write_file(p, std::string(kFirstStartHintCap + 1, '#')); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir dir;
    const fs::path config = dir.path() / ".codex" / "config.toml";
    fs::create_directories(config.parent_path());
    c.make(config);
    EXPECT_EQ(codex_config_names_no_provider(config), c.hint);
    EXPECT_EQ(first_start_content_path("/index.html", config), c.hint ? "/index.html?settings=none" : "/index.html");
  }
}

}  // namespace
}  // namespace tessaly::setup
