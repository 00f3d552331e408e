/*
 * Runs the setup's config.toml code on files in temporary directories: a write puts the program's
 * entries into a user's Codex configuration, a clean takes them out, and separate checks tell
 * whether such entries are present, match the install state and are usable. A shared install state
 * and helper command tie the golden files, the literals and the expected TOML tree to the same
 * values. The usual path is to place a text, read the user's own lines, write, then clean with
 * those lines and compare bytes. Reading the lines must precede the first write, since afterwards
 * the managed provider is found and nothing is kept.
 */
#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_filter.hpp"
#include "setup/codex_config_usable.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/codex_user_lines.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/text.hpp"
#include "fakes/toml_compare.hpp"
#include "transaction/read_guard.hpp"
#include "transaction/test_support.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using fakes::same_node;
using transaction::testing::read_bytes;
using transaction::testing::TempDir;
using transaction::testing::write_bytes;

const fs::path kGoldenDir = fs::path(TESSALY_SOURCE_DIR) / "tests/setup/data/toml";

// The golden .write.toml files hold these values, and several tests spell them out again as
// literals, "gpt-5-codex" for one. A change here has to be made in those files and literals too,
// or the byte comparisons fail.
InstallState golden_state() {
  InstallState s;
  s.version = "0.9.16";
  s.provider_id = "tessaly_router";
  s.provider_display_name = "Tessaly Router";
  s.model = "gpt-5-codex";
  s.gateway_base_url = "https://api.example.com/v1";
  // "static" makes the fixture's write() pass a helper command. A test that sets "none" gets a
  // write without one.
  s.token_mode = "static";
  s.wire_api = "responses";
  // The space in this path is deliberate input: it has to come through the TOML string and the
  // helper's arguments unbroken.
  s.model_catalog_path = "/home/u/Library/Application Support/Tessaly/runtime/models.json";
  s.installed_at = "1700000000";
  return s;
}

// What the install state of golden_state() tells the clean and the presence check, with `kept`.
ManagedCodexEntries golden_entries(std::optional<CodexUserLines> kept = std::nullopt) {
  // provider_ids stays as it is by default, so an older provider id in the file is judged by the
  // file's own evidence unless a test names it here.
  ManagedCodexEntries entries;
  entries.catalog_path = golden_state().model_catalog_path;
  entries.kept = std::move(kept);
  return entries;
}

// The second argument lies in the same runtime folder as the catalog of golden_state().
// with_managed_entries() copies both arguments into the expected auth table, so their order
// counts.
TokenHelperCommand golden_command() {
  return {"/opt/Tessaly/tessaly",
          {"--tessaly-token-helper", "/home/u/Library/Application Support/Tessaly/runtime/config.json"}};
}

// Turns toml++'s exception into none, so that a test can report the text that failed to parse
// instead of ending on a throw.
std::optional<toml::table> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Takes one key per step, so a key that itself holds a dot needs no quoting. The result is null
// when a step is missing or when the path goes on below a value that is no table; an empty path
// gives the root. The pointer looks into `root` and is good only as long as that table lives.
const toml::node* at_path(const toml::table& root, const std::vector<std::string>& path) {
  const toml::node* node = &root;
  for (const auto& part : path) {
    const auto* table = node->as_table();
    // A value that is no table ends the walk here: {"a", "b"} over `a = 1` finds the integer at
    // "a", then has no table to look in and gives null.
    node = table ? table->get(part) : nullptr;
    if (node == nullptr) return nullptr;
  }
  return node;
}

// `tree` as write_codex_config leaves it for golden_state() and golden_command().
toml::table with_managed_entries(toml::table tree) {
  // The tree comes in by value, so the caller's original stays as it was and can still serve as
  // the expectation after a clean. The function is written apart from the writer under test; a new
  // managed key has to be added in both.
  auto state = golden_state();
  auto command = golden_command();
  tree.insert_or_assign("model", state.model);
  tree.insert_or_assign("model_provider", state.provider_id);
  // get_as gives null both for a missing key and for one that is no string, so
  // `model_reasoning_effort = 3` is treated like no effort at all.
  const auto* effort = tree.get_as<std::string>("model_reasoning_effort");
  static const std::set<std::string> kept = {"none", "minimal", "low", "medium"};
  // "low" stays as the user set it, while "high", a number or nothing becomes "medium".
  if (effort == nullptr || !kept.contains(effort->get())) tree.insert_or_assign("model_reasoning_effort", "medium");
  tree.insert_or_assign("model_catalog_json", *state.model_catalog_path);
  toml::array args;
  for (const auto& a : command.args) args.push_back(a);
  // The two numbers must be integers here as well, because the trees are compared node by node
  // with the parsed file.
  toml::table auth{{"command", command.command}, {"args", args}, {"timeout_ms", 5000}, {"refresh_interval_ms", 300000}};
  toml::table router{{"name", state.provider_display_name},
                     {"base_url", state.gateway_base_url},
                     {"wire_api", "responses"},
                     {"auth", auth}};
  // An existing model_providers table keeps the user's other providers; an empty one is made only
  // when there is none. The next step relies on the key being a table, so an original that uses
  // the name for another kind of value does not fit this function.
  if (!tree.contains("model_providers")) tree.insert("model_providers", toml::table{});
  // Replaces the whole tessaly_router table, so keys that an earlier table of that name held are
  // not expected to survive.
  tree.get_as<toml::table>("model_providers")->insert_or_assign("tessaly_router", router);
  return tree;
}

// Gives each test its own temporary directory, with config.toml in a .codex folder that does not
// exist until put() or a write makes it. The helpers read and write raw bytes, so line ends and
// byte-order marks reach the code under test unchanged.
class CodexConfigFile : public ::testing::Test {
 protected:
  fs::path config() const { return dir_ / ".codex/config.toml"; }
  // The placeholder keeps a missing file apart from an empty one and still gives a plain string to
  // compare. Where a test expects a missing file it compares with the same word or uses
  // read_bytes() directly.
  std::string contents() const { return read_bytes(config()).value_or("<missing>"); }
  void put(const std::string& text) const { write_bytes(config(), text); }
  core::Status write(const InstallState& state = golden_state()) const {
    // The command follows the token mode: none for "none", golden_command() otherwise. A test that
    // needs another pairing calls write_codex_config() itself.
    return write_codex_config(config(), state,
                              state.token_mode == "none" ? std::nullopt : std::optional(golden_command()));
  }

  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Golden pairs: <name>.in.toml (absent for "absent"), <name>.write.toml, <name>.clean.toml.

struct GoldenCase {
  // The name is both the stem of the golden files and the suffix of the test's name, and
  // GoogleTest allows only letters, digits and underscores there.
  const char* name;
  bool no_key = false;
  const char* write_error = nullptr;  // expected prefix when the write must fail
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class CodexConfigGolden : public CodexConfigFile, public ::testing::WithParamInterface<GoldenCase> {};

// Two halves on the same input. The first writes into it and compares with .write.toml, or with
// the untouched input when an error is expected. The second puts the input back and cleans that,
// not the written file, so .clean.toml shows what a clean does to a file as the user had it.
TEST_P(CodexConfigGolden, WriteAndCleanGiveTheGoldenFiles) {
  const auto& c = GetParam();
  // Without an .in.toml the write starts from no file. A misspelled case name does not pass
  // unnoticed: its .write.toml is missing too, and none equals no contents.
  auto input = read_bytes(kGoldenDir / (std::string(c.name) + ".in.toml"));
  if (input) put(*input);

  InstallState state = golden_state();
  if (c.no_key) state.token_mode = "none";
  auto written = write(state);
  if (c.write_error) {
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().starts_with(c.write_error)) << written.error();
    // A failed write must leave the bytes alone, and where there was no file it must not leave one
    // behind.
    EXPECT_EQ(contents(), input.value_or("<missing>"));
  } else {
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(contents(), read_bytes(kGoldenDir / (std::string(c.name) + ".write.toml")));
    EXPECT_TRUE(codex_config_matches(config(), state));
    // Asked without entries, so the provider must be recognised with no catalog path to help.
    // value_or(false) turns a read error into a failure of this line.
    EXPECT_EQ(managed_config_present(config()).value_or(false), true);
  }

