// Undoing a transaction's change of config.toml as an edit of what the file holds now: the
// program's entries go back to what they were at begin, and whatever another program (the Codex
// CLI) wrote in between stays.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/codex_config_undo.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/codex_user_lines.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using transaction::testing::read_bytes;
using transaction::testing::TempDir;
using transaction::testing::write_bytes;

const std::string kCatalog = "/home/u/.tessaly/runtime/models.json";
const std::string kMcp = "[mcp_servers.docs]\ncommand = \"docs-mcp\"\nenv = { DOCS_TOKEN = \"t-123\" }\n";

InstallState service(const std::string& base_url, const std::string& model) {
  InstallState s;
  s.version = "0.9.16";
  s.provider_id = "tessaly_router";
  s.provider_display_name = "Tessaly Router";
  s.model = model;
  s.gateway_base_url = base_url;
  s.token_mode = "static";
  s.wire_api = "responses";
  s.model_catalog_path = kCatalog;
  return s;
}

ManagedCodexEntries catalog_only(const std::string& catalog) {
  ManagedCodexEntries entries;
  entries.catalog_path = catalog;
  return entries;
}

const InstallState kServiceA = service("http://127.0.0.1:14001/v1", "model-a");
const InstallState kServiceB = service("http://127.0.0.1:14002/v1", "model-b");

class CodexConfigUndo : public ::testing::Test {
 protected:
  fs::path config() const { return dir_ / ".codex/config.toml"; }
  std::optional<std::string> text() const { return read_bytes(config()); }
  void set_text(const std::optional<std::string>& bytes) const {
    fs::remove_all(config().parent_path());
    if (bytes) write_bytes(config(), *bytes);
  }
  // What a setup for `state` leaves in the file.
  std::string setup(const InstallState& state) const {
    auto written = write_codex_config(config(), state,
                                      TokenHelperCommand{"/opt/tessaly/tessaly", {"--tessaly-token-helper", "/s"}});
    EXPECT_TRUE(written.ok()) << written.error();
    return text().value_or("");
  }
  core::Result<std::optional<std::string>> undo(const std::optional<std::string>& begin,
                                                const std::optional<std::string>& now) const {
    return undo_codex_config_text(begin, now, catalog_only(kCatalog));
  }

  TempDir dir_;
};

std::optional<toml::table> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// With nobody else writing, the undo of one or two setups is the file's bytes at begin.
TEST_F(CodexConfigUndo, WithoutAnotherWriterTheBeginBytesComeBack) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"no file", std::nullopt},
      {"an empty file", ""},
      {"the user's keys and a provider",
       "model = \"o3\"\nmodel_provider = \"azure\"\nmodel_reasoning_effort = \"high\"\n\n"
       "[model_providers.azure]\nname = \"Azure\"\nbase_url = \"https://a.example\"\n"},
      {"keys in other forms", "\"model\"=\"o3\"   # pinned\n  model_provider='azure'\n"},
      {"a comment above a table", "# mine\napproval_policy = \"never\"\n\n# docs\n" + kMcp},
      {"CR LF, a byte-order mark, no last line end", bom + "\r\nkeep = 1\r\nmodel = \"o3\""},
      {"white space around the text", "\n\n  # indented\nmodel_provider = \"azure\"\n\n\n"},
  };
  for (const auto& [name, original] : cases) {
    SCOPED_TRACE(name);
    set_text(original);
    const std::string first = setup(kServiceA);
    auto undone = undo(original, first);
    ASSERT_TRUE(undone.ok()) << undone.error();
    EXPECT_EQ(*undone, original);

    // A second setup for another service, undone, is the first one's file again.
    const std::string second = setup(kServiceB);
    undone = undo(first, second);
    ASSERT_TRUE(undone.ok()) << undone.error();
    EXPECT_EQ(*undone, first);
  }
}

