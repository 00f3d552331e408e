#include "setup/codex_config_scan.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManaged = "tessaly_router";
const std::string kTable = "\n[model_providers.tessaly_router]\nbase_url = \"http://a/v1\"\n";

std::vector<ScannedValue> managed_urls(const ProviderScan& scan) {
  auto it = scan.providers.find(kManaged);
  return it == scan.providers.end() ? std::vector<ScannedValue>{} : it->second.base_urls;
}

// Where the managed provider sends, in each form a TOML reader puts its base_url there, and what
// only looks like it does. Each case: the text and the base_urls found (none: not a string).
TEST(CodexConfigScan, FindsTheManagedBaseUrlInEveryFormAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ScannedValue> urls;
  };
  const std::string a = "http://a/v1";
  const Case cases[] = {
      {"a table", kTable, {a}},
      {"dotted keys at the root", "model_providers.tessaly_router.base_url = 'http://a/v1'\n", {a}},
      {"dotted keys under [model_providers]", "[model_providers]\ntessaly_router.base_url = \"http://a/v1\"\n", {a}},
      {"an inline table", "model_providers = { tessaly_router = { base_url = \"http://a/v1\" } }\n", {a}},
      {"quoted and escaped table keys, a BOM, CRLF",
       "\xEF\xBB\xBF[ \"model_providers\" . \"tessaly\\u005Frouter\" ] # managed\r\nbase_url = "
       "\"\"\"http://a/v1\"\"\"\r\n",
       {a}},
      {"TOML 1.1 escapes in the managed line",
       "[model_providers.tessaly_router]\nbase_url = \"http://\\x61/v\\u0031\"\n",
       {a}},
      {"TOML 1.1 inline table over lines with a trailing comma",
       "[model_providers]\ntessaly_router = {\n  name = \"T\", # the name\n  base_url = \"http://a/v1\",\n}\n",
       {a}},
      {"a base_url that is no string", "[model_providers.tessaly_router]\nbase_url = 9\n", {std::nullopt}},
      {"a base_url that is a table",
       "[model_providers.tessaly_router.base_url]\nx = 1\n",
       {std::nullopt, std::nullopt}},
      {"twice: a table and dotted keys",
       kTable + "[model_providers]\ntessaly_router.base_url = \"http://b/v1\"\n",
       {a, std::string("http://b/v1")}},
      {"inside a multi-line string", "note = \"\"\"\n[model_providers.tessaly_router]\nbase_url = \"x\"\n\"\"\"\n", {}},
      // A skip that took \""" for the end would read the table inside.
      {"inside a multi-line string with an escaped quote run",
       "note = \"\"\"a \\\"\"\"\n[model_providers.tessaly_router]\nbase_url = \"x\"\n\"\"\"\n",
       {}},
      {"inside a multi-line literal ending in five quotes",
       "note = '''\n[model_providers.tessaly_router]\nbase_url = 'x'\n'''''\n",
       {}},
      {"inside an array over lines with brackets in strings and comments",
       "a = [\n  \"]\", # ] }\n  '[', {x = \"]\"},\n  \"\"\"\n[model_providers.tessaly_router]\nbase_url = "
       "'x'\n\"\"\",\n]\n",
       {}},
      {"under a profile", "[profiles.x.model_providers.tessaly_router]\nbase_url = \"x\"\n", {}},
      {"under an array of tables", "[[model_providers]]\ntessaly_router.base_url = \"x\"\n", {}},
      {"under another table", "[projects.\"/w\"]\nmodel_providers.tessaly_router.base_url = \"x\"\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = scan_codex_providers(c.text, kManaged);
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(managed_urls(*scan), c.urls);
  }
}

