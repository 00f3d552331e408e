/*
 * Tests how the program's own entries are found in a Codex config and taken out again while the
 * user's text stays. managed_config_present and clean_codex_config are run on the same files and
 * have to agree: what the first reports, the second removes, and after a clean nothing is
 * reported. The table tests write a file, call the functions with the entries a setup would own,
 * and compare the bytes left behind. Where the user's earlier lines are passed along, the clean
 * puts them back in place of the program's. The last test makes file operations fail and expects
 * the file to be unchanged.
 */
#include "setup/codex_config_clean.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "files/file_ops.hpp"
#include "setup/codex_config_fixture.hpp"
#include "setup/codex_user_lines.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using testing::golden_entries;
using testing::golden_state;
using testing::kGoldenDir;
using testing::parse_toml;
using transaction::testing::read_bytes;
using transaction::testing::TempDir;
using transaction::testing::write_bytes;

// The presence check and the clean of the program's entries.
class CodexConfigClean : public testing::CodexConfigFile {};

// Present means what a clean removes, read by the lexer in any spacing or quoting: the same words
// in a comment, with another value or in a table of the user's (a profile naming the provider) are
// the user's text.
TEST_F(CodexConfigClean, PresenceCountsExactlyWhatTheCleanRemoves) {
  // The catalog path passed below is /x/models.json, so model_catalog_json counts only with
  // exactly that value: one trailing space makes it the user's. A marker line may have blanks
  // around it, but does not count inside a longer comment or a multi-line string. The id
  // tessaly_router counts by name alone, whether it stands in a header, a dotted key or an inline
  // table, as long as it is directly under the top-level model_providers.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"# >>> Tessaly Managed Config\n", true},
      {"  # >>> OrvaneCodex Gateway PoC  \r\n", true},
      {"# <<< Tessaly Managed Config\n", true},
      {"# model_catalog_json was set by hand once\n", false},
      {"x = 1 # tessaly_router\n", false},
      {"# see # >>> Tessaly Managed Config\n", false},
      {"s = \"\"\"\n# >>> Tessaly Managed Config\n\"\"\"\n", false},
      {"note = \"#\" # tessaly_router\n", false},
      {"note = \"tessaly_router\"\n", false},
      {"[model_providers.tessaly_router]\n", true},
      {"[model_providers.tessaly_router.auth]\ncommand = \"/x\"\n", true},
      // An older id is the program's only on evidence: its marker lines or its token helper.
      {"[model_providers.local_ollama]\nname = \"Ollama\"\n", false},
      {"model_provider = \"local_ollama\"\n[model_providers.local_ollama]\nbase_url = \"http://127.0.0.1:11434/v1\"\n",
       false},
      {"# >>> Tessaly Managed Config\n[model_providers.local_ollama]\nname = \"Ollama\"\n", true},
      {"[model_providers.local_lmstudio.auth]\nargs = [\"--tessaly-token-helper\", \"/x/config.json\"]\n", true},
      {"[model_providers]\norvane = { auth = { args = ['--orvane-codex-token-helper', '/x'] } }\n", true},
      {"[model_providers.orvane]\nenv_key = \"--tessaly-token-helper\"\n", true},
      {"model_catalog_json = \"/x/models.json\"\n", true},
      {"model_catalog_json\t=\t'/x/models.json'\n", true},
      {"model_catalog_json = \"my-catalog.json\"\n", false},
      {"model_catalog_json = \"/x/models.json \"\n", false},
      {"model_provider = \"tessaly_router\" # set up\n", true},
      {"model_provider         = \"tessaly_router\"\n", true},
      {"model_provider=\"tessaly_router\"\n", true},
      {"\"model_provider\" = 'tessaly_router'\n", true},
      {"model_provider = \"openai\" # tessaly_router was here\n", false},
      {"model_provider = \"tessaly_router_backup\"\n[model_providers.tessaly_router_backup]\nname = \"x\"\n", false},
      {"model_provider = \"Tessaly_Router\"\n", false},
      {"model = \"o3\"\n", false},
      {"[ model_providers . \"tessaly_router\" ]\n", true},
      {"[model_providers.tessaly_router.http_headers]\nX-Team = \"a\"\n", true},
      {"[[model_providers.tessaly_router.extra]]\n", true},
      {"[model_providers]\ntessaly_router.name = \"x\"\n", true},
      {"[model_providers]\ntessaly_router = { name = \"x\" }\n", true},
      {"model_providers.tessaly_router.name = \"x\"\n", true},
      {"[model_providers]\ntessaly_router_backup.name = \"x\"\n", false},
      {"[model_providers.azure]\ntessaly_router.name = \"x\"\n", false},
      {"[profiles.mine]\nmodel_provider = \"tessaly_router\"\n", false},
      {"[profiles.fast]\nmodel_catalog_json = \"/home/me/fast-catalog.json\"\n", false},
      {"profiles.fast.model_catalog_json = \"/home/me/fast-catalog.json\"\n", false},
      {"[profiles.mine]\nmodel_provider = \"tessaly_router\"\n[model_providers.tessaly_router]\n", true},
  };
  for (const auto& [text, present] : cases) {
    put(text);
    // The lambda is called on the spot and sets the catalog path alone; the other fields keep
    // their defaults, and these are enough for the provider id and the marker lines to be
    // recognised.
    auto result = managed_config_present(config(), [] {
      ManagedCodexEntries entries;
      entries.catalog_path = "/x/models.json";
      return entries;
    }());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, present) << text;
  }
  // The byte 0xFF cannot occur in UTF-8. Such a file gives an error and not false, so a caller can
  // tell "cannot read" from "nothing there".
  put("a = \"\xff\"\n");
  auto bad = managed_config_present(config());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("读取 Codex 配置失败: ")) << bad.error();
  fs::remove(config());
  // A missing file is a plain false. The fallback is true, so an error would fail this line as
  // well.
  EXPECT_EQ(managed_config_present(config()).value_or(true), false);
}

