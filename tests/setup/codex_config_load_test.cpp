/*
 * Checks three stages at which a config.toml can be refused: the program's rules applied to bare
 * text, the check that runs before a setup, and a refusal raised against the text a setup has
 * already written. The first stage needs no file. The others put one in a temporary directory and
 * compare the answer of the check, the write and the stored reading, which have to agree on the
 * user's part of the file. The last test carries a line number from the written text back to the
 * user's text.
 */
#include "setup/codex_config_load.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "fakes/saved_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "setup/codex_config_writer.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

// The program's rules over files users write from guides for older Codex versions.
TEST(CodexRules, WhatCodexRefusesWithoutTheCli) {
  struct Case {
    const char* name;
    const char* text;
    const char* found;  // in the sentence; empty: no refusal
  };
  // The provider id is reached in the three forms TOML gives a nested table: a header, a dotted
  // key and an inline table. The last three cases are the counterweight: a reserved id counts only
  // as a provider's own name, not as a value or a profile's name.
  const Case cases[] = {
      {"ollama", "[model_providers.ollama]\nname = \"O\"\nbase_url = \"http://h/v1\"\n", "[model_providers.ollama]"},
      {"lmstudio", "[model_providers.lmstudio]\nbase_url = \"http://h/v1\"\n", "[model_providers.lmstudio]"},
      {"openai as a dotted key", "model_providers.openai.base_url = \"http://h/v1\"\n", "[model_providers.openai]"},
      {"in an inline table", "model_providers = { ollama = { base_url = \"http://h/v1\" } }\n",
       "[model_providers.ollama]"},
      {"chat", "[model_providers.mine]\nbase_url = \"http://h/v1\"\nwire_api = \"chat\"\n",
       "[model_providers.mine] 的 wire_api = \"chat\""},
      {"a quoted id", "[model_providers.\"my llm\"]\nwire_api = \"completions\"\n", "[model_providers.\"my llm\"]"},
      {"not text", "[model_providers.mine]\nwire_api = 1\n", "（不是文本）"},
      {"responses", "[model_providers.mine]\nbase_url = \"http://h/v1\"\nwire_api = \"responses\"\n", ""},
      {"no wire API", "[model_providers.local_ollama]\nbase_url = \"http://h/v1\"\n", ""},
      {"ollama elsewhere", "model_provider = \"ollama\"\n[profiles.ollama]\nmodel = \"m\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = codex_rules_refusal(c.text);
    // An empty `found` makes the first character the terminating null, so these cases expect no
    // refusal and have no detail to look into.
    if (!*c.found) {
      EXPECT_FALSE(refusal) << refusal->detail;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, CodexConfigRefusal::Kind::refused);
    EXPECT_TRUE(refusal->detail.starts_with("Codex 无法加载 config.toml：")) << refusal->detail;
    EXPECT_NE(refusal->detail.find(c.found), std::string::npos) << refusal->detail;
  }

  auto typo = codex_rules_refusal("model = \"m\"\n\n[projects.\"/w\"]\ntrust_level = trusted\n");
  ASSERT_TRUE(typo);
  EXPECT_EQ(typo->kind, CodexConfigRefusal::Kind::unparsable);
  EXPECT_EQ(typo->line, 4);
  EXPECT_NE(typo->detail.find("第 4 行"), std::string::npos) << typo->detail;
}

// The path is only named here and no file is created, so a test starts with config.toml absent
// until it writes one.
struct SetupCheck : ::testing::Test {
  fakes::TempDir dir;
  fs::path config = dir.path() / "config.toml";
};

// The managed lines a setup wrote, which a later setup rewrites.
constexpr const char* kManaged =
    "model = \"m\"\nmodel_provider = \"tessaly_router\"\n\n[model_providers.tessaly_router]\nname = \"T\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\nwire_api = \"responses\"\n";

TEST_F(SetupCheck, TheUsersPartDecidesAndItsLineIsTheFilesLine) {
  EXPECT_TRUE(check_config_before_setup(config).ok()) << "no file";

  // A typo after the program's lines: the line of the file, not of the file less those lines.
  const std::string typo = std::string(kManaged) + "\n[projects.\"/w\"]\ntrust_level = trusted\n";
  fakes::write_file(config, typo);
  auto failed = check_config_before_setup(config);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("现有 Codex 配置不是有效 TOML: ")) << failed.error();
  EXPECT_NE(failed.error().find("第 10 行"), std::string::npos) << failed.error();
  // So does the write itself, should the file change after the check.
  InstallState state;
  state.provider_id = "tessaly_router";
  state.model = "m";
  state.gateway_base_url = "http://127.0.0.1:9/v1";
  state.token_mode = "none";
  // token_mode is "none", so no token helper is passed. The write has to fail before it touches
  // the file, which the byte comparison below confirms.
  auto written = write_codex_config(config, state, std::nullopt);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("at line 10, column"), std::string::npos) << written.error();
  EXPECT_EQ(fakes::read_file(config), typo);

  // What breaks only the program's own lines is the setup's to rewrite.
  fakes::write_file(config,
                    "approval_policy = \"never\"\n\n[model_providers.tessaly_router]\nname = \"T\nwire_api = "
                    "\"chat\"\n");
  EXPECT_TRUE(check_config_before_setup(config).ok());
  // Valid TOML this time, with a refused wire API in a subtable of the managed provider. It
  // belongs to the program's section, so it does not block the setup.
  fakes::write_file(config, std::string(kManaged) + "\n[model_providers.tessaly_router.x]\nwire_api = \"chat\"\n");
  EXPECT_TRUE(check_config_before_setup(config).ok());

  fakes::write_file(config, std::string(kManaged) + "\n[model_providers.ollama]\nbase_url = \"http://h/v1\"\n");
  failed = check_config_before_setup(config);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("[model_providers.ollama]"), std::string::npos) << failed.error();

  // local_ollama is no reserved id, so the refusal comes from the form alone: TOML lets no later
  // header add a provider to an inline table.
  fakes::write_file(config, "model_providers = { local_ollama = { name = \"O\", base_url = \"http://h/v1\" } }\n");
  failed = check_config_before_setup(config);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), kInlineProvidersText);
}