// What another program writes before or after the setup's write stays; the program's entries are
// those of begin, in one state: never B's address with A's catalog and helper, never a provider
// that begin did not have.
TEST_F(CodexConfigUndo, WhatAnotherProgramWroteStaysAndTheProgramsEntriesAreThoseOfBegin) {
  struct Case {
    const char* name;
    std::optional<std::string> user;                      // the file before any setup
    bool committed_a;                                     // service A was set up and committed before the transaction
    std::function<std::string(const std::string&)> peer;  // the other program's edit of the text
    bool peer_first;                                      // it wrote between begin and the setup's write
  };
  const auto add_mcp = [](const std::string& t) { return t + "\n" + kMcp; };
  const auto switch_provider = [](std::string t) {
    const std::string ours = "model_provider = \"tessaly_router\"";
    t.replace(t.find(ours), ours.size(), "model_provider = \"openai\"");
    return t;
  };
  const std::vector<Case> cases = {
      {"a table added after the write", "model = \"o3\"\n", false, add_mcp, false},
      {"a table added before the write", "model = \"o3\"\n", false, add_mcp, true},
      {"a table added to a file the setup created", std::nullopt, false, add_mcp, false},
      {"a table added over a committed setup", "model = \"o3\"\n", true, add_mcp, false},
      {"a table added over a committed setup, before the write", std::nullopt, true, add_mcp, true},
      {"the user's own provider chosen after the write", "model = \"o3\"\n", false, switch_provider, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_text(c.user);
    const std::optional<std::string> begin = c.committed_a ? std::optional(setup(kServiceA)) : c.user;
    if (c.peer_first) set_text(c.peer(begin.value_or("")));
    std::string now = setup(kServiceB);
    if (!c.peer_first) now = c.peer(now);

    auto undone = undo(begin, now);
    ASSERT_TRUE(undone.ok()) << undone.error();
    auto tree = parsed(*undone);
    ASSERT_TRUE(tree) << undone->value_or("<none>");
    const bool switched = now.find("model_provider = \"openai\"") != std::string::npos;
    if (!switched) {
      ASSERT_TRUE(tree->at_path("mcp_servers.docs.env.DOCS_TOKEN").is_string()) << **undone;
    }
    if (c.committed_a) {
      EXPECT_EQ(tree->at_path("model_provider").value_or(std::string()), "tessaly_router") << **undone;
      EXPECT_EQ(tree->at_path("model").value_or(std::string()), "model-a");
      EXPECT_EQ(tree->at_path("model_catalog_json").value_or(std::string()), kCatalog);
      EXPECT_EQ(tree->at_path("model_providers.tessaly_router.base_url").value_or(std::string()),
                kServiceA.gateway_base_url);
      EXPECT_TRUE(tree->at_path("model_providers.tessaly_router.auth.command").is_string());
      continue;
    }
    EXPECT_FALSE(tree->at_path("model_providers.tessaly_router")) << **undone;
    EXPECT_FALSE(tree->at_path("model_catalog_json")) << **undone;
    EXPECT_EQ(!tree->at_path("model_reasoning_effort"), !switched) << **undone;
    if (switched) {
      // The user's choice made after the setup is theirs, and so are `model` and the effort with it.
      EXPECT_EQ(tree->at_path("model_provider").value_or(std::string()), "openai");
    } else {
      EXPECT_FALSE(tree->at_path("model_provider")) << **undone;
      EXPECT_EQ(tree->at_path("model").value_or(std::string()), c.user ? "o3" : "") << **undone;
    }
  }
}

// A disconnect gave the user's kept lines back, then another program wrote: the undo puts the
// committed setup back whole, the other program's table with it.
TEST_F(CodexConfigUndo, TheLinesADisconnectGaveBackAreTheProgramsAgain) {
  set_text(
      std::string("model = \"o3\"  # mine\nmodel_provider = \"azure\"\n\n[model_providers.azure]\nname = \"A\"\n"));
  auto kept = user_lines_before_setup(config());
  ASSERT_TRUE(kept.ok() && kept->has_value());
  const std::string begin = setup(kServiceA);
  ManagedCodexEntries entries = catalog_only(kCatalog);
  entries.kept = **kept;
  ASSERT_TRUE(clean_codex_config(config(), entries).ok());
  const std::string now = text().value_or("") + "\n" + kMcp;
  ASSERT_NE(now.find("model_provider = \"azure\""), std::string::npos) << now;

  auto undone = undo_codex_config_text(begin, now, entries);
  ASSERT_TRUE(undone.ok()) << undone.error();
  auto tree = parsed(*undone);
  ASSERT_TRUE(tree) << undone->value_or("<none>");
  EXPECT_EQ(tree->at_path("model_provider").value_or(std::string()), "tessaly_router") << **undone;
  EXPECT_EQ(tree->at_path("model").value_or(std::string()), "model-a") << **undone;
  EXPECT_EQ(tree->at_path("model_providers.tessaly_router.base_url").value_or(std::string()),
            kServiceA.gateway_base_url);
  EXPECT_EQ(tree->at_path("model_providers.azure.name").value_or(std::string()), "A");
  EXPECT_TRUE(tree->at_path("mcp_servers.docs.env.DOCS_TOKEN").is_string()) << **undone;
}

// The managed provider in the other forms Codex loads (dotted keys under `[model_providers]` or at
// the top level, one inline table), a setup of another service over it and a CLI write: the undo
// gives begin's provider back in its form; where that cannot be, no `model_provider` names it.
TEST_F(CodexConfigUndo, TheProviderInAnotherFormComesBackInThatForm) {
  const std::string a = kServiceA.gateway_base_url;
  const std::string head = "model = \"model-a\"\nmodel_provider = \"tessaly_router\"\nmodel_catalog_json = \"" +
                           kCatalog + "\"\napproval_policy = \"never\"\n\n";
  struct Case {
    const char* name;
    std::string begin;
    std::string form;  // a line of the provider as begin had it
    std::string cli;   // what another program added after the setup
    bool restorable;
  };
  const Case cases[] = {
      {"dotted keys under [model_providers]",
       head +
           "[model_providers]\nazure.name = \"Azure\"\ntessaly_router.name = \"Tessaly Router\"\n"
           "tessaly_router.base_url = \"" +
           a +
           "\"\ntessaly_router.wire_api = \"responses\"\n"
           "tessaly_router.auth.command = \"/opt/tessaly/tessaly\"\n\n" +
           kMcp,
       "tessaly_router.base_url = \"" + a + "\"", "\n[features]\nunified_exec = true\n", true},
      {"one inline table",
       head + "[model_providers]\ntessaly_router = { name = \"Tessaly Router\", base_url = \"" + a +
           "\", wire_api = \"responses\" }\n",
       "tessaly_router = { name = \"Tessaly Router\", base_url = \"" + a + "\"", "\n" + kMcp, true},
      {"dotted keys at the top level",
       head + "model_providers.tessaly_router.base_url = \"" + a +
           "\"\nmodel_providers.tessaly_router.wire_api = "
           "\"responses\"\n\n" +
           kMcp,
       "model_providers.tessaly_router.base_url = \"" + a + "\"", "\n[features]\nunified_exec = true\n", true},
      {"dotted keys at the top level beside a [model_providers] table written since",
       head + "model_providers.tessaly_router.base_url = \"" + a + "\"\n", "",
       "\n[model_providers]\nazure = { name = \"Azure\" }\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parsed(c.begin)) << c.begin;
    set_text(c.begin);
    const std::string now = setup(kServiceB) + c.cli;
    ASSERT_TRUE(parsed(now)) << now;
    auto undone = undo(c.begin, now);
    ASSERT_TRUE(undone.ok()) << undone.error();
    ASSERT_TRUE(undone->has_value());
    auto tree = parsed(*undone);
    ASSERT_TRUE(tree) << **undone;
    EXPECT_NE(undone->value().find(c.cli.substr(1, c.cli.find('\n', 1))), std::string::npos) << **undone;
    if (c.restorable) {
      EXPECT_NE(undone->value().find(c.form), std::string::npos) << **undone;
      EXPECT_EQ(tree->at_path("model_providers.tessaly_router.base_url").value_or(std::string()), a) << **undone;
      EXPECT_EQ(tree->at_path("model_provider").value_or(std::string()), "tessaly_router");
      EXPECT_EQ(tree->at_path("model").value_or(std::string()), "model-a");
    } else {
      EXPECT_NE(tree->at_path("model_provider").value_or(std::string()), "tessaly_router") << **undone;
    }
    EXPECT_EQ(undone->value().find(kServiceB.gateway_base_url), std::string::npos) << **undone;
  }
}

TEST_F(CodexConfigUndo, AFileRemovedSinceComesBackAndOneLeftWithNothingGoes) {
  auto undone = undo(std::string("model = \"o3\"\n"), std::nullopt);
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(*undone, "model = \"o3\"\n");

  set_text(std::nullopt);
  undone = undo(std::nullopt, setup(kServiceA));
  ASSERT_TRUE(undone.ok()) << undone.error();
  EXPECT_EQ(*undone, std::nullopt);
}

// The catalog is the program's by the file it names, however its path is spelt.
TEST_F(CodexConfigUndo, TheCatalogIsRecognisedByTheFileItNames) {
  const fs::path runtime = dir_ / "runtime";
  write_bytes(runtime / "models.json", "{\"models\":[]}\n");
  fs::create_directory_symlink(runtime, dir_ / "linked");
  const ManagedCodexEntries entries = catalog_only((runtime / "models.json").string());
  for (const std::string& spelling : {(runtime / "./models.json").string(), (dir_ / "linked/models.json").string(),
                                      dir_.path().string() + "//runtime/models.json"}) {
    SCOPED_TRACE(spelling);
    write_bytes(config(), "model_catalog_json = \"" + spelling + "\"\n");
    EXPECT_EQ(managed_config_present(config(), entries).value_or(false), true);
  }
  write_bytes(config(), "model_catalog_json = \"" + (dir_ / "other.json").string() + "\"\n");
  EXPECT_EQ(managed_config_present(config(), entries).value_or(true), false);
}

}  // namespace
}  // namespace tessaly::setup
