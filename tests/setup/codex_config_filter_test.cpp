#include "setup/codex_config_filter.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_fixture.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using testing::golden_entries;
using transaction::testing::write_bytes;

// What tells the program's entries from the user's, as the clean and the writer apply it.
class CodexConfigFilter : public testing::CodexConfigFile {};

// The same ids with evidence that the program wrote them: its marker lines, its token helper, or
// the install state or a record naming the id. Then they are the program's and go.
TEST_F(CodexConfigFilter, AnOlderIdIsTheProgramsOnEvidence) {
  const std::string section = "[model_providers.local_ollama]\nbase_url = \"http://127.0.0.1:11434/v1\"\n";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"between marker lines",
       "# >>> Tessaly Managed Config\nmodel_provider = \"local_ollama\"\n" + section + "# <<< Tessaly Managed Config\n",
       {}},
      {"its token helper",
       "model_provider = \"local_ollama\"\n" + section +
           "[model_providers.local_ollama.auth]\ncommand = \"/old/tessaly\"\n"
           "args = [\"--tessaly-token-helper\", \"/old/config.json\"]\n",
       {}},
      {"the legacy helper inline",
       "model_provider = \"local_ollama\"\n[model_providers]\nlocal_ollama = { auth = { "
       "command = \"/old\", args = ['--orvane-codex-token-helper', '/s'] } }\n",
       {}},
      {"named by the state", "model_provider = \"local_ollama\"\n" + section, {"local_ollama"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file + "keep = 1\n");
    ManagedCodexEntries entries = golden_entries();
    entries.provider_ids = c.named;
    EXPECT_EQ(managed_config_present(config(), entries).value_or(false), true);
    auto cleaned = clean_codex_config(config(), entries);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    EXPECT_EQ(contents().find("local_ollama"), std::string::npos) << contents();
    if (c.named.empty()) {
      put(c.file);
      ASSERT_TRUE(write().ok());
      EXPECT_EQ(contents().find("local_ollama"), std::string::npos) << contents();
    }
  }
}

// `model_catalog_json` in the spellings Codex resolves: from Codex's home when relative, `~` from
// the home directory. Each names the program's catalog, so the clean takes the line out.
TEST_F(CodexConfigFilter, TheCatalogIsKnownInEverySpellingCodexResolves) {
  const fs::path home = config().parent_path().parent_path();
  const fs::path catalog = home / "Library/Application Support/Tessaly/runtime/models.json";
  ManagedCodexEntries entries;
  entries.catalog_path = catalog.string();
  const char* previous_home = std::getenv("HOME");
  const std::string saved_home = previous_home ? previous_home : "";
  ::setenv("HOME", home.c_str(), 1);
  for (bool catalog_exists : {false, true}) {
    if (catalog_exists) write_bytes(catalog, "{\"models\":[]}");
    for (const char* spelling : {"../Library/Application Support/Tessaly/runtime/models.json",
                                 "~/Library/Application Support/Tessaly/runtime/models.json",
                                 "./../Library/Application Support/Tessaly/runtime//models.json"}) {
      SCOPED_TRACE(std::string(spelling) + (catalog_exists ? " (the catalog exists)" : ""));
      put(std::string("keep = 1\nmodel_catalog_json = \"") + spelling + "\"\n");
      EXPECT_EQ(managed_config_present(config(), entries).value_or(false), true);
      auto cleaned = clean_codex_config(config(), entries);
      ASSERT_TRUE(cleaned.ok()) << cleaned.error();
      EXPECT_EQ(contents(), "keep = 1\n");
    }
  }
  // Another file by those spellings is the user's.
  put("model_catalog_json = \"~/mine/models.json\"\n");
  EXPECT_EQ(managed_config_present(config(), entries).value_or(true), false);
  EXPECT_EQ(resolved_catalog_path("~/a.json", "/c"), home / "a.json");
  EXPECT_EQ(resolved_catalog_path("a.json", "/c"), fs::path("/c/a.json"));
  EXPECT_EQ(resolved_catalog_path("/x/~/a.json", "/c"), fs::path("/x/~/a.json"));
  if (previous_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A file saved with a UTF-8 byte-order mark: the mark is no part of the first line's key.
TEST_F(CodexConfigFilter, AByteOrderMarkHidesNoManagedLineAndStays) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::pair<std::string, std::string> filtered[] = {
      {bom + "model_provider = \"tessaly_router\"\nkeep = 1\n", bom + "keep = 1"},
      {bom + "# >>> Tessaly Managed Config\nkeep = 1", bom + "keep = 1"},
      {bom + "[model_providers.tessaly_router]\nname = \"x\"\n", ""},
      {bom + "model_provider = \"tessaly_router\"\n", ""},
      {bom + "keep = 1\n", bom + "keep = 1"},
  };
  for (const auto& [in, out] : filtered) EXPECT_EQ(remove_managed_blocks(in), out) << in;

  put(bom + "model = \"o3\"\n# mine\nkeep = 1\n");
  ASSERT_TRUE(write().ok());
  EXPECT_TRUE(contents().starts_with(bom + "model = \"gpt-5-codex\"\n# mine\nkeep = 1\nmodel_provider = "))
      << contents();
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  EXPECT_EQ(contents(), bom + "# mine\nkeep = 1\n");
  EXPECT_EQ(managed_config_present(config()).value_or(true), false);
}

}  // namespace
}  // namespace tessaly::setup