// A refusal of the text a setup wrote names the line of the user's file, which the rollback puts
// back: the setup's own lines (top-level pairs among the user's, its provider at the end) are not
// counted; a line of the setup's own stays as it is.
// A status read takes the check from the file's one reading, kept under its digest: the same verdict.
TEST_F(SetupCheck, TheFilesReadingHoldsTheSameVerdict) {
  fakes::SavedEnvironment saved;
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  // Texts that pass and texts that are refused, with the fault in the user's part or in the
  // managed part. No verdict is spelled out here; the check supplies it for each text.
  const std::string texts[] = {
      "model = \"gpt-5\"\n",
      std::string(kManaged) + "\n[projects.\"/w\"]\ntrust_level = trusted\n",
      "[projects.\"/w\"]\ntrust_level = trusted\n",
      std::string(kManaged) + "\n[model_providers.tessaly_router.x]\nwire_api = \"chat\"\n",
      std::string(kManaged) + "\n[model_providers.ollama]\nbase_url = \"http://h/v1\"\n",
      "model_providers = { local_ollama = { name = \"O\", base_url = \"http://h/v1\" } }\n",
      "model_providers = 3\n",
  };
  EXPECT_FALSE(read_codex_config(config).setup_refusal) << "no file";
  for (const std::string& text : texts) {
    fakes::write_file(config, text);
    const core::Status checked = check_config_before_setup(config);
    // A passed check becomes nullopt and a failed one its message, so a single comparison covers
    // both the presence of a refusal and its wording.
    const std::optional<std::string> expected = checked.ok() ? std::nullopt : std::optional(checked.error());
    EXPECT_EQ(read_codex_config(config).setup_refusal, expected) << text;
  }
}

