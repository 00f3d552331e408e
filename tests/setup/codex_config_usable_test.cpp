/*
 * Checks that a config.toml which matches the install state is still reported when what it names
 * on disk cannot be used. Each table case builds a catalog and a helper, has write_codex_config
 * write the file, confirms the match, and only then runs its arrange step. codex_config_unusable
 * returns an empty optional for a usable file and otherwise a message, which the table compares by
 * its start. The last part puts a file with no helper table and changes only the token mode.
 */
#include "setup/codex_config_usable.hpp"

#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_fixture.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using testing::golden_state;
using transaction::testing::write_bytes;

// What keeps Codex from using a file that matches.
class CodexConfigUsable : public testing::CodexConfigFile {};

// What the written file names must be there for Codex: a catalog that is a regular file of JSON,
// a helper that is an executable program.
TEST_F(CodexConfigUsable, UnusableWhenTheCatalogOrTheHelperIsNotThere) {
  const fs::path catalog = dir_ / "runtime/models.json";
  const fs::path helper = dir_ / "bin/tessaly";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* problem_start;      // null: usable
    const char* command = nullptr;  // null: the helper above
    const char* token_mode = "static";
  };
  const Case cases[] = {
      {"both there", [] {}, nullptr},
      {"catalog missing", [&] { fs::remove(catalog); }, "Codex 使用的模型目录 "},
      {"catalog cut short", [&] { write_bytes(catalog, "{\"models\":[{\"slug\":"); }, "Codex 使用的模型目录 "},
      {"catalog is a folder",
       [&] {
         fs::remove(catalog);
         fs::create_directories(catalog);
       },
       "Codex 使用的模型目录 "},
      {"catalog is a FIFO",
       [&] {
         // mkfifo fails on a path that exists, so the catalog goes first. Opening a FIFO for
         // reading blocks until a writer comes, so a check that opened the catalog before looking
         // at its type would hang here.
         fs::remove(catalog);
         ASSERT_EQ(::mkfifo(catalog.c_str(), 0600), 0);
       },
       "Codex 使用的模型目录 "},
      {"helper missing", [&] { fs::remove(helper); }, "config.toml 中的 Token Helper 程序 "},
      {"helper not executable", [&] { fs::permissions(helper, fs::perms::owner_read | fs::perms::owner_write); },
       "config.toml 中的 Token Helper 程序 "},
      {"helper is a folder",
       [&] {
         fs::remove(helper);
         fs::create_directories(helper);
       },
       "config.toml 中的 Token Helper 程序 "},
      {"helper a bare name on PATH", [] {}, nullptr, "sh"},
      {"helper a bare name nowhere", [] {}, "config.toml 中的 Token Helper 程序 ", "no-such-helper-program"},
      {"no key: no helper needed", [&] { fs::remove(helper); }, nullptr, nullptr, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case can leave a folder, a FIFO or nothing at these paths, so both are rebuilt
    // from scratch.
    fs::remove_all(dir_ / "runtime");
    fs::remove_all(dir_ / "bin");
    write_bytes(catalog, "{\"models\":[]}\n");
    write_bytes(helper, "#!/bin/sh\n");
    fs::permissions(helper, fs::perms::owner_all);
    fs::remove(config());
    InstallState state = golden_state();
    state.model_catalog_path = catalog.string();
    state.token_mode = c.token_mode;
    TokenHelperCommand command{c.command ? c.command : helper.string(), {"--tessaly-token-helper", "/x/config.json"}};
    ASSERT_TRUE(write_codex_config(config(), state, command).ok());
    // The match is asserted before arrange, which leaves config.toml alone, so a problem found
    // afterwards comes from the catalog or the helper on disk.
    ASSERT_TRUE(codex_config_matches(config(), state));
    c.arrange();
    auto problem = codex_config_unusable(config(), state);
    if (c.problem_start == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_TRUE(problem->starts_with(c.problem_start)) << *problem;
    }
  }

  // A key that Codex must send, and no helper table left to fetch it.
  InstallState state = golden_state();
  // The file put below names no catalog, so the state must not expect one, or the match would fail
  // before the helper is looked at.
  state.model_catalog_path.reset();
  put("model = \"gpt-5-codex\"\nmodel_provider = \"tessaly_router\"\n[model_providers.tessaly_router]\n"
      "base_url = \"https://api.example.com/v1\"\nwire_api = \"responses\"\n");
  ASSERT_TRUE(codex_config_matches(config(), state));
  EXPECT_EQ(codex_config_unusable(config(), state).value_or(""),
            "config.toml 缺少 Token Helper 配置，Codex 发出的请求不会带上 Access Key");
  // Same file as above: with no key to send, the absent helper table is no longer a problem.
  state.token_mode = "none";
  EXPECT_FALSE(codex_config_unusable(config(), state).has_value());
}

}  // namespace
}  // namespace tessaly::setup