  // "absent" ends here, as it has no input to clean.
  if (!input) return;
  put(*input);
  auto expected = read_bytes(kGoldenDir / (std::string(c.name) + ".clean.toml"));
  ASSERT_TRUE(expected.has_value());
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  // The clean reports whether it changed the file, so the expected answer follows from the golden
  // pair itself: equal files mean false.
  EXPECT_EQ(*cleaned, *expected != *input);
  EXPECT_EQ(contents(), *expected);
  // A clean that succeeded leaves nothing that counts as managed.
  EXPECT_EQ(managed_config_present(config(), golden_entries()).value_or(true), false);
}

// The positional arguments are the name, the no-key switch and the error prefix. The two cases
// with a prefix still go through the clean half, so they need a .clean.toml but no .write.toml.
INSTANTIATE_TEST_SUITE_P(
    Files, CodexConfigGolden,
    ::testing::Values(GoldenCase{"absent"}, GoldenCase{"effort_kept"}, GoldenCase{"token_mode_none", true},
                      GoldenCase{"crlf"}, GoldenCase{"user_provider"}, GoldenCase{"local_ollama_header"},
                      GoldenCase{"local_ollama_dotted"}, GoldenCase{"local_ollama_inline"},
                      GoldenCase{"inline_model_providers", false, "config.toml 顶层的 model_providers 是内联表"},
                      GoldenCase{"multiline_model"}, GoldenCase{"multiline_values"}, GoldenCase{"header_comment"},
                      GoldenCase{"markers"}, GoldenCase{"invalid", false, "现有 Codex 配置不是有效 TOML: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A user's own provider under an id an older version used: without evidence that the program
// wrote it, it is the user's. Never counted as managed, kept by a setup, and the user's file comes
// back byte for byte from the clean.

TEST_F(CodexConfigFile, AUsersOwnProviderUnderAnOlderIdIsTheUsers) {
  const std::pair<const char*, const char*> providers[] = {
      {"local_ollama", "http://127.0.0.1:11434/v1"},  {"local_lmstudio", "http://127.0.0.1:1234/v1"},
      {"orvane_gateway", "http://127.0.0.1:8080/v1"}, {"custom_noauth", "http://127.0.0.1:8000/v1"},
      {"orvane", "http://127.0.0.1:4000/v1"},
  };
  for (const auto& [id, address] : providers) {
    // The same provider in three shapes: a table with a comment on its header, an inline table
    // under [model_providers], and a dotted key at the root. Each of them also selects the
    // provider with model_provider, which alone must not count as evidence.
    const std::string own_forms[] = {
        std::string("model = \"qwen3:8b\"\nmodel_provider = \"") + id + "\"\n\n[model_providers." + id +
            "] # my local server\nname = \"Local\"\nbase_url = \"" + address + "\"\n",
        std::string("model_provider = \"") + id + "\"\nmodel = \"qwen3:8b\"\n\n[model_providers]\n" + id +
            " = { name = \"Local\", base_url = \"" + address + "\" }\n",
        std::string("model = \"qwen3:8b\"\nmodel_provider = \"") + id + "\"\nmodel_providers." + id + ".base_url = \"" +
            address + "\"\n",
    };
    for (const std::string& own : own_forms) {
      SCOPED_TRACE(own);
      put(own);
      // value_or(true) makes a read error fail here as well, because the expected answer is false.
      EXPECT_EQ(managed_config_present(config(), golden_entries()).value_or(true), false);
      auto cleaned = clean_codex_config(config(), golden_entries());
      ASSERT_TRUE(cleaned.ok()) << cleaned.error();
      // Nothing was the program's, so the clean must report no change, not merely write the same
      // bytes again.
      EXPECT_FALSE(*cleaned);
      EXPECT_EQ(contents(), own);

      // Has to run before write(): once the managed provider is in the file, the same call gives
      // none.
      auto kept = user_lines_before_setup(config());
      ASSERT_TRUE(kept.ok() && kept->has_value()) << "the setup keeps the user's lines";
      ASSERT_TRUE(write().ok());
      auto tree = parse_toml(contents());
      ASSERT_TRUE(tree.has_value()) << contents();
      // The user's provider has to stay in the tree beside the managed one, although
      // model_provider now points elsewhere.
      EXPECT_NE(at_path(*tree, {"model_providers", id, "base_url"}), nullptr) << contents();
      // The write has replaced the user's model line, so the bytes can come back only from the
      // kept lines passed to the next clean.
      EXPECT_EQ(contents().find("model = \"qwen3:8b\""), std::string::npos);
      // The first star opens the result, the second the optional inside it. Both were checked
      // above.
      cleaned = clean_codex_config(config(), golden_entries(**kept));
      ASSERT_TRUE(cleaned.ok()) << cleaned.error();
      EXPECT_EQ(contents(), own);
    }
  }
}

// The same ids with evidence that the program wrote them: its marker lines, its token helper, or
// the install state or a record naming the id. Then they are the program's and go.
TEST_F(CodexConfigFile, AnOlderIdIsTheProgramsOnEvidence) {
  const std::string section = "[model_providers.local_ollama]\nbase_url = \"http://127.0.0.1:11434/v1\"\n";
  struct Case {
    const char* name;
    std::string file;
    // Ids handed to the clean as provider_ids, standing for what an install state or record names.
    // Empty where the file itself carries the evidence.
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
    // The added pair follows the last table header, so TOML counts it to that table in spite of
    // its name. The test asks only that the id is gone, not what becomes of this line.
    put(c.file + "keep = 1\n");
    ManagedCodexEntries entries = golden_entries();
    entries.provider_ids = c.named;
    EXPECT_EQ(managed_config_present(config(), entries).value_or(false), true);
    auto cleaned = clean_codex_config(config(), entries);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    EXPECT_EQ(contents().find("local_ollama"), std::string::npos) << contents();
    // write() is given no provider_ids, so it can drop the older provider only on evidence in the
    // file. The case named by the state has none there and is left out.
    if (c.named.empty()) {
      put(c.file);
      ASSERT_TRUE(write().ok());
      EXPECT_EQ(contents().find("local_ollama"), std::string::npos) << contents();
    }
  }
}

// `model_catalog_json` in the spellings Codex resolves: from Codex's home when relative, `~` from
// the home directory. Each names the program's catalog, so the clean takes the line out.
TEST_F(CodexConfigFile, TheCatalogIsKnownInEverySpellingCodexResolves) {
  // The parent of the .codex folder. From dir/.codex, "../Library/..." leads to dir/Library/...,
  // which is the same file that "~/Library/..." names once HOME is set to dir.
  const fs::path home = config().parent_path().parent_path();
  const fs::path catalog = home / "Library/Application Support/Tessaly/runtime/models.json";
  ManagedCodexEntries entries;
  entries.catalog_path = catalog.string();
  const char* previous_home = std::getenv("HOME");
  // Copied before HOME is set, since setenv may invalidate the text that getenv pointed to. Later
  // the old pointer is used only to tell whether HOME was set at all.
  const std::string saved_home = previous_home ? previous_home : "";
  ::setenv("HOME", home.c_str(), 1);
  // The round without the catalog comes first because the file, once written, stays for the rest
  // of the test. The spellings must be recognised while the path does not exist, so the comparison
  // cannot depend on the file system finding it.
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
  // The tilde stands for the home directory at the start of a path. In "/x/~/a.json" it is an
  // ordinary folder name, and an absolute path is not joined to the Codex folder.
  EXPECT_EQ(resolved_catalog_path("~/a.json", "/c"), home / "a.json");
  EXPECT_EQ(resolved_catalog_path("a.json", "/c"), fs::path("/c/a.json"));
  EXPECT_EQ(resolved_catalog_path("/x/~/a.json", "/c"), fs::path("/x/~/a.json"));
  // HOME belongs to the whole process, so tests that run later would otherwise see this temporary
  // directory. If it was unset before, it is unset again rather than set to an empty string.
  if (previous_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(CodexConfigFile, ReasoningEffortIsKeptOnlyForTheFourLowLevels) {
  // The flag tells whether the user's line stays. The match is by exact string: "Low" is not
  // "low", and a number, an array holding "low" or a table of that name are all replaced.
  const std::pair<std::string, bool> cases[] = {
      {"model_reasoning_effort = \"low\" # mine", true}, {"model_reasoning_effort = 'minimal'", true},
      {"model_reasoning_effort = \"none\"", true},       {"model_reasoning_effort = \"medium\"", true},
      {"model_reasoning_effort = \"high\"", false},      {"model_reasoning_effort = \"xhigh\"", false},
      {"model_reasoning_effort = \"Low\"", false},       {"model_reasoning_effort = 3", false},
      {"model_reasoning_effort = [\"low\"]", false},     {"[model_reasoning_effort]\nlevel = \"low\"", false},
  };
  for (const auto& [line, kept] : cases) {
    SCOPED_TRACE(line);
    put(line + "\n");
    ASSERT_TRUE(write().ok());
    auto tree = parse_toml(contents());
    ASSERT_TRUE(tree.has_value());
    if (kept) {
      // The write must leave a kept line untouched where it stood, with its quoting and comment,
      // not just keep its value.
      EXPECT_TRUE(contents().starts_with(line + "\n")) << contents();
    } else {
      // Read back through the parser, since the replacement's place differs between the forms; a
      // table of this name would give no string here.
      EXPECT_EQ((*tree)["model_reasoning_effort"].value<std::string>(), "medium");
    }
  }
}

// Managed keys in forms the disconnect's line filter does not know are rewritten in its form, in
// their place, so that a later disconnect always finds them.
TEST_F(CodexConfigFile, ManagedKeysInOtherFormsAreRewrittenInPlaceForTheFilter) {
  // Three keys in other spellings: no spaces, a quoted key, and a literal string. The assertions
  // expect each in its old place in the standard spelling, with "# pinned" still after the model.
  put("model_provider=\"openai\"\n\"model\" = \"o3\" # pinned\nmodel_catalog_json='/old/models.json'\nkeep = 1\n");
  ASSERT_TRUE(write().ok());
  EXPECT_TRUE(
      contents().starts_with("model_provider = \"tessaly_router\"\nmodel = \"gpt-5-codex\" # pinned\n"
                             "model_catalog_json = \""))
      << contents();
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  // Without kept lines the reasoning effort the program wrote goes with its provider.
  EXPECT_EQ(contents(), "keep = 1\n");
  auto present = managed_config_present(config(), golden_entries());
  ASSERT_TRUE(present.ok());
  EXPECT_FALSE(*present);

  put("model=\"old\"\nmodel_catalog_json=\"/old/models.json\"\nkeep = 1\n");
  InstallState state = golden_state();
  // With no catalog in the state, the old catalog line must go although its path is not the
  // program's. The file had no model_provider, so that one is expected after the last top-level
  // pair, `keep = 1`.
  state.model_catalog_path.reset();
  ASSERT_TRUE(write(state).ok());
  EXPECT_TRUE(contents().starts_with("model = \"gpt-5-codex\"\nkeep = 1\nmodel_provider = ")) << contents();
  EXPECT_EQ(contents().find("model_catalog_json"), std::string::npos);
}

// A config.toml that is a link into the user's dotfiles, dangling before the write: the write goes
// through it, and a clean that leaves nothing removes the file behind it, not the link.
TEST_F(CodexConfigFile, ALinkAtTheConfigStaysThroughWriteAndClean) {
  const fs::path real = dir_ / "dotfiles/codex.toml";
  // The target's folder exists but the target does not, so the link dangles. The write has to make
  // the file at the far end instead of putting a plain file in the link's place.
  fs::create_directories(real.parent_path());
  fs::create_directories(config().parent_path());
  fs::create_symlink(real, config());
  ASSERT_TRUE(write().ok());
  EXPECT_TRUE(fs::is_symlink(config()));
  ASSERT_TRUE(fs::exists(real));
  std::string written = contents();
  const std::string effort = "model_reasoning_effort = \"medium\"\n";
  // Leaves nothing but managed entries for the clean. The line must be in the written text: if
  // find() came back empty-handed, erase() would throw.
  written.erase(written.find(effort), effort.size());
  write_bytes(real, written);
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  EXPECT_TRUE(fs::is_symlink(config()));
  // The link still being there and its target gone shows that the deletion followed the link.
  EXPECT_FALSE(fs::exists(real));
}

// The paths hold double quotes, backslashes, an apostrophe and non-ASCII letters. The apostrophe
// rules out a plain literal string, and an unescaped quote or backslash would end the basic string
// early or form an escape. The parsed values must equal the original strings, so the test does not
// tie the writer to one way of quoting.
TEST_F(CodexConfigFile, PathsAreWrittenAsStringsCodexReadsBackExactly) {
  TokenHelperCommand command{"/opt/Program \"Files\"\\x/tessaly",
                             {"--tessaly-token-helper", "/home/o'neil/My \"Docs\"\\中文 dir/config.json"}};
  InstallState state = golden_state();
  state.model_catalog_path = "/home/o'neil/My \"Docs\"\\中文 dir/models.json";
  ASSERT_TRUE(write_codex_config(config(), state, command).ok());
  auto tree = parse_toml(contents());
  ASSERT_TRUE(tree.has_value());
  auto auth = (*tree)["model_providers"]["tessaly_router"]["auth"];
  EXPECT_EQ(auth["command"].value<std::string>(), command.command);
  ASSERT_TRUE(auth["args"].is_array());
  EXPECT_EQ(auth["args"][0].value<std::string>(), command.args[0]);
  EXPECT_EQ(auth["args"][1].value<std::string>(), command.args[1]);
  EXPECT_EQ((*tree)["model_catalog_json"].value<std::string>(), state.model_catalog_path);
}

// `arrange` prepares the disk before the write and `adjust_state` changes the install state.
// `failing_op`, when set, is the file operation that is made to fail, and `prefix` is how the
// error must begin.
struct WriteErrorCase {
  const char* name;
  std::function<void(const fs::path& config)> arrange;
  std::function<void(InstallState&)> adjust_state;
  bool with_command;
  std::optional<files::FsOp> failing_op;
  const char* prefix;
};

TEST(CodexConfigWriteErrors, LeaveTheFileAsItWas) {
  auto nothing = [](InstallState&) {};
  // Each case stops the write at a different stage. In the first, the path is
  // dir/home/.codex/config.toml and `home` is made a plain file, so the .codex folder cannot be
  // created. The model "\xff" is no UTF-8, so the finished text fails its own check before
  // anything is written.
  const WriteErrorCase cases[] = {
      {"directory blocked by a file", [](const fs::path& c) { write_bytes(c.parent_path().parent_path(), "x"); },
       nothing, true, std::nullopt, "创建 Codex 配置目录失败: "},
      {"file is a directory", [](const fs::path& c) { fs::create_directories(c); }, nothing, true, std::nullopt,
       "读取 Codex 配置失败: "},
      {"not UTF-8", [](const fs::path& c) { write_bytes(c, "a = \"\xff\"\n"); }, nothing, true, std::nullopt,
       "读取 Codex 配置失败: "},
      {"key mode without a command", [](const fs::path& c) { write_bytes(c, "a = 1\n"); }, nothing, false, std::nullopt,
       "缺少 Token Helper 配置"},
      {"result would not parse", [](const fs::path& c) { write_bytes(c, "a = 1\n"); },
       [](InstallState& s) { s.model = "\xff"; }, true, std::nullopt, "写入前校验 Codex 配置失败: "},
      {"atomic write fails", [](const fs::path& c) { write_bytes(c, "a = 1\n"); }, nothing, true, files::FsOp::rename,
       "写入 Codex 配置失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path config = dir / "home/.codex/config.toml";
    c.arrange(config);
    // Taken after `arrange`, so it holds what the write finds. Where nothing can be read it is
    // none, and the comparison at the end then asks for none again.
    auto before = read_bytes(config);
    InstallState state = golden_state();
    c.adjust_state(state);
    std::optional<files::ScopedFaultHook> hook;
    if (c.failing_op) {
      // Set only now, so that the files made by `arrange` are not hit. The hook answers with an
      // errno value for the chosen operation and 0 for the others.
      hook.emplace([op = *c.failing_op](files::FsOp o, const fs::path&) { return o == op ? EIO : 0; });
    }
    auto written = write_codex_config(config, state, c.with_command ? std::optional(golden_command()) : std::nullopt);
    // Taken away before the checks, so the fault cannot reach the reading back or the removal of
    // the temporary directory.
    hook.reset();
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().starts_with(c.prefix)) << written.error();
    EXPECT_EQ(read_bytes(config), before);
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(CodexConfigFile, MatchesOnlyTheStandardProviderTableWithTheExactValues) {
  // Starts from the golden result of a write with golden_state(), so the first case matches and
  // the replaced ones differ from it in one place.
  const std::string written = *read_bytes(kGoldenDir / "absent.write.toml");
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = written;
    // Changes the first occurrence only. `from` must occur in the text, since replace() throws for
    // a position past the end. The address is searched with its closing quote so that a slash or a
    // port can go right before it.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The least that is needed at the top level. The dotted-key case built on it matches without a
  // name, an auth table, a reasoning effort or a catalog, so a match does not ask for those.
  const std::string head = "model = \"gpt-5-codex\"\nmodel_provider = \"tessaly_router\"\n";
  // Besides the values, the form counts: dotted keys under [model_providers] match, while inline
  // tables with the same values do not. A text that does not parse or is not UTF-8 is no match,
  // even with the right table in it.
  const std::pair<std::string, bool> cases[] = {
      {written, true},
      // The same service spelled otherwise is the same service; another address is not.
      {replaced("https://api.example.com/v1\"", "https://api.example.com/v1/\""), true},
      {replaced("https://api.example.com/v1\"", "HTTPS://API.example.com:443/v1\""), true},
      {replaced("https://api.example.com/v1\"", "https://api.example.com\""), false},
      {replaced("https://api.example.com/v1\"", "https://api.example.com:8443/v1\""), false},
      {replaced("wire_api = \"responses\"", "wire_api = \"chat\""), false},
      {replaced("model = \"gpt-5-codex\"", "model = \"gpt-5-codex \""), false},
      {replaced("model_provider = \"tessaly_router\"", "model_provider = \"openai\""), false},
      {head + "[model_providers]\ntessaly_router.base_url = \"https://api.example.com/v1\"\n"
              "tessaly_router.wire_api = \"responses\"\n",
       true},
      {head + "[model_providers]\ntessaly_router = { base_url = \"https://api.example.com/v1\", wire_api = "
              "\"responses\" }\n",
       false},
      {head + "model_providers = { tessaly_router = { base_url = \"https://api.example.com/v1\", wire_api = "
              "\"responses\" } }\n",
       false},
      {written + "broken =\n", false},
      {written + "# \xff\n", false},
  };
  for (const auto& [text, matches] : cases) {
    put(text);
    EXPECT_EQ(codex_config_matches(config(), golden_state()), matches) << text;
  }
  fs::remove(config());
  EXPECT_FALSE(codex_config_matches(config(), golden_state()));
}

// What the written file names must be there for Codex: a catalog that is a regular file of JSON,
// a helper that is an executable program.
TEST_F(CodexConfigFile, UnusableWhenTheCatalogOrTheHelperIsNotThere) {
  const fs::path catalog = dir_ / "runtime/models.json";
  const fs::path helper = dir_ / "bin/tessaly";
  // One way to break, or not to break, what the written file points to. `problem_start` is how the
  // message must begin, and the last two fields have defaults because few cases change them.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* problem_start;      // null: usable
    const char* command = nullptr;  // null: the helper above
    const char* token_mode = "static";
  };
  // The messages tell the catalog and the helper apart by their first words. A helper without a
  // slash is looked up on PATH, so the "sh" case needs a shell there, and the other bare name must
  // not exist on it.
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
         fs::remove(catalog);
         // Opening a FIFO for reading normally waits for a writer. A check that opened the catalog
         // without first looking at its file type could hang here instead of reporting a problem.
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
    // An earlier case may have left a folder or a FIFO where the catalog or the helper belongs, so
    // both places are cleared before the usable files are made again.
    fs::remove_all(dir_ / "runtime");
    fs::remove_all(dir_ / "bin");
    write_bytes(catalog, "{\"models\":[]}\n");
    write_bytes(helper, "#!/bin/sh\n");
    fs::permissions(helper, fs::perms::owner_all);
    fs::remove(config());
    InstallState state = golden_state();
    state.model_catalog_path = catalog.string();
    state.token_mode = c.token_mode;
    // The command is passed for the "none" case too, unlike in the fixture's write(). That case
    // then deletes the helper and still expects no problem.
    TokenHelperCommand command{c.command ? c.command : helper.string(), {"--tessaly-token-helper", "/x/config.json"}};
    ASSERT_TRUE(write_codex_config(config(), state, command).ok());
    // Checked before `arrange`, which touches only the catalog and the helper. The problem found
    // afterwards therefore comes from the disk, not from a text that no longer fits the state.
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
  // Without a catalog to look for, the absent helper table is the one thing left to report.
  state.model_catalog_path.reset();
  put("model = \"gpt-5-codex\"\nmodel_provider = \"tessaly_router\"\n[model_providers.tessaly_router]\n"
      "base_url = \"https://api.example.com/v1\"\nwire_api = \"responses\"\n");
  ASSERT_TRUE(codex_config_matches(config(), state));
  EXPECT_EQ(codex_config_unusable(config(), state).value_or(""),
            "config.toml 缺少 Token Helper 配置，Codex 发出的请求不会带上 Access Key");
  // The same file becomes usable when no key is needed, which shows that the message depends on
  // the token mode.
  state.token_mode = "none";
  EXPECT_FALSE(codex_config_unusable(config(), state).has_value());
}

// Present means what a clean removes, read by the lexer in any spacing or quoting: the same words
// in a comment, with another value or in a table of the user's (a profile naming the provider) are
// the user's text.
TEST_F(CodexConfigFile, PresenceCountsExactlyWhatTheCleanRemoves) {
  // A marker counts as a comment line of its own, with white space around it allowed, but not
  // after other comment text or inside a multi-line string. The catalog must equal /x/models.json
  // exactly, so a trailing space makes it the user's. For an older id the helper's argument is
  // evidence even as the value of env_key, outside an auth table.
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
    // The entries name a catalog but no provider ids or kept lines, so the older ids in the list
    // are judged by the text alone.
    auto result = managed_config_present(config(), [] {
      ManagedCodexEntries entries;
      entries.catalog_path = "/x/models.json";
      return entries;
    }());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, present) << text;
  }
  // A file that cannot be read as text is an error, not "nothing managed"; a caller could
  // otherwise take it for already cleaned.
  put("a = \"\xff\"\n");
  auto bad = managed_config_present(config());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("读取 Codex 配置失败: ")) << bad.error();
  // A missing file, by contrast, is a plain no.
  fs::remove(config());
  EXPECT_EQ(managed_config_present(config()).value_or(true), false);
}

// ---------------------------------------------------------------------------------------------

TEST_F(CodexConfigFile, CleanOfOnlyManagedEntriesDeletesTheFileAndTheEmptyDirectory) {
  // What a write from nothing leaves, less the reasoning effort, which a clean keeps.
  std::string managed = *read_bytes(kGoldenDir / "absent.write.toml");
  const std::string effort = "model_reasoning_effort = \"medium\"\n";
  managed.erase(managed.find(effort), effort.size());
  put(managed);
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  EXPECT_TRUE(*cleaned);
  // The write would have made the .codex folder itself, so a clean that empties it must take the
  // folder too.
  EXPECT_FALSE(fs::exists(config().parent_path()));

  put(managed);
  // With another file beside config.toml the folder has to stay, and that file with it.
  write_bytes(config().parent_path() / "auth.json", "{}");
  ASSERT_TRUE(clean_codex_config(config(), golden_entries()).ok());
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(fs::exists(config().parent_path() / "auth.json"));
}

// A lone carriage return as line end is rewritten to a line feed. That alone makes the clean
// report a change, although no managed entry was in the file. With no file at all it succeeds and
// reports none.
TEST_F(CodexConfigFile, CleanRewritesOldMacLineEndsAndIgnoresAMissingFile) {
  put("a = 1\rb = 2\r");
  auto cleaned = clean_codex_config(config());
  ASSERT_TRUE(cleaned.ok());
  EXPECT_TRUE(*cleaned);
  EXPECT_EQ(contents(), "a = 1\nb = 2\n");

  fs::remove(config());
  auto missing = clean_codex_config(config());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// A file saved with a UTF-8 byte-order mark: the mark is no part of the first line's key.
TEST_F(CodexConfigFile, AByteOrderMarkHidesNoManagedLineAndStays) {
  const std::string bom = "\xEF\xBB\xBF";
  // remove_managed_blocks() works on the text alone and leaves off the last line end: "keep = 1\n"
  // comes back as "keep = 1". When no line remains, the byte-order mark goes too and the result is
  // empty.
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
  // The mark must stay in front of the replaced model line. If it were read as part of the key,
  // `model` would not be found there and a second one would be added further down.
  EXPECT_TRUE(contents().starts_with(bom + "model = \"gpt-5-codex\"\n# mine\nkeep = 1\nmodel_provider = "))
      << contents();
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  // The clean got no kept lines, so the program's model line goes and "o3" does not come back. The
  // mark and the user's other lines stay, here with the last line end.
  EXPECT_EQ(contents(), bom + "# mine\nkeep = 1\n");
  EXPECT_EQ(managed_config_present(config()).value_or(true), false);
}

// ---------------------------------------------------------------------------------------------
// The user's own top-level lines for the keys a setup sets: kept by the first setup, given back by
// the clean in place of the program's.

constexpr const char* kUsersOwnProvider =
    "# Codex settings, kept by hand\n"
    "model = \"gpt-5\"            # the default model\n"
    "model_provider = \"azure\"\n"
    "model_reasoning_effort = \"high\" # think harder\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "# review with a stronger model\n"
    "[profiles.review]\n"
    "model = \"o3\"\n"
    "\n"
    "[model_providers.azure] # my own deployment\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n"
    "env_key = \"AZURE_OPENAI_API_KEY\"\n"
    "wire_api = \"responses\"\n";

// Covers what a rewrite could easily lose: the order of lines, spacing, comments, line ends, a
// missing last line end and outer white space. Each text goes through one setup and then two, and
// the clean must give back the same bytes, or no file if there was none.
TEST_F(CodexConfigFile, SetupsThenCleanWithTheKeptLinesGiveTheFileBackByteForByte) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"the three keys and a provider of their own", kUsersOwnProvider},
      {"none of the keys, a pair at the top",
       "approval_policy = \"never\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n"},
      {"none of the keys, no top-level pair", "# top\n\n# profiles below\n[profiles.a]\nmodel = \"o3\"\n"},
      {"only a comment", "# nothing set yet\n"},
      {"keys in other forms",
       "\"model\"=\"o3\"   # pinned\n  model_provider='azure'\nmodel_reasoning_effort = \"low\"\n"},
      {"a value over several lines", "model_provider = \"azure\"\nmodel = \"\"\"\ngpt-5\"\"\"\nkeep = 1\n"},
      {"a catalog of their own", "model_catalog_json = \"/home/me/catalog.json\" # mine\nmodel = \"gpt-5\"\n"},
      {"a byte-order mark", bom + "model = \"o3\"\n# mine\nkeep = 1\n"},
      {"no line end after the last line", "model = \"gpt-5\"\n[model_providers.azure]\nname = \"Azure\""},
      {"CR LF line ends", "# mine\r\nmodel = \"\"\"\r\ngpt-5\"\"\"\r\napproval_policy = \"never\"\r\n"},
      {"white space around the text", "\n\n  # indented\nmodel_provider = \"azure\"\n\n\n"},
      {"a byte-order mark, CR LF and no last line end", bom + "\r\nkeep = 1\r\nmodel = \"o3\""},
      {"an empty file", ""},
      {"blank lines only", "\n\n"},
      {"no file", std::nullopt},
  };
  for (const auto& [name, original] : cases) {
    for (int setups : {1, 2}) {
      SCOPED_TRACE(std::string(name) + ", setups: " + std::to_string(setups));
      // Removes the folder as well, so that the "no file" case starts from nothing whatever the
      // round before left.
      fs::remove_all(config().parent_path());
      if (original) put(*original);
      std::optional<CodexUserLines> kept;
      for (int n = 0; n < setups; ++n) {
        auto lines = user_lines_before_setup(config());
        ASSERT_TRUE(lines.ok()) << lines.error();
        // Only the first setup keeps; a later one finds the managed provider and leaves it alone.
        ASSERT_EQ(lines->has_value(), n == 0);
        // Holds on to the lines of the first setup. Overwriting them with the second round's none
        // would lose the user's values.
        if (*lines) kept = **lines;
        ASSERT_TRUE(write().ok());
        ASSERT_TRUE(codex_config_matches(config(), golden_state())) << contents();
      }
      EXPECT_EQ(managed_config_present(config(), golden_entries(kept)).value_or(false), true);
      auto cleaned = clean_codex_config(config(), golden_entries(kept));
      ASSERT_TRUE(cleaned.ok()) << cleaned.error();
      EXPECT_TRUE(*cleaned);
      // Compares optionals rather than contents(), so "an empty file" must end as an empty file
      // and "no file" as none.
      EXPECT_EQ(read_bytes(config()), original);
      EXPECT_EQ(managed_config_present(config(), golden_entries(kept)).value_or(true), false);
    }
  }
}

TEST_F(CodexConfigFile, TheFirstSetupKeepsHowTheUsersFileBeginsAndEnds) {
  // The shape holds the white space before the text, the white space after it, and whether every
  // line end is CR LF; one plain line feed makes that false. In "\n\t a = 1 \n\n" the parts are
  // "\n\t " and " \n\n". The byte-order mark is not part of the first, white space alone goes
  // wholly to the second, and U+3000 counts as white space. Lone carriage returns give no shape.
  const std::pair<std::string, std::optional<CodexFileShape>> cases[] = {
      {"a = 1\n", CodexFileShape{"", "\n", false}},
      {"a = 1", CodexFileShape{"", "", false}},
      {"\n\t a = 1 \n\n", CodexFileShape{"\n\t ", " \n\n", false}},
      {"a = 1\r\nb = 2\r\n", CodexFileShape{"", "\r\n", true}},
      {"a = 1\r\nb = 2\n", CodexFileShape{"", "\n", false}},
      {"\xEF\xBB\xBF a = 1\n", CodexFileShape{" ", "\n", false}},
      {"\n\n", CodexFileShape{"", "\n\n", false}},
      {"a = 1\u3000\n", CodexFileShape{"", "\u3000\n", false}},
      {"a = 1\rb = 2\r", std::nullopt},
  };
  for (const auto& [text, shape] : cases) {
    SCOPED_TRACE(text);
    put(text);
    auto lines = user_lines_before_setup(config());
    ASSERT_TRUE(lines.ok()) << lines.error();
    ASSERT_TRUE(lines->has_value());
    EXPECT_EQ((*lines)->shape, shape);
  }
}

TEST_F(CodexConfigFile, OnlyTheUsersOwnTopLevelPairsAreKeptBeforeTheManagedProviderIsThere) {
  using Lines = std::optional<CodexUserLines>;
  // Empty and none differ: a file without top-level managed keys gives an empty set, while a file
  // that already holds something managed gives none, even if `model = "o3"` looks like the user's.
  // Keys inside a profile are not taken. A value over CR LF lines is kept with plain line feeds.
  const std::pair<std::string, Lines> cases[] = {
      {kUsersOwnProvider,
       CodexUserLines{{"model", "model = \"gpt-5\"            # the default model"},
                      {"model_provider", "model_provider = \"azure\""},
                      {"model_reasoning_effort", "model_reasoning_effort = \"high\" # think harder"}}},
      {"a = 1\r\nmodel = [\r\n  \"x\",\r\n]\r\n", CodexUserLines{{"model", "model = [\n  \"x\",\n]"}}},
      {"model_catalog_json = \"/home/me/catalog.json\"\n",
       CodexUserLines{{"model_catalog_json", "model_catalog_json = \"/home/me/catalog.json\""}}},
      {"[profiles.a]\nmodel = \"o3\"\nmodel_provider = \"tessaly_router\"\n", CodexUserLines{}},
      {"model = \"o3\"\nmodel_provider = \"tessaly_router\"\n", std::nullopt},
      {"model = \"o3\"\n[model_providers.tessaly_router]\nname = \"x\"\n", std::nullopt},
      {"model = \"o3\"\n# >>> Tessaly Managed Config\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    put(text);
    auto lines = user_lines_before_setup(config());
    ASSERT_TRUE(lines.ok()) << lines.error();
    // The lines; how the file begins and ends is the next test's.
    ASSERT_EQ(lines->has_value(), expected.has_value());
    using Map = std::map<std::string, std::string>;
    if (*lines) {
      // The cast compares only the key-to-line map. Otherwise the shape would take part, and the
      // expected values here leave it out.
      EXPECT_EQ(static_cast<const Map&>(**lines), static_cast<const Map&>(*expected));
    }
  }
  fs::remove(config());
  // No file counts as a first setup with nothing to give back, so the result is an empty set and
  // not none.
  EXPECT_EQ(user_lines_before_setup(config()).value_or(std::nullopt), CodexUserLines{});
  put("model = \"\xff\"\n");
  auto unreadable = user_lines_before_setup(config());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("读取 Codex 配置失败: ")) << unreadable.error();
}

// ---------------------------------------------------------------------------------------------
// What the clean takes is what holds the program's values, read by the lexer: files the user kept
// without ever setting up, files a formatter (taplo 0.9: `fmt --option align_entries=true`, and with
// `indent_tables` and `indent_entries`) and the real Codex CLI (`codex mcp add late --env
// LATE_TOKEN=late-token-1 -- late-mcp`, `codex features enable unified_exec`) wrote after a setup of
// user_provider.in.toml, and edits by hand after a setup.

const fs::path kOthersDir = fs::path(TESSALY_SOURCE_DIR) / "tests/setup/data/written_by_others";

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a missing file the
// test goes on with an empty string, already marked as failed.
std::string golden_file(const fs::path& path) {
  auto bytes = read_bytes(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or("");
}

TEST_F(CodexConfigFile, TheCleanTakesOnlyWhatHoldsTheProgramsValues) {
  const std::string user_provider = golden_file(kGoldenDir / "user_provider.in.toml");
  const std::string managed = golden_file(kGoldenDir / "user_provider.write.toml");
  put(user_provider);
  // The lines come from the code under test, as a real setup would keep them. An error or a none
  // collapses to an empty set, which the size check below then catches.
  const CodexUserLines users_lines =
      user_lines_before_setup(config()).value_or(std::nullopt).value_or(CodexUserLines{});
  ASSERT_EQ(users_lines.size(), 2u);
  // The user's part of the formatted files, with the user's own top-level lines given back.
  const std::string aligned_tables =
      "[model_providers.other]\n# my own gateway\nname     = \"Other\"\nbase_url = \"http://localhost:8080/v1\"\n"
      "env_key  = \"OTHER_KEY\"\n\n[mcp_servers.docs]\ncommand = \"docs-server\"\n";
  const std::string own =
      "model = \"gpt-5\"\nmodel_provider = \"azure\"\nmodel_catalog_json = \"my-catalog.json\"\n\n"
      "[model_providers.azure]\nname = \"Azure\"\nbase_url = \"https://example.openai.azure.com/openai\"\n";
  const std::string catalog = *golden_state().model_catalog_path;
  const std::string router =
      "[model_providers.tessaly_router]\nname = \"Tessaly Router\"\nbase_url = \"https://api.example.com/v1\"\n"
      "wire_api = \"responses\"\n";
  // Lines left from an earlier setup. They may be given back only in place of the program's
  // entries, so in a file without any they must change nothing, even where the user has since
  // chosen another model.
  const CodexUserLines stale{{"model", "model = \"gpt-5\""}, {"model_provider", "model_provider = \"azure\""}};

  struct Case {
    const char* name;
    std::string file;
    std::optional<CodexUserLines> kept;
    std::optional<std::string> expected;  // none: the file is deleted
    bool present_before;
  };
  // Some cases run with kept lines and some without. In the one with tabs and quoted keys only
  // `model` was kept, so all three managed lines go and `model = "o3"` is what returns. A provider
  // id that merely contains the managed one is left alone.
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
    // The fallback is the opposite of what is expected, so a read error fails the case whichever
    // answer it wants.
    EXPECT_EQ(managed_config_present(config(), entries).value_or(!c.present_before), c.present_before);
    auto cleaned = clean_codex_config(config(), entries);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    // None compares unequal to a string, so a deleted file counts as a change as well.
    EXPECT_EQ(*cleaned, c.expected != c.file);
    EXPECT_EQ(read_bytes(config()), c.expected);
    EXPECT_EQ(managed_config_present(config(), entries).value_or(true), false);
    if (c.expected) {
      EXPECT_TRUE(parse_toml(*c.expected).has_value());
    }
  }
}

// A failed clean must leave the bytes as they were. The text decides which operation is reached:
// with `keep = 1` something remains and the file is rewritten through a rename, while the managed
// line alone leads to a deletion.
TEST(CodexConfigCleanErrors, LeaveTheFileAsItWas) {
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
    std::optional<files::ScopedFaultHook> hook;
    if (op) hook.emplace([o = *op](files::FsOp x, const fs::path&) { return x == o ? EACCES : 0; });
    auto cleaned = clean_codex_config(config);
    // The hook must be gone before the temporary directory is removed, or the failing remove could
    // reach that too.
    hook.reset();
    ASSERT_FALSE(cleaned.ok());
    EXPECT_TRUE(cleaned.error().starts_with(prefix)) << cleaned.error();
    EXPECT_EQ(read_bytes(config), text);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(TokenHelperCommandTest, NamesTheRunningExecutableTheStateFileAndTheService) {
  TempDir dir;
  auto command = token_helper_command(dir / "runtime", "http://127.0.0.1:8080/v1");
  ASSERT_TRUE(command.ok()) << command.error();
  // The running executable here is the test program itself. It is checked through /proc/self/exe,
  // so this test needs Linux.
  EXPECT_EQ(fs::path(command->command), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(command->args, (std::vector<std::string>{"--tessaly-token-helper", (dir / "runtime/config.json").string(),
                                                     "http://127.0.0.1:8080/v1"}));
}

TEST(TokenHelperCommandTest, RefusesPathsThatAreNotUtf8) {
  // The bytes FF and FE never occur in UTF-8, and the command has to go into a TOML file, which
  // must be UTF-8. Both the runtime folder and the executable are tried, since either ends up in
  // the command.
  auto bad_runtime = token_helper_command_for("/opt/tessaly", "/home/\xff/runtime", "http://h/v1");
  ASSERT_FALSE(bad_runtime.ok());
  EXPECT_TRUE(bad_runtime.error().starts_with("定位 Tessaly失败: ")) << bad_runtime.error();
  auto bad_executable = token_helper_command_for("/opt/\xfe/tessaly", "/home/u/runtime", "http://h/v1");
  ASSERT_FALSE(bad_executable.ok());
  EXPECT_TRUE(bad_executable.error().starts_with("定位 Tessaly失败: ")) << bad_executable.error();
}

// ---------------------------------------------------------------------------------------------
// Every valid TOML 1.0 document of the toml-test suite as the user's file: after the write, the tree
// is the original plus exactly the managed entries; after a clean, the original again (with the
// reasoning effort the write settled on, which a clean leaves alone).

TEST(CodexConfigSuite, ManagedWriteAndCleanChangeOnlyTheManagedEntries) {
  fs::path root = fs::path(TESSALY_SHARED_DIR) / "testdata" / "toml-test";
  if (!fs::exists(root / "files-toml-1.0.0")) GTEST_SKIP() << "toml-test suite not found under " << root;
  std::ifstream list(root / "files-toml-1.0.0");
  std::string rel;
  int valid = 0, passed = 0;
  while (std::getline(list, rel)) {
    // The list names other files as well; only documents that must parse can be a user's working
    // file here.
    if (!rel.starts_with("valid/") || !rel.ends_with(".toml")) continue;
    ++valid;
    SCOPED_TRACE(rel);
    TempDir dir;
    fs::path config = dir / "config.toml";
    fs::copy_file(root / rel, config);
    // Parsed from the suite's own file and not from the copy, so the original tree does not depend
    // on anything the write does.
    toml::table original = toml::parse_file((root / rel).string());

    auto written = write_codex_config(config, golden_state(), golden_command());
    // A refused write is recorded and the loop goes on, so one run shows all such documents. A
    // failed clean further down ends the whole test.
    if (!written.ok()) {
      ADD_FAILURE() << written.error();
      continue;
    }
    auto after_write = parse_toml(*read_bytes(config));
    toml::table expected = with_managed_entries(original);
    // Checks first that the result parsed at all, as same_node() needs a tree.
    bool ok = after_write && same_node(*after_write, expected);
    EXPECT_TRUE(ok) << "after write:\n" << *read_bytes(config);

    auto cleaned = clean_codex_config(config, golden_entries());
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    // A deleted file is read as an empty document, which is the right tree for an original that
    // had no entries of its own.
    auto after_clean = parse_toml(read_bytes(config).value_or(""));
    toml::table expected_clean = original;
    // Without kept lines a "medium" effort is taken for the program's and goes.
    const std::string effort = expected.get_as<std::string>("model_reasoning_effort")->get();
    // The effort is the one the write settled on. With "low" in the original it stays "low" after
    // the clean; with "high" the write makes it "medium", and the clean then removes the key, so
    // the original value is not expected back.
    if (effort == "medium")
      expected_clean.erase("model_reasoning_effort");
    else
      expected_clean.insert_or_assign("model_reasoning_effort", effort);
    bool clean_ok = after_clean && same_node(*after_clean, expected_clean);
    EXPECT_TRUE(clean_ok) << "after clean:\n" << read_bytes(config).value_or("<deleted>");
    if (ok && clean_ok) ++passed;
  }
  std::cout << "toml-test: managed write and clean pass for " << passed << " of " << valid
            << " valid TOML 1.0 documents\n";
  // Keeps an empty or wrongly read list from passing as a success.
  EXPECT_GT(valid, 0);
}

// ---------------------------------------------------------------------------------------------
// Generated user documents: every user key keeps its parsed value and every user comment line its
// text, after a write and after a clean (of the original and of the written file).

struct GeneratedDocument {
  // The text together with what must survive in it. `user_keys` holds full paths, one string per
  // key part, and `user_comments` holds whole comment lines without line ends. Managed tables and
  // markers go into the text but into neither list.
  std::string text;
  std::vector<std::vector<std::string>> user_keys;
  std::vector<std::string> user_comments;
};

// Builds a document that must be valid TOML, so each key and table may appear only once. The
// choices come from `rng` alone; the standard fixes the engine's numbers but not the
// distribution's, so another standard library may make other documents from the same seed.
GeneratedDocument generate_document(std::mt19937& rng) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Values that look like structure to a reader working line by line: table headers, markers and
  // managed keys inside multi-line strings, a # inside quotes, an array with a comment over
  // several lines. The managed id as a user's value must not count either.
  static const char* const kValues[] = {
      "\"plain \\\"quoted\\\" # not a comment\"",
      "'C:\\literal\\path'",
      "\"\"\"\nmodel = \"inside\"\n[model_providers.local_ollama]\n# >>> Tessaly Managed Config\n\"\"\"",
      "'''\n[profiles.fake] # x\nmodel_provider = x\n'''",
      "42",
      "[\n  \"a\", # element comment\n  \"b\",\n]",
      "{ x = 1, y = \"model = 2\" }",
      "2024-01-02T03:04:05Z",
      "true",
      "\"tessaly_router\"",
  };
  // Managed top-level keys as (key, line), in the forms a user may write them.
  static const std::pair<const char*, const char*> kManagedTopLevel[] = {
      {"model", "model = \"old\""},
      {"model_provider", "model_provider = \"old\""},
      {"model_catalog_json", "model_catalog_json = \"/old/models.json\""},
      {"model", "model = [\n  \"old\",\n]"},
      {"model_provider", "model_provider=\"openai\""},
      {"model", "\"model\" = \"o3\""},
      {"model_catalog_json", "model_catalog_json='x'"},
      {"model", "  'model'\t=\t\"o3\" # pinned"},
  };
  // Drawn one at a time, so a document may have an opening marker without a closing one, or the
  // two in the wrong order.
  static const char* const kMarkers[] = {"# >>> Tessaly Managed Config", "# <<< Tessaly Managed Config",
                                         "  # >>> OrvaneCodex Gateway PoC", "# <<< OrvaneCodex Gateway PoC"};
  static const char* const kManagedIds[] = {"tessaly_router", "local_lmstudio", "local_ollama",
                                            "orvane_gateway", "custom_noauth",  "orvane"};

  GeneratedDocument doc;
  // Numbers keys, tables and comments alike, which keeps their names unique and lets a lost
  // comment be told from the others.
  int counter = 0;
  // A user key in one of the forms TOML allows: bare, quoted, spaced or not, dotted.
  auto user_pair = [&](std::vector<std::string> table, const std::string& name) {
    std::string spelled = name;
    switch (pick(5)) {
      case 0: spelled = "\"" + name + "\""; break;
      case 1: spelled = "'" + name + "'"; break;
      case 2:
        // A dotted key adds a level. For "user_key_3" at the top the text is `user_key_3_d .
        // "part"` and the recorded path is {"user_key_3_d", "part"}.
        spelled = name + "_d . \"part\"";
        table.push_back(name + "_d");
        table.push_back("part");
        doc.user_keys.push_back(std::move(table));
        return spelled + (pick(2) ? "=" : " = ") + kValues[pick(std::size(kValues))] + "\n";
      default: break;
    }
    std::string line = spelled + (pick(2) ? "=" : " = ") + kValues[pick(std::size(kValues))] + "\n";
    table.push_back(name);
    doc.user_keys.push_back(std::move(table));
    return line;
  };
  auto user_comment = [&]() {
    std::string line = "# user comment " + std::to_string(counter++);
    doc.user_comments.push_back(line);
    return line + "\n";
  };

  // Top-level pairs must come before the first table, since after a header they would belong to
  // that table. This set stops a managed key from being written twice, which TOML forbids; a
  // second draw of the same key adds nothing.
  std::set<std::string> used_top;
  for (int i = pick(7); i > 0; --i) {
    switch (pick(5)) {
      case 0: doc.text += user_pair({}, "user_key_" + std::to_string(counter++)); break;
      case 1: doc.text += user_comment(); break;
      case 2: {
        const auto& [key, line] = kManagedTopLevel[pick(std::size(kManagedTopLevel))];
        if (used_top.insert(key).second) doc.text += std::string(line) + "\n";
        break;
      }
      case 3: doc.text += std::string(kMarkers[pick(std::size(kMarkers))]) + "\n"; break;
      default: doc.text += "\n";
    }
  }

  // A table, and whether it is one of the managed sections (which end at the next header, so a
  // comment directly above that header belongs to the user only after a user table).
  struct Table {
    // Held as separate pieces until the order is settled, because whether a comment may stand
    // above a table depends on the table before it.
    std::string text;
    bool managed = false;
    bool comment_above = false;
  };
  std::vector<Table> tables;
  std::set<std::string> used_ids;
  for (int i = pick(5); i > 0; --i) {
    std::string t;
    bool managed = false;
    switch (pick(3)) {
      case 0: {
        std::string name = "p" + std::to_string(counter++);
        t += "[profiles." + name + "]" + (pick(2) ? " # mine" : "") + "\n";
        std::vector<std::string> path = {"profiles", name};
        // A profile's own provider and catalog are the user's, even when they name the managed ones.
        std::set<std::string> used = {"model", "model_provider", "model_catalog_json", "extra"};
        // In spite of its name the set lists the keys a profile may get; each is added or left out
        // by chance. They are recorded as the user's, so a write or clean that reached into a
        // profile would be noticed.
        for (const auto& key : used) {
          if (pick(2)) t += user_pair(path, key);
        }
        if (pick(2)) t += user_comment();
        break;
      }
      case 1: {
        std::string name = "user_" + std::to_string(counter++);
        t += "[model_providers." + name + "]\n" + user_comment();
        t += user_pair({"model_providers", name}, "base_url");
        break;
      }
      default: {
        std::string id = kManagedIds[pick(std::size(kManagedIds))];
        // The same table twice would be invalid TOML. For a repeated id the text stays empty, and
        // the check below then adds no table.
        if (!used_ids.insert(id).second) break;
        // The note is not recorded as a user comment. It stands in a section that may be removed,
        // so neither its loss nor its staying is judged.
        t += "[model_providers." + id + "]\nname = \"managed\"\n# managed note\n";
        if (pick(2)) t += "\n[model_providers." + id + ".auth]\ncommand = \"/old\"\n";
        managed = true;
      }
    }
    if (!t.empty()) tables.push_back({t + (pick(2) ? "\n" : ""), managed, !managed && pick(2) == 1});
  }
  std::shuffle(tables.begin(), tables.end(), rng);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // Decided after the shuffle. If a managed table comes right before, the comment is left out,
    // because it would fall in the managed section and might go with it. Above the first table it
    // follows the top-level lines and is allowed.
    if (tables[i].comment_above && (i == 0 || !tables[i - 1].managed)) doc.text += user_comment();
    doc.text += tables[i].text;
  }
  return doc;
}

// Compares the user's part only: each recorded path must hold an equal value in the result, and
// each comment must be there as a line. Other entries in the result are not looked at. An ASSERT
// in here returns to the caller, which carries on with its next step.
void expect_user_content_kept(const GeneratedDocument& doc, const toml::table& original, const std::string& result,
                              const char* stage) {
  SCOPED_TRACE(stage);
  auto tree = parse_toml(result);
  ASSERT_TRUE(tree.has_value()) << result;
  for (const auto& path : doc.user_keys) {
    const toml::node* before = at_path(original, path);
    const toml::node* after = at_path(*tree, path);
    // A missing path in the original would mean that the generator recorded a key it did not
    // write, not that the code under test lost it.
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(after != nullptr && same_node(*before, *after)) << path.back() << " in\n" << result;
  }
  std::set<std::string> lines;
  std::istringstream in(result);
  // Lines are trimmed and put in a set, so indentation, order and repetition do not matter, only
  // that the comment is still there.
  for (std::string line; std::getline(in, line);) lines.insert(core::trim(line));
  for (const auto& comment : doc.user_comments) EXPECT_TRUE(lines.contains(comment)) << comment << " in\n" << result;
}

TEST(CodexConfigProperty, UserKeysAndCommentsSurviveWriteAndClean) {
  // A fixed seed, so a failing round comes back on the next run with the same library.
  std::mt19937 rng(20240517);
  for (int round = 0; round < 120; ++round) {
    GeneratedDocument doc = generate_document(rng);
    SCOPED_TRACE(doc.text);
    auto original = parse_toml(doc.text);
    ASSERT_TRUE(original.has_value()) << "generator made an invalid document";

    TempDir dir;
    fs::path config = dir / "config.toml";
    write_bytes(config, doc.text);
    // Cleans without entries: no catalog path, provider ids or kept lines are known, and the
    // user's content must survive that as well.
    auto cleaned_original = clean_codex_config(config);
    ASSERT_TRUE(cleaned_original.ok()) << cleaned_original.error();
    // The clean may have deleted the file. Empty text then passes only if the document held no
    // user keys or comments.
    expect_user_content_kept(doc, *original, read_bytes(config).value_or(""), "clean of the original");
    EXPECT_EQ(managed_config_present(config).value_or(true), false);

    // Puts the document back, so that the write meets the managed and old entries which the first
    // clean may have removed.
    write_bytes(config, doc.text);
    auto written = write_codex_config(config, golden_state(), golden_command());
    ASSERT_TRUE(written.ok()) << written.error();
    expect_user_content_kept(doc, *original, *read_bytes(config), "write");
    EXPECT_TRUE(codex_config_matches(config, golden_state()));

    auto cleaned = clean_codex_config(config, golden_entries());
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    expect_user_content_kept(doc, *original, read_bytes(config).value_or(""), "clean after the write");
    EXPECT_EQ(managed_config_present(config, golden_entries()).value_or(true), false);
    // Stops after the first failing round, since the trace already prints its whole document and
    // further rounds would bury it.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace tessaly::setup