TEST_F(SetupCheck, ARefusalOfTheWrittenTextNamesTheUsersLine) {
  InstallState state;
  state.provider_id = "tessaly_router";
  state.provider_display_name = "Tessaly Router";
  state.model = "m";
  state.gateway_base_url = "http://127.0.0.1:9/v1";
  state.token_mode = "none";
  state.model_catalog_path = "/home/u/runtime/models.json";
  struct Case {
    const char* name;
    std::string users;
    std::string line;  // the refused line, as both texts hold it
    std::size_t users_line;
  };
  const Case cases[] = {
      {"below the top-level pairs",
       "# kept by hand\napproval_policy = \"on-request\"\n\n[projects.\"/w\"]\ntrust_level = \"bogus\"\n",
       "trust_level = \"bogus\"", 5},
      {"CR LF and a byte-order mark",
       "\xEF\xBB\xBF# kept\r\nmodel = \"old\"\r\n[projects.\"/w\"]\r\ntrust_level = \"bogus\"\r\n"
       "[projects.\"/v\"]\r\ntrust_level = \"bogus\"\r\n",
       "trust_level = \"bogus\"", 4},
      {"among a managed provider's old lines",
       "model_provider = \"tessaly_router\"\n[model_providers.tessaly_router]\nname = \"T\"\nbase_url = "
       "\"http://old/v1\"\n"
       "\n[tui]\nnotifications = 5\n",
       "notifications = 5", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::write_file(config, c.users);
    ASSERT_TRUE(write_codex_config(config, state, std::nullopt).ok());
    const std::string written = fakes::read_file(config);
    std::size_t written_line = 0;
    {
      std::size_t line = 1;
      for (std::size_t at = 0; at < written.size(); ++at) {
        // A match has to start a line, at offset 0 or right after a line feed. Only the length of
        // c.line is compared, so a carriage return after it does no harm.
        if (written.compare(at, c.line.size(), c.line) == 0 && (at == 0 || written[at - 1] == '\n')) {
          written_line = line;
          break;
        }
        if (written[at] == '\n') ++line;
      }
    }
    ASSERT_NE(written_line, 0u) << written;
    // Were both numbers equal, a translation that did nothing would pass the checks below.
    ASSERT_NE(written_line, c.users_line) << "the setup moved nothing:\n" << written;

    // The command line tool's form, path:line:column. Only the line may change; the path and
    // column 15 must come through as they were.
    const CodexConfigRefusal by_cli =
        codex_cli_refusal("/h/.codex/config.toml:" + std::to_string(written_line) + ":15: unknown variant `bogus`");
    const CodexConfigRefusal shown = refusal_in_users_file(by_cli, written, c.users);
    EXPECT_NE(shown.detail.find("/h/.codex/config.toml:" + std::to_string(c.users_line) + ":15: unknown variant"),
              std::string::npos)
        << shown.detail;

    // The parser's form carries the line twice, in the sentence and in the `line` field. Both have
    // to move, or the text shown and the number would disagree.
    CodexConfigRefusal typo{CodexConfigRefusal::Kind::unparsable,
                            "config.toml 第 " + std::to_string(written_line) + " 行第 15 列不是有效的 TOML", 0, 15};
    typo.line = static_cast<int>(written_line);
    const CodexConfigRefusal typo_shown = refusal_in_users_file(typo, written, c.users);
    EXPECT_EQ(typo_shown.line, static_cast<int>(c.users_line));
    EXPECT_NE(typo_shown.detail.find("第 " + std::to_string(c.users_line) + " 行第 15 列"), std::string::npos)
        << typo_shown.detail;

    // The setup's own line: no line of the user's holds it.
    const std::size_t own = written.find("wire_api = \"responses\"");
    ASSERT_NE(own, std::string::npos);
    const std::size_t own_line = 1 + static_cast<std::size_t>(std::count(written.begin(), written.begin() + own, '\n'));
    const CodexConfigRefusal at_own =
        codex_cli_refusal("/h/.codex/config.toml:" + std::to_string(own_line) + ":12: invalid");
    EXPECT_EQ(refusal_in_users_file(at_own, written, c.users).detail, at_own.detail);
  }
}

}  // namespace
}  // namespace tessaly::setup
