/*
 * Runs the write and the clean of config.toml against each other and checks that only the managed
 * entries change. Four sources feed it: golden file pairs, hand-written user files, the toml-test
 * suite and documents generated from a fixed seed. Where the exact text matters the comparison is
 * by bytes; for the suite and the generated documents it is by parsed tree, with at_path and
 * with_managed_entries supplying the expected side. To get a user's file back byte for byte after
 * a setup, the lines the setup replaces must be read before the write and handed to the clean.
 */
#include "setup/codex_config_clean.hpp"

#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/text.hpp"
#include "fakes/toml_compare.hpp"
#include "setup/codex_config_facts.hpp"
#include "setup/codex_config_fixture.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/codex_user_lines.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using fakes::same_node;
using testing::golden_command;
using testing::golden_entries;
using testing::golden_state;
using testing::kGoldenDir;
using testing::kUsersOwnProvider;
using testing::parse_toml;
using transaction::testing::read_bytes;
using transaction::testing::TempDir;
using transaction::testing::write_bytes;

// Writes and cleans in turn, in a temporary home.
class CodexConfigRoundTrip : public testing::CodexConfigFile {};

// Follows one key per step from the root and gives nullptr when a key is missing or a value that
// is no table stands in the way. An empty path gives the root itself. The pointer refers into
// `root`, which must outlive it.
const toml::node* at_path(const toml::table& root, const std::vector<std::string>& path) {
  const toml::node* node = &root;
  for (const auto& part : path) {
    const auto* table = node->as_table();
    node = table ? table->get(part) : nullptr;
    if (node == nullptr) return nullptr;
  }
  return node;
}

// `tree` as write_codex_config leaves it for golden_state() and golden_command().
toml::table with_managed_entries(toml::table tree) {
  // The tree came in by value, so the caller's original stays as it was for the comparison after
  // the clean.
  auto state = golden_state();
  auto command = golden_command();
  tree.insert_or_assign("model", state.model);
  tree.insert_or_assign("model_provider", state.provider_id);
  // get_as gives null both for a missing key and for a value that is no string, and either way the
  // effort becomes "medium". Of the strings, "low" stays while "high" is replaced by "medium".
  const auto* effort = tree.get_as<std::string>("model_reasoning_effort");
  static const std::set<std::string> kept = {"none", "minimal", "low", "medium"};
  if (effort == nullptr || !kept.contains(effort->get())) tree.insert_or_assign("model_reasoning_effort", "medium");
  tree.insert_or_assign("model_catalog_json", *state.model_catalog_path);
  toml::array args;
  for (const auto& a : command.args) args.push_back(a);
  toml::table auth{{"command", command.command}, {"args", args}, {"timeout_ms", 5000}, {"refresh_interval_ms", 300000}};
  toml::table router{{"name", state.provider_display_name},
                     {"base_url", state.gateway_base_url},
                     {"wire_api", "responses"},
                     {"auth", auth}};
  // An existing model_providers must be a table, since the next line dereferences it unchecked.
  // The router entry is replaced as a whole: keys of an older one are not merged in.
  if (!tree.contains("model_providers")) tree.insert("model_providers", toml::table{});
  tree.get_as<toml::table>("model_providers")->insert_or_assign("tessaly_router", router);
  return tree;
}

// ---------------------------------------------------------------------------------------------
// Golden pairs: <name>.in.toml (absent for "absent"), <name>.write.toml, <name>.clean.toml.