TEST_F(CodexConfigClean, CleanOfOnlyManagedEntriesDeletesTheFileAndTheEmptyDirectory) {
  // What a write from nothing leaves, less the reasoning effort, which a clean keeps.
  std::string managed = *read_bytes(kGoldenDir / "absent.write.toml");
  const std::string effort = "model_reasoning_effort = \"medium\"\n";
  // If the golden file no longer has this line, find gives npos and erase throws, so the test
  // cannot go on with a text it did not mean.
  managed.erase(managed.find(effort), effort.size());
  put(managed);
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  EXPECT_TRUE(*cleaned);
  // The config was the only file in its directory, so the directory goes with it.
  EXPECT_FALSE(fs::exists(config().parent_path()));

  put(managed);
  // The second round puts a file of another kind beside the config: now the directory is not empty
  // and has to stay, with that file in it.
  write_bytes(config().parent_path() / "auth.json", "{}");
  ASSERT_TRUE(clean_codex_config(config(), golden_entries()).ok());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(fs::exists(config().parent_path() / "auth.json"));
}

TEST_F(CodexConfigClean, CleanRewritesOldMacLineEndsAndIgnoresAMissingFile) {
  // Neither line is the program's, yet the clean reports a change, because the lone carriage
  // returns become line feeds and the file is rewritten.
  put("a = 1\rb = 2\r");
  auto cleaned = clean_codex_config(config());
  ASSERT_TRUE(cleaned.ok());
  EXPECT_TRUE(*cleaned);
  EXPECT_EQ(contents(), "a = 1\nb = 2\n");

  // No file is a success with nothing changed: ok() holds and the value is false.
  fs::remove(config());
  auto missing = clean_codex_config(config());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// ---------------------------------------------------------------------------------------------
// What the clean takes is what holds the program's values, read by the lexer: files the user kept
// without ever setting up, files a formatter (taplo 0.9: `fmt --option align_entries=true`, and with
// `indent_tables` and `indent_entries`) and the real Codex CLI (`codex mcp add late --env
// LATE_TOKEN=late-token-1 -- late-mcp`, `codex features enable unified_exec`) wrote after a setup of
// user_provider.in.toml, and edits by hand after a setup.

const fs::path kOthersDir = fs::path(TESSALY_SOURCE_DIR) / "tests/setup/data/written_by_others";

// Uses EXPECT because ASSERT needs a function that returns void. A missing file is recorded as a
// failure and the caller goes on with an empty text.
std::string golden_file(const fs::path& path) {
  auto bytes = read_bytes(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or("");
}

TEST_F(CodexConfigClean, TheCleanTakesOnlyWhatHoldsTheProgramsValues) {
  const std::string user_provider = golden_file(kGoldenDir / "user_provider.in.toml");
  const std::string managed = golden_file(kGoldenDir / "user_provider.write.toml");
  // The lines to give back are read from the file as it stood before the setup, while most cases
  // below start from a file as it stands after one.
  put(user_provider);
  // The first value_or turns an error into "no lines" and the second turns that into an empty
  // list, so both end up failing the size check below.
  const CodexUserLines users_lines =
      user_lines_before_setup(config()).value_or(std::nullopt).value_or(CodexUserLines{});
  // The two are the model and the provider, which the formatted cases expect back as llama3 and
  // other.
  ASSERT_EQ(users_lines.size(), 2u);
  // The user's part of the formatted files, with the user's own top-level lines given back.
  const std::string aligned_tables =
      "[model_providers.other]\n# my own gateway\nname     = \"Other\"\nbase_url = \"http://localhost:8080/v1\"\n"
      "env_key  = \"OTHER_KEY\"\n\n[mcp_servers.docs]\ncommand = \"docs-server\"\n";
  // Has the same top-level keys that a setup writes but none of its values, so a clean that went
  // by key alone would damage it.
  const std::string own =
      "model = \"gpt-5\"\nmodel_provider = \"azure\"\nmodel_catalog_json = \"my-catalog.json\"\n\n"
      "[model_providers.azure]\nname = \"Azure\"\nbase_url = \"https://example.openai.azure.com/openai\"\n";
  const std::string catalog = *golden_state().model_catalog_path;
  const std::string router =
      "[model_providers.tessaly_router]\nname = \"Tessaly Router\"\nbase_url = \"https://api.example.com/v1\"\n"
      "wire_api = \"responses\"\n";
  // Lines kept from a setup that no longer stands. They may return only where the clean takes a
  // line of the program's: in the switch to another provider below, the model stays gpt-6 and
  // gpt-5 does not come back.
  const CodexUserLines stale{{"model", "model = \"gpt-5\""}, {"model_provider", "model_provider = \"azure\""}};

  // kept goes into the entries as the user's earlier lines, and present_before is what the
  // presence check has to say ahead of the clean.
  struct Case {
    const char* name;
    std::string file;
    std::optional<CodexUserLines> kept;
    std::optional<std::string> expected;  // none: the file is deleted
    bool present_before;
  };
  // In the case with tabs and quoted keys, the model line holds the program's value and a kept
  // line exists, so model = "o3" takes its place; the provider and catalog lines have no kept line
  // and vanish, and keep = 1 stays. With the user's catalog beside the managed provider, only the
  // provider line and its table go. A comment right after the managed section goes with it, but
  // one that follows a blank line and stands above a new table belongs to that table.
  const Case cases[] = {
      // Never set up, or set up and given back long ago: nothing is the program's.
      {"the user's own model, provider, catalog and table", own, std::nullopt, own, false},
      {"the same with kept lines of an earlier setup", own, stale, own, false},
      {"a switch to another provider after a disconnect",
       "model = \"gpt-6\"\nmodel_provider = \"other\"\nmodel_catalog_json = \"/home/me/mine.json\"\n", stale,
       "model = \"gpt-6\"\nmodel_provider = \"other\"\nmodel_catalog_json = \"/home/me/mine.json\"\n", false},
      {"a provider id that contains the managed id",
       "model = \"gpt-5\"\nmodel_provider = \"tessaly_router_backup\"\n\n[model_providers.tessaly_router_backup]\n"
       "name = \"Backup\"\nbase_url = \"https://backup.example/v1\"\n",
       std::nullopt,
       "model = \"gpt-5\"\nmodel_provider = \"tessaly_router_backup\"\n\n[model_providers.tessaly_router_backup]\n"
       "name = \"Backup\"\nbase_url = \"https://backup.example/v1\"\n",
       false},
      {"the user's catalog beside the managed provider",
       "model_provider = \"tessaly_router\"\nmodel_catalog_json = \"/home/me/mine.json\"\n\n" + router, std::nullopt,
       "model_catalog_json = \"/home/me/mine.json\"\n", true},

      // Formatted by taplo after the setup.
      {"aligned by taplo, with the kept lines", golden_file(kOthersDir / "taplo_aligned.toml"), users_lines,
       "model = \"llama3\"\nmodel_provider = \"other\"\n\n" + aligned_tables, true},
      {"aligned by taplo, no kept lines", golden_file(kOthersDir / "taplo_aligned.toml"), std::nullopt, aligned_tables,
       true},
      {"indented by taplo, with the kept lines", golden_file(kOthersDir / "taplo_indented.toml"), users_lines,
       "model = \"llama3\"\nmodel_provider = \"other\"\n\n[model_providers.other]\n  # my own gateway\n"
       "  name     = \"Other\"\n  base_url = \"http://localhost:8080/v1\"\n  env_key  = \"OTHER_KEY\"\n\n"
       "[mcp_servers.docs]\n  command = \"docs-server\"\n",
       true},

      // Edited by hand after the setup.
      {"no spaces around the equals signs",
       "model=\"gpt-5-codex\"\nmodel_provider=\"tessaly_router\"\nmodel_reasoning_effort=\"medium\"\n"
       "model_catalog_json=\"" +
           catalog +
           "\"\napproval_policy=\"never\"\n\n[model_providers.tessaly_router]\n"
           "name=\"Tessaly Router\"\n",
       CodexUserLines{}, "approval_policy=\"never\"\n", true},
      {"tabs and quoted keys",
       "\"model\"\t=\t\"gpt-5-codex\"\n'model_provider' = \"tessaly_router\"  # set up\n\t\"model_catalog_json\" = '" +
           catalog + "'\nkeep = 1\n",
       CodexUserLines{{"model", "model = \"o3\""}}, "model = \"o3\"\nkeep = 1\n", true},
      {"a sub-table of the managed provider",
       managed + "\n[model_providers.tessaly_router.http_headers]\nX-Team = \"platform\"\n\n[mcp_servers.late]\n"
                 "command = \"late-mcp\"\n",
       users_lines, user_provider + "\n[mcp_servers.late]\ncommand = \"late-mcp\"\n", true},
      {"the managed provider in dotted keys and inline, and a spaced header",
       "model_provider = \"tessaly_router\"\nmodel_providers.tessaly_router.env_key = \"X\"\n\n[model_providers]\n"
       "tessaly_router.name = \"Tessaly Router\"\ntessaly_router.auth = { command = \"/opt/tessaly\" }\n"
       "azure.name = \"Azure\"\n\n[ model_providers . \"tessaly_router\" . http_headers ]\nX-Team = \"a\"\n",
       std::nullopt, "[model_providers]\nazure.name = \"Azure\"\n", true},
      {"a comment above a table added after the managed section",
       managed + "\n# my new server\n[mcp_servers.late]\ncommand = \"late-mcp\"\n", users_lines,
       user_provider + "\n# my new server\n[mcp_servers.late]\ncommand = \"late-mcp\"\n", true},
      {"a comment at the end of the managed section is its own", managed + "# helper settings\n", users_lines,
       user_provider, true},

      // Written by the real Codex CLI after the setup.
      {"tables added by the Codex CLI", golden_file(kOthersDir / "codex_cli_added.toml"), users_lines,
       user_provider + "\n[mcp_servers.late]\ncommand = \"late-mcp\"\n\n[mcp_servers.late.env]\n"
                       "LATE_TOKEN = \"late-token-1\"\n\n[features]\nunified_exec = true\n",
       true},
      {"only the program's entries", "model_provider = \"tessaly_router\"\nmodel = \"gpt-5-codex\"\n\n" + router,
       std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file);
    const ManagedCodexEntries entries = golden_entries(c.kept);
    // The fallback is the opposite of the expected answer, so an error fails the case whichever
    // answer it wants.
    EXPECT_EQ(managed_config_present(config(), entries).value_or(!c.present_before), c.present_before);
    auto cleaned = clean_codex_config(config(), entries);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    // The result tells whether the file changed. An expected value of none differs from any text,
    // so a deletion counts as a change, while the user's own files must give false.
    EXPECT_EQ(*cleaned, c.expected != c.file);
    // Compares optionals: a deleted file reads as none, which equals an expected value of none.
    EXPECT_EQ(read_bytes(config()), c.expected);
    // A second look finds nothing left, so the lines given back are not taken for the program's.
    EXPECT_EQ(managed_config_present(config(), entries).value_or(true), false);
    if (c.expected) {
      // Guards the table itself: an expected text that is not valid TOML would mean that a clean
      // may leave a broken config.
      EXPECT_TRUE(parse_toml(*c.expected).has_value());
    }
  }
}

// Does without the fixture, since each case makes its own temporary directory and starts from a
// file that no earlier case has touched.
TEST(CodexConfigCleanErrors, LeaveTheFileAsItWas) {
  // The text decides which operation is reached. With keep = 1 something of the user's remains, so
  // the clean rewrites the file and comes to the rename; with the provider line alone nothing
  // remains, so it comes to the remove. The first case needs no fault, as reading already fails.
  const std::tuple<const char*, std::string, std::optional<files::FsOp>, const char*> cases[] = {
      {"not UTF-8", "model = \"\xff\"\n", std::nullopt, "读取 Codex 配置失败: "},
      {"rewrite fails", "model_provider = \"tessaly_router\"\nkeep = 1\n", files::FsOp::rename,
       "重写 Codex 配置失败: "},
      {"deletion fails", "model_provider = \"tessaly_router\"\n", files::FsOp::remove, "删除 Codex 配置失败: "},
  };
  for (const auto& [name, text, op, prefix] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    fs::path config = dir / "config.toml";
    write_bytes(config, text);
    // Installed after write_bytes, so the fault cannot hit the writing of the test's own file, and
    // left empty for the case without an operation.
    std::optional<files::ScopedFaultHook> hook;
    // Fails just the chosen operation with EACCES; the 0 lets the others through, so the clean
    // gets as far as the step under test.
    if (op) hook.emplace([o = *op](files::FsOp x, const fs::path&) { return x == o ? EACCES : 0; });
    auto cleaned = clean_codex_config(config);
    // Taken away before the file is read back, so the comparison sees the real bytes.
    hook.reset();
    ASSERT_FALSE(cleaned.ok());
    EXPECT_TRUE(cleaned.error().starts_with(prefix)) << cleaned.error();
    // The message alone is not enough: after a failed rename or remove the old content has to be
    // there in full.
    EXPECT_EQ(read_bytes(config), text);
  }
}

}  // namespace
}  // namespace tessaly::setup