// A line that is not TOML, or TOML of another version, outside the managed provider's lines is
// skipped by its extent; inside them it is the scan's error, with its line and column.
TEST(CodexConfigScan, FaultsCountOnlyInTheManagedProvidersLines) {
  const std::string outside[] = {
      "x = \"\\e[1m \\x41\"\n",
      "[tui]\nstyle = { a = 1,\n  b = 2, # 1.1\n}\n",
      "start = 07:32\nwhen = 1979-05-27 07:32\n",
      "x = \"\\q\"\n",
      "[projects.\"/w\\q\"]\ntrust_level = \"trusted\"\n",
      "[mcp_servers.docs\ncommand = 1\n",
      "= 1\n",
      "[model_providers.azure]\nname = \"\\q\"\nbase_url = \"http://b\\q\"\n",
  };
  for (const auto& text : outside) {
    SCOPED_TRACE(text);
    auto scan = scan_codex_providers(text + kTable, kManaged);
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(managed_urls(*scan), std::vector<ScannedValue>{std::string("http://a/v1")});
  }

  struct Case {
    std::string text;
    std::string error;
  };
  const Case inside[] = {
      {"[model_providers.tessaly_router\nbase_url = 1\n", "expected ']' at line 1, column 32"},
      {"[model_providers.tessaly_router]\nbase_url = \"\\q\"\n", "invalid escape at line 2, column 14"},
      {"[model_providers.tessaly_router]\nname = trusted\n", "invalid value at line 2, column 8"},
      {"[model_providers]\ntessaly_router = { base_url = \"x\" \n",
       "expected ',' or '}' in an inline table at line 3, column 1"},
      {"model_providers = { azure = { name = \"\\q\" } }\n", "invalid escape at line 1, column 40"},
      {"[model_providers.tessaly_router]\nbase_url = \"x\" y\n", "expected the end of the line at line 2, column 16"},
      {"model_providers.tessaly_router.base_url = \"\\x4\"\n", "invalid hexadecimal escape at line 1, column 47"},
  };
  for (const Case& c : inside) {
    SCOPED_TRACE(c.text);
    auto scan = scan_codex_providers(c.text, kManaged);
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error(), c.error);
  }
}

// What another provider's auth runs, in the forms it can take, and a base_url of its that does not
// read.
TEST(CodexConfigScan, ReadsEveryProvidersAuthCommand) {
  const std::string text =
      "[model_providers.mine]\nbase_url = \"http://b\\q\"\n"
      "[model_providers.mine.auth]\ncommand = \"/bin/tessaly\"\nargs = [\"--tessaly-token-helper\", \"/s\", 3]\n"
      "[model_providers]\nother = { auth = { args = [\n  \"--x\", # 1.1\n] } }\n"
      "timeout.auth.timeout_ms = 5\n";
  auto scan = scan_codex_providers(text, kManaged);
  ASSERT_TRUE(scan.ok()) << scan.error();
  const auto& mine = scan->providers.at("mine");
  EXPECT_EQ(mine.base_urls, std::vector<ScannedValue>{std::nullopt});
  EXPECT_TRUE(mine.auth_command_set);
  ASSERT_EQ(mine.auth_args.size(), 1u);
  EXPECT_EQ(mine.auth_args[0],
            (std::vector<ScannedValue>{std::string("--tessaly-token-helper"), std::string("/s"), std::nullopt}));
  const auto& other = scan->providers.at("other");
  ASSERT_EQ(other.auth_args.size(), 1u);
  EXPECT_EQ(other.auth_args[0], std::vector<ScannedValue>{std::string("--x")});
  // A time-out is no other command.
  EXPECT_FALSE(scan->providers.count("timeout") && scan->providers.at("timeout").auth_command_set);
}