struct GoldenCase {
  // The stem of the golden files and also the test's name, so it has to be unique and may hold
  // only letters, digits and underscores.
  const char* name;
  bool no_key = false;
  const char* write_error = nullptr;  // expected prefix when the write must fail
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class CodexConfigGolden : public testing::CodexConfigFile, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(CodexConfigGolden, WriteAndCleanGiveTheGoldenFiles) {
  const auto& c = GetParam();
  // Empty for "absent", where no file is put in place and the write has to create it.
  auto input = read_bytes(kGoldenDir / (std::string(c.name) + ".in.toml"));
  if (input) put(*input);

  InstallState state = golden_state();
  if (c.no_key) state.token_mode = "none";
  auto written = write(state);
  if (c.write_error) {
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().starts_with(c.write_error)) << written.error();
    // A refused write leaves the file as it was, byte for byte.
    EXPECT_EQ(contents(), input.value_or("<missing>"));
  } else {
    ASSERT_TRUE(written.ok()) << written.error();
    // The golden side stays an optional: if its file cannot be read the comparison fails instead
    // of passing against empty text.
    EXPECT_EQ(contents(), read_bytes(kGoldenDir / (std::string(c.name) + ".write.toml")));
    EXPECT_TRUE(codex_config_matches(config(), state));
    EXPECT_EQ(managed_config_present(config()).value_or(false), true);
  }

  if (!input) return;
  // The input goes back in place, so the clean is tested on the user's file and not on what the
  // write just left. This also runs for the cases whose write was refused.
  put(*input);
  auto expected = read_bytes(kGoldenDir / (std::string(c.name) + ".clean.toml"));
  ASSERT_TRUE(expected.has_value());
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  // The clean's result says whether it changed the file. For a case whose clean and input files
  // are equal it has to be false.
  EXPECT_EQ(*cleaned, *expected != *input);
  EXPECT_EQ(contents(), *expected);
  // A clean that succeeded leaves nothing that counts as managed.
  EXPECT_EQ(managed_config_present(config(), golden_entries()).value_or(true), false);
}

// The two cases with an error text expect the write to be refused: one for TOML that cannot be
// parsed, one for providers in an inline table. Only the start of the message is given, as the
// rest may depend on the file.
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

TEST_F(CodexConfigRoundTrip, AUsersOwnProviderUnderAnOlderIdIsTheUsers) {
  const std::pair<const char*, const char*> providers[] = {
      {"local_ollama", "http://127.0.0.1:11434/v1"},  {"local_lmstudio", "http://127.0.0.1:1234/v1"},
      {"orvane_gateway", "http://127.0.0.1:8080/v1"}, {"custom_noauth", "http://127.0.0.1:8000/v1"},
      {"orvane", "http://127.0.0.1:4000/v1"},
  };
  for (const auto& [id, address] : providers) {
    // The same provider as a section with its own header, as an inline value under
    // [model_providers], and as a dotted key. The first two also swap the order of model and
    // model_provider.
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
      EXPECT_EQ(managed_config_present(config(), golden_entries()).value_or(true), false);
      auto cleaned = clean_codex_config(config(), golden_entries());
      ASSERT_TRUE(cleaned.ok()) << cleaned.error();
      // Nothing names the id as the program's here: no markers, no helper, no provider_ids in the
      // entries. The clean therefore reports no change.
      EXPECT_FALSE(*cleaned);
      EXPECT_EQ(contents(), own);

      // Has to come before the write, which replaces the model and model_provider lines that are
      // to be given back.
      auto kept = user_lines_before_setup(config());
      ASSERT_TRUE(kept.ok() && kept->has_value()) << "the setup keeps the user's lines";
      ASSERT_TRUE(write().ok());
      auto tree = parse_toml(contents());
      ASSERT_TRUE(tree.has_value()) << contents();
      // The setup takes over the top-level choice of model and provider but leaves the user's
      // provider table in the file.
      EXPECT_NE(at_path(*tree, {"model_providers", id, "base_url"}), nullptr) << contents();
      EXPECT_EQ(contents().find("model = \"qwen3:8b\""), std::string::npos);
      cleaned = clean_codex_config(config(), golden_entries(**kept));
      ASSERT_TRUE(cleaned.ok()) << cleaned.error();
      EXPECT_EQ(contents(), own);
    }
  }
}

// A config.toml that is a link into the user's dotfiles, dangling before the write: the write goes
// through it, and a clean that leaves nothing removes the file behind it, not the link.
TEST_F(CodexConfigRoundTrip, ALinkAtTheConfigStaysThroughWriteAndClean) {
  const fs::path real = dir_ / "dotfiles/codex.toml";
  fs::create_directories(real.parent_path());
  fs::create_directories(config().parent_path());
  // The link's target does not exist yet; only its directory does.
  fs::create_symlink(real, config());
  ASSERT_TRUE(write().ok());
  EXPECT_TRUE(fs::is_symlink(config()));
  ASSERT_TRUE(fs::exists(real));
  std::string written = contents();
  const std::string effort = "model_reasoning_effort = \"medium\"\n";
  // The search has to hit: erase at npos throws std::out_of_range, which would end the test here.
  // The shortened text is written to the real path, leaving the link out of it.
  written.erase(written.find(effort), effort.size());
  write_bytes(real, written);
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  // is_symlink looks at the link itself, so it holds although the target is gone.
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_FALSE(fs::exists(real));
}

// ---------------------------------------------------------------------------------------------
// The user's own top-level lines for the keys a setup sets: kept by the first setup, given back by
// the clean in place of the program's.
TEST_F(CodexConfigRoundTrip, SetupsThenCleanWithTheKeptLinesGiveTheFileBackByteForByte) {
  const std::string bom = "\xEF\xBB\xBF";
  // An empty string and nullopt are different cases: after the clean the first must be an empty
  // file again and the second no file at all.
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
      // Removes the whole directory, so neither the round before nor its file decides what this
      // one finds; the "no file" case depends on it.
      fs::remove_all(config().parent_path());
      if (original) put(*original);
      std::optional<CodexUserLines> kept;
      for (int n = 0; n < setups; ++n) {
        // Read before the write of the same round. The first setup gets a value even when there is
        // no file, so that absence can be restored too.
        auto lines = user_lines_before_setup(config());
        ASSERT_TRUE(lines.ok()) << lines.error();
        // Only the first setup keeps; a later one finds the managed provider and leaves it alone.
        ASSERT_EQ(lines->has_value(), n == 0);
        // A second setup yields nothing to keep, and the guard stops it from wiping what the first
        // one kept.
        if (*lines) kept = **lines;
        ASSERT_TRUE(write().ok());
        ASSERT_TRUE(codex_config_matches(config(), golden_state())) << contents();
      }
      EXPECT_EQ(managed_config_present(config(), golden_entries(kept)).value_or(false), true);
      auto cleaned = clean_codex_config(config(), golden_entries(kept));
      ASSERT_TRUE(cleaned.ok()) << cleaned.error();
      EXPECT_TRUE(*cleaned);
      // Both sides are optionals, so a missing file equals only a missing original and never an
      // empty one.
      EXPECT_EQ(read_bytes(config()), original);
      EXPECT_EQ(managed_config_present(config(), golden_entries(kept)).value_or(true), false);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Every valid TOML 1.0 document of the toml-test suite as the user's file: after the write, the tree
// is the original plus exactly the managed entries; after a clean, the original again (with the
// reasoning effort the write settled on, which a clean leaves alone).

TEST(CodexConfigSuite, ManagedWriteAndCleanChangeOnlyTheManagedEntries) {
  fs::path root = fs::path(TESSALY_SHARED_DIR) / "testdata" / "toml-test";
  // The suite is test data outside this source file; without its list the test is skipped, not
  // failed.
  if (!fs::exists(root / "files-toml-1.0.0")) GTEST_SKIP() << "toml-test suite not found under " << root;
  std::ifstream list(root / "files-toml-1.0.0");
  std::string rel;
  int valid = 0, passed = 0;
  while (std::getline(list, rel)) {
    // The list names documents by relative path, one per line. Invalid ones and files of other
    // types are passed over and not counted.
    if (!rel.starts_with("valid/") || !rel.ends_with(".toml")) continue;
    ++valid;
    SCOPED_TRACE(rel);
    TempDir dir;
    fs::path config = dir / "config.toml";
    fs::copy_file(root / rel, config);
    toml::table original = toml::parse_file((root / rel).string());

    auto written = write_codex_config(config, golden_state(), golden_command());
    if (!written.ok()) {
      ADD_FAILURE() << written.error();
      // A refused write is recorded as a failure and the loop goes on to the next document. A
      // failed clean, by contrast, ends the whole test through its ASSERT.
      continue;
    }
    auto after_write = parse_toml(*read_bytes(config));
    toml::table expected = with_managed_entries(original);
    bool ok = after_write && same_node(*after_write, expected);
    EXPECT_TRUE(ok) << "after write:\n" << *read_bytes(config);

    auto cleaned = clean_codex_config(config, golden_entries());
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    // The clean may have deleted the file. Empty text parses to an empty table, which is the right
    // tree for a document that had no entries.
    auto after_clean = parse_toml(read_bytes(config).value_or(""));
    toml::table expected_clean = original;
    // Without kept lines a "medium" effort is taken for the program's and goes.
    const std::string effort = expected.get_as<std::string>("model_reasoning_effort")->get();
    // A document with "low" keeps it through both steps. One with "high", or with no effort, gets
    // "medium" from the write, and the clean then drops the key, so "high" does not come back
    // without kept lines.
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
  // An empty or unmatched list would otherwise pass without having tested a document.
  EXPECT_GT(valid, 0);
}

// ---------------------------------------------------------------------------------------------
// Generated user documents: every user key keeps its parsed value and every user comment line its
// text, after a write and after a clean (of the original and of the written file).

struct GeneratedDocument {
  // The text, and beside it what must survive: the path of each user key from the root, one
  // element per part, and the user's comment lines without their line ends.
  std::string text;
  std::vector<std::vector<std::string>> user_keys;
  std::vector<std::string> user_comments;
};

GeneratedDocument generate_document(std::mt19937& rng) {
  // Gives 0 to n - 1, so n must be at least 1. A pick(2) is an even chance.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Several values hold text that looks managed: a multi-line string contains a model line, a
  // provider header and a marker. Code that judged lines without tracking strings would cut into
  // the user's value.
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
  static const char* const kMarkers[] = {"# >>> Tessaly Managed Config", "# <<< Tessaly Managed Config",
                                         "  # >>> OrvaneCodex Gateway PoC", "# <<< OrvaneCodex Gateway PoC"};
  static const char* const kManagedIds[] = {"tessaly_router", "local_lmstudio", "local_ollama",
                                            "orvane_gateway", "custom_noauth",  "orvane"};

  GeneratedDocument doc;
  // Shared by keys, comments and table names, so no number is used twice and the document gets no
  // duplicate key from them.
  int counter = 0;
  // A user key in one of the forms TOML allows: bare, quoted, spaced or not, dotted.
  auto user_pair = [&](std::vector<std::string> table, const std::string& name) {
    std::string spelled = name;
    // Five outcomes: two quoted forms, one dotted, and the bare name for the remaining two. A
    // dotted `k` is spelled `k_d . "part"`, and the path recorded for it ends in k_d, part.
    switch (pick(5)) {
      case 0: spelled = "\"" + name + "\""; break;
      case 1: spelled = "'" + name + "'"; break;
      case 2:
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

  std::set<std::string> used_top;
  // Zero to six top-level items. They have to precede the tables, since in TOML a pair after a
  // header belongs to that header's table.
  for (int i = pick(7); i > 0; --i) {
    switch (pick(5)) {
      case 0: doc.text += user_pair({}, "user_key_" + std::to_string(counter++)); break;
      case 1: doc.text += user_comment(); break;
      case 2: {
        const auto& [key, line] = kManagedTopLevel[pick(std::size(kManagedTopLevel))];
        // Two spellings of one key, such as model and 'model', would make the document invalid, so
        // a key already used adds nothing. These lines are not recorded as the user's, because the
        // write replaces them.
        if (used_top.insert(key).second) doc.text += std::string(line) + "\n";
        break;
      }
      // Markers are drawn one at a time, so they may come unpaired or in the wrong order, and the
      // user's lines around them still have to survive.
      case 3: doc.text += std::string(kMarkers[pick(std::size(kMarkers))]) + "\n"; break;
      default: doc.text += "\n";
    }
  }

  // A table, and whether it is one of the managed sections (which end at the next header, so a
  // comment directly above that header belongs to the user only after a user table).
  struct Table {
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
        // A second header for the same id would be invalid TOML. The break leaves `t` empty, and
        // the check after the switch then drops the table.
        if (!used_ids.insert(id).second) break;
        t += "[model_providers." + id + "]\nname = \"managed\"\n# managed note\n";
        if (pick(2)) t += "\n[model_providers." + id + ".auth]\ncommand = \"/old\"\n";
        managed = true;
      }
    }
    if (!t.empty()) tables.push_back({t + (pick(2) ? "\n" : ""), managed, !managed && pick(2) == 1});
  }
  // Shuffled before the comments above headers are added, because whether such a comment is the
  // user's depends on which table ends up before it.
  std::shuffle(tables.begin(), tables.end(), rng);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // After a managed table the comment is left out, as it would fall within that section. With i
    // at 0 there is no table before, and the test comes first so that i - 1 is never taken from
    // zero.
    if (tables[i].comment_above && (i == 0 || !tables[i - 1].managed)) doc.text += user_comment();
    doc.text += tables[i].text;
  }
  return doc;
}

void expect_user_content_kept(const GeneratedDocument& doc, const toml::table& original, const std::string& result,
                              const char* stage) {
  SCOPED_TRACE(stage);
  auto tree = parse_toml(result);
  // An ASSERT in a helper returns only from the helper. The caller carries on and learns of it
  // through HasFailure.
  ASSERT_TRUE(tree.has_value()) << result;
  for (const auto& path : doc.user_keys) {
    const toml::node* before = at_path(original, path);
    const toml::node* after = at_path(*tree, path);
    // Null here means a path was recorded wrongly by the generator, not that the write or the
    // clean lost something.
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(after != nullptr && same_node(*before, *after)) << path.back() << " in\n" << result;
  }
  // Comments are looked up as whole trimmed lines, so one that got joined to other text counts as
  // lost. Their order and number are not checked.
  std::set<std::string> lines;
  std::istringstream in(result);
  for (std::string line; std::getline(in, line);) lines.insert(core::trim(line));
  for (const auto& comment : doc.user_comments) EXPECT_TRUE(lines.contains(comment)) << comment << " in\n" << result;
}

TEST(CodexConfigProperty, UserKeysAndCommentsSurviveWriteAndClean) {
  // With a fixed seed and the same standard library, a failing document comes up again on the next
  // run. The generator is shared by the rounds, so each document depends on the draws before it.
  std::mt19937 rng(20240517);
  for (int round = 0; round < 120; ++round) {
    GeneratedDocument doc = generate_document(rng);
    SCOPED_TRACE(doc.text);
    auto original = parse_toml(doc.text);
    ASSERT_TRUE(original.has_value()) << "generator made an invalid document";

    TempDir dir;
    fs::path config = dir / "config.toml";
    write_bytes(config, doc.text);
    // No entries are passed, so the clean has only the text itself to go by, without a catalog
    // path or kept lines.
    auto cleaned_original = clean_codex_config(config);
    ASSERT_TRUE(cleaned_original.ok()) << cleaned_original.error();
    expect_user_content_kept(doc, *original, read_bytes(config).value_or(""), "clean of the original");
    EXPECT_EQ(managed_config_present(config).value_or(true), false);

    // Puts the generated text back, so the write meets the old managed lines and not a file
    // already cleaned.
    write_bytes(config, doc.text);
    auto written = write_codex_config(config, golden_state(), golden_command());
    ASSERT_TRUE(written.ok()) << written.error();
    expect_user_content_kept(doc, *original, *read_bytes(config), "write");
    EXPECT_TRUE(codex_config_matches(config, golden_state()));

    auto cleaned = clean_codex_config(config, golden_entries());
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    expect_user_content_kept(doc, *original, read_bytes(config).value_or(""), "clean after the write");
    EXPECT_EQ(managed_config_present(config, golden_entries()).value_or(true), false);
    // Stops at the first document that fails, including one whose failure was recorded inside the
    // helper, so the output ends with the document to look at.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace tessaly::setup