// Under a table of no provider, lines are passed over a block of bytes at a time. Each case is
// moved across two blocks' ends, a byte at a time, after a line of that table: what can reach past a
// line or begin the managed table (a bracket, a quote run, a backslash, a header's first key) counts
// wherever it falls. Every case ends with the managed table, found once.
TEST(CodexConfigScan, FindsTheSameWhereverABlockOfSkippedLinesEnds) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string hidden = "[model_providers.tessaly_router]\nbase_url = \"http://b/v1\"\n";
  const Case cases[] = {
      {"the table itself", kTable},
      {"a header with spaces", "[ model_providers . tessaly_router ]\nbase_url = \"http://a/v1\"\n"},
      {"a quoted header key with an escape",
       "[\"model\\u005fproviders\".tessaly_router]\nbase_url = \"http://a/v1\"\n"},
      {"under an array of tables", "[[model_providers]]\ntessaly_router.base_url = \"x\"\n[[projects]]\n" + kTable},
      {"a multi-line string", "note = \"\"\"\n" + hidden + "\"\"\"\n" + kTable},
      {"a multi-line string with an escaped quote run", "note = \"\"\"a \\\"\"\"\n" + hidden + "\"\"\"\n" + kTable},
      {"a multi-line literal ending in five quotes", "note = '''\n" + hidden + "'''''\n" + kTable},
      {"empty strings", "a = \"\"\nb = ''\n" + kTable},
      {"a quoted key with escaped quotes", "\"k\\\"\\\"\\\" = \" = \"\"\"\n" + hidden + "\"\"\"\n" + kTable},
      // Not TOML: the lexer takes the next line into the key.
      {"a quoted key whose backslash passes the line feed", "\"k\\\n" + hidden + kTable},
      {"an array over lines",
       "a = [\n  \"]\", # ] }\n  '[', {x = \"]\"},\n  \"\"\"\n" + hidden + "\"\"\",\n]\n" + kTable},
      {"an inline table over lines", "a = { b = 1,\n" + hidden + "}\n" + kTable},
      {"an array over lines that begins with a letter", "a = [true,\n" + hidden + "]\n" + kTable},
      {"a table after a comment with brackets", "# [x] {y}\n" + kTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t shift = 0; shift < 140; ++shift) {
      SCOPED_TRACE(shift);
      auto scan = scan_codex_providers("[projects]\n#" + std::string(shift, '-') + "\n" + c.text, kManaged);
      ASSERT_TRUE(scan.ok()) << scan.error();
      ASSERT_EQ(managed_urls(*scan), std::vector<ScannedValue>{std::string("http://a/v1")});
    }
  }
  // The managed table's header that does not read, and stays the scan's error.
  const std::pair<std::string, std::string> faults[] = {
      {"[model_providers.tessaly_router\n", "expected ']' at line 3, column 32"},
      {"[[model_providers.tessaly_router\n", "expected ']]' at line 3, column 33"},
      {"[[\"model_providers\".tessaly_router\n", "expected ']]' at line 3, column 35"},
  };
  for (const auto& [text, error] : faults) {
    SCOPED_TRACE(text);
    for (std::size_t shift = 0; shift < 140; ++shift) {
      SCOPED_TRACE(shift);
      auto scan = scan_codex_providers("[projects]\n#" + std::string(shift, '-') + "\n" + text, kManaged);
      ASSERT_FALSE(scan.ok());
      ASSERT_EQ(scan.error(), error);
    }
  }

  // A long-lived file: the table after a megabyte and more of trusted folders.
  std::string projects;
  for (int i = 0; projects.size() < (3u << 19); ++i)
    projects +=
        "\n[projects.\"/home/user/src/client-" + std::to_string(i) + "/checkout\"]\ntrust_level = \"trusted\"\n";
  for (const std::string& table :
       {kTable, std::string("[model_providers]\ntessaly_router.base_url = \"http://a/v1\"\n")}) {
    auto scan = scan_codex_providers(projects + table, kManaged);
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(managed_urls(*scan), std::vector<ScannedValue>{std::string("http://a/v1")});
  }
}

// Files that a TOML reader loads, of both versions (toml-test's valid cases), each followed by the
// managed provider's table: the scan neither fails over them nor loses the table after them.
TEST(CodexConfigScan, NoValidTomlFileHidesOrBreaksTheTableAfterIt) {
  const fs::path valid = fs::path(TESSALY_SHARED_DIR) / "testdata" / "toml-test" / "valid";
  if (!fs::is_directory(valid)) GTEST_SKIP() << "no toml-test cases at " << valid;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(valid)) {
    if (entry.path().extension() != ".toml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    // Files that set model_providers themselves are not about this.
    if (text.find("model_providers") != std::string::npos) continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    auto scan = scan_codex_providers(text + "\n" + kTable, kManaged);
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(managed_urls(*scan), std::vector<ScannedValue>{std::string("http://a/v1")});
  }
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace tessaly::setup
