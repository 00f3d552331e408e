#include "setup/toml_editor.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "fakes/test_files.hpp"
#include "fakes/toml_compare.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::same_node;
constexpr auto npos = std::string_view::npos;

TomlKind expected_kind(const toml::node& n) {
  if (n.is_string()) return TomlKind::string;
  if (n.is_integer()) return TomlKind::integer;
  if (n.is_floating_point()) return TomlKind::floating;
  if (n.is_boolean()) return TomlKind::boolean;
  if (n.is_date() || n.is_time() || n.is_date_time()) return TomlKind::datetime;
  if (const auto* arr = n.as_array()) {
    bool header_form = !arr->empty() && arr->is_array_of_tables() && !arr->front().as_table()->is_inline();
    return header_form ? TomlKind::array_of_tables : TomlKind::array;
  }
  return n.as_table()->is_inline() ? TomlKind::inline_table : TomlKind::table;
}

std::optional<toml::table> parse_or_fail(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "edited document does not parse: " << e.description() << "\n" << text;
    return std::nullopt;
  }
}

// The TOML 1.0 files of the toml-test suite: every valid document lexes, renders back byte for byte,
// agrees with toml++ on every top-level key, and stays a correct document when each top-level key
// is removed or set.
TEST(TomlEditorSuite, ValidDocumentsRoundTripAndEditCleanly) {
  fs::path root = fs::path(TESSALY_SHARED_DIR) / "testdata" / "toml-test";
  if (!fs::exists(root / "files-toml-1.0.0")) GTEST_SKIP() << "toml-test suite not found under " << root;

  std::ifstream list(root / "files-toml-1.0.0");
  std::string rel;
  int valid = 0, passed = 0;
  while (std::getline(list, rel)) {
    if (!rel.ends_with(".toml")) continue;
    SCOPED_TRACE(rel);
    std::string text = read_file(root / rel);
    auto doc = TomlDocument::parse(text);
    if (!rel.starts_with("valid/")) {
      // Invalid documents may lex (the lexer checks syntax only), but then still render unchanged.
      if (doc) {
        EXPECT_EQ(doc->render(), text);
      }
      continue;
    }
    ++valid;
    int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->render(), text);

    toml::table tree = toml::parse(text);
    for (auto&& [k, v] : tree) {
      std::string key(k.str());
      SCOPED_TRACE("key " + key);
      EXPECT_EQ(doc->kind(key), expected_kind(v));
      if (v.is_string()) {
        EXPECT_EQ(doc->string_value(key), std::optional<std::string>(v.as_string()->get()));
      }

      TomlDocument removed = *doc;
      removed.remove({key});
      if (auto after = parse_or_fail(removed.render())) {
        toml::table expected = tree;
        expected.erase(key);
        EXPECT_TRUE(same_node(*after, expected)) << removed.render();
      }

      TomlDocument set = *doc;
      set.set(key, std::string("edited"));
      if (auto after = parse_or_fail(set.render())) {
        toml::table expected = tree;
        expected.insert_or_assign(key, "edited");
        EXPECT_TRUE(same_node(*after, expected)) << set.render();
      }
    }
    TomlDocument added = *doc;
    added.set("added_by_editor", std::int64_t{7});
    if (auto after = parse_or_fail(added.render())) {
      toml::table expected = tree;
      expected.insert_or_assign("added_by_editor", 7);
      EXPECT_TRUE(same_node(*after, expected)) << added.render();
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failures_before) {
      ++passed;
    }
  }
  std::cout << "toml-test: " << passed << " of " << valid << " valid TOML 1.0 documents pass\n";
  EXPECT_GT(valid, 0);
}

struct EditCase {
  const char* name;
  std::string input;
  std::function<void(TomlDocument&)> edit;
  std::string expected;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class TomlEditorEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(TomlEditorEdits, RendersExpectedText) {
  const auto& c = GetParam();
  auto doc = TomlDocument::parse(c.input);
  ASSERT_TRUE(doc.ok()) << doc.error();
  c.edit(*doc);
  EXPECT_EQ(doc->render(), c.expected);
}

void set_model(TomlDocument& d) { d.set("model", std::string("m")); }
void remove_ollama(TomlDocument& d) { d.remove({"model_providers", "local_ollama"}); }
void append_router(TomlDocument& d) {
  d.append_tables({TomlTable{{"model_providers", "r"}, {{"k", std::string("v")}}}});
}

INSTANTIATE_TEST_SUITE_P(
    Set, TomlEditorEdits,
    ::testing::Values(
        EditCase{"InPlaceWrittenPlainKeepingTheComment", "\"model\" = 1 # mine\nx = 2\n", set_model,
                 "model = \"m\" # mine\nx = 2\n"},
        EditCase{"InPlaceKeepsTheIndentation", "  model='x'\t# mine\n", set_model, "  model = \"m\"\t# mine\n"},
        EditCase{"InPlaceFromTheTightForm", "model_provider=\"openai\"\n",
                 [](TomlDocument& d) { d.set("model_provider", std::string("p")); }, "model_provider = \"p\"\n"},
        EditCase{"MultiLineValueReplacedWhole", "model = \"\"\"\nx\n\"\"\"  # c\nother = [\n  1,\n]\n", set_model,
                 "model = \"m\"  # c\nother = [\n  1,\n]\n"},
        EditCase{"NewKeyAfterLastTopLevelPair", "a = [\n  1,\n]\n# note\n\n[t]\nb = 2\n", set_model,
                 "a = [\n  1,\n]\nmodel = \"m\"\n# note\n\n[t]\nb = 2\n"},
        EditCase{"NewKeyBeforeCommentsLeadingIntoFirstTable", "# top\n\n# about t\n[t]\nb = 2\n", set_model,
                 "# top\n\nmodel = \"m\"\n\n# about t\n[t]\nb = 2\n"},
        EditCase{"LastLineWithoutLineEnd", "a = 1 # end", set_model, "a = 1 # end\nmodel = \"m\"\n"},
        EditCase{"TableFormReplacedByPair", "[model]\nx = 1\n[model.sub]\ny = 2\n[other]\nz = 3\n", set_model,
                 "model = \"m\"\n\n[other]\nz = 3\n"},
        EditCase{"DottedFormReplacedByPair", "model.x = 1\nmodel . 'y' = 2\nkeep = 3\n", set_model,
                 "keep = 3\nmodel = \"m\"\n"},
        EditCase{"LineEndsAroundTheEditKept", "a = 1\r\nmodel = 'x'\r\n[t]\r\n", set_model,
                 "a = 1\r\nmodel = \"m\"\r\n[t]\r\n"},
        EditCase{"ByteOrderMarkKept",
                 "\xEF\xBB\xBF"
                 "a = 1\n",
                 set_model,
                 "\xEF\xBB\xBF"
                 "a = 1\nmodel = \"m\"\n"},
        EditCase{"ValuesEscaped", "",
                 [](TomlDocument& d) {
                   d.set("k", std::vector<std::string>{"a\"b", "c\\d"});
                 },
                 "k = [\"a\\\"b\", \"c\\\\d\"]\n"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Remove, TomlEditorEdits,
    ::testing::Values(
        EditCase{"QuotedHeaderWithBody",
                 "[model_providers.\"local_ollama\"]\nname = \"x\"\n\n[model_providers.other]\nname = \"y\"\n",
                 remove_ollama, "[model_providers.other]\nname = \"y\"\n"},
        EditCase{"SpacedLiteralSubTable", "a = 1\n[ model_providers . 'local_ollama' . auth ]\ncommand = \"c\"\n",
                 remove_ollama, "a = 1\n"},
        EditCase{"ArrayOfTables", "[[model_providers.local_ollama]]\nname = \"x\"\n[[model_providers.local_ollama]]\n",
                 remove_ollama, ""},
        EditCase{"DottedAtRootSiblingKept",
                 "model_providers.local_ollama.name = \"x\"\nmodel_providers.local_ollama_2.name = \"y\"\n",
                 remove_ollama, "model_providers.local_ollama_2.name = \"y\"\n"},
        EditCase{"DottedInsideTable", "[model_providers]\nlocal_ollama.name = \"x\" # c\nother.name = \"y\"\n",
                 remove_ollama, "[model_providers]\nother.name = \"y\"\n"},
        EditCase{"InlineTableInsideTable",
                 "[model_providers]\n\"local_ollama\" = { name = \"x\", auth = { command = \"c\" } }\nother = {}\n",
                 remove_ollama, "[model_providers]\nother = {}\n"},
        EditCase{"OtherTablesWithTheNameKept", "[profiles.local_ollama]\nx = 1\n[model_providers]\nlocal = 1\n",
                 remove_ollama, "[profiles.local_ollama]\nx = 1\n[model_providers]\nlocal = 1\n"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Append, TomlEditorEdits,
    ::testing::Values(
        EditCase{"AtTheEndAfterTheCommentsAndTablesOfTheUser", "[model_providers.other]\nx = 1\n\n# about tui\n[tui]\n",
                 append_router,
                 "[model_providers.other]\nx = 1\n\n# about tui\n[tui]\n\n[model_providers.r]\nk = \"v\"\n"},
        EditCase{"AtEndWithoutSiblings", "a = 1", append_router, "a = 1\n\n[model_providers.r]\nk = \"v\"\n"},
        EditCase{"IntoEmptyDocument", "", append_router, "[model_providers.r]\nk = \"v\"\n"},
        EditCase{"QuotedKeysWhereNeeded", "",
                 [](TomlDocument& d) {
                   d.append_tables({TomlTable{{"a.b", "c"}, {{"", std::int64_t{1}}, {"d e", std::int64_t{2}}}}});
                 },
                 "[\"a.b\".c]\n\"\" = 1\n\"d e\" = 2\n"}),
    [](const auto& info) { return info.param.name; });

TEST(TomlEditorKind, TellsHowModelProvidersIsWritten) {
  struct Case {
    std::string text;
    TomlKind kind;
  };
  const Case cases[] = {
      {"model_providers = { a = 1 }\n", TomlKind::inline_table},
      {"[[model_providers]]\nname = 1\n", TomlKind::array_of_tables},
      {"model_providers = [ { a = 1 } ]\n", TomlKind::array},
      {"model_providers.a.b = 1\n", TomlKind::table},
      {"[model_providers.a]\n", TomlKind::table},
      {"[[model_providers.a]]\n", TomlKind::table},
      {"'model_providers' = \"x\"\n", TomlKind::string},
      {"[other]\nmodel_providers = 1\n", TomlKind::absent},
  };
  for (const auto& c : cases) {
    auto doc = TomlDocument::parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    EXPECT_EQ(doc->kind("model_providers"), c.kind) << c.text;
  }
}

TEST(TomlEditorStrings, WrittenStringsReadBackExactly) {
  const std::string samples[] = {
      "C:\\Users\\a b\\tessaly",
      "say \"hi\"",
      "tab\tline\nreturn\r",
      std::string("\x01\x1f\x7f", 3),
      "中文 ü",
      "'''\"\"\"",
      "#not a comment",
  };
  for (const auto& s : samples) {
    auto tree = toml::parse("k = " + toml_basic_string(s) + "\n" + toml_key(s) + " = 1\n");
    EXPECT_EQ(tree["k"].value<std::string>(), s);
    EXPECT_TRUE(tree.contains(s));
  }
}

TEST(TomlEditorErrors, NameTheLine) {
  auto doc = TomlDocument::parse("a = 1\nb = \"open\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().find("line 2"), std::string::npos) << doc.error();
}

TEST(TomlEditorErrors, RefuseValuesNestedDeeperThanTomlPlusPlusReads) {
  auto arrays = [](std::size_t n) { return "a = " + std::string(n, '[') + std::string(n, ']') + "\n"; };
  auto inline_tables = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "{b = ";
    text += "1";
    for (std::size_t i = 0; i < n; ++i) text += "}";
    return text;
  };
  auto tables = [&](std::size_t n) { return "a = " + inline_tables(n) + "\n"; };
  auto mixed = [&](std::size_t n) { return "a = [" + inline_tables(n - 1) + "]\n"; };
  const std::tuple<std::string, bool> cases[] = {
      {arrays(256), true}, {arrays(257), false}, {tables(256), true},    {tables(257), false},
      {mixed(256), true},  {mixed(257), false},  {arrays(50000), false}, {tables(50000), false},
  };
  for (const auto& [text, ok] : cases) {
    auto doc = TomlDocument::parse(text);
    EXPECT_EQ(doc.ok(), ok) << text.substr(0, 40) << "... (" << text.size() << " bytes)";
    bool tomlpp_ok = true;
    try {
      (void)toml::parse(text);
    } catch (const toml::parse_error&) {
      tomlpp_ok = false;
    }
    // toml++ also counts the innermost scalar as a level, so it refuses a little earlier.
    EXPECT_TRUE(doc.ok() || !tomlpp_ok) << "toml++ reads what the editor refuses: " << text.size() << " bytes";
    if (!ok) {
      EXPECT_FALSE(tomlpp_ok);
    }
  }
}

TEST(TomlLineScan, GroupsContinuationLinesAndFindsComments) {
  struct Case {
    std::vector<std::string_view> lines;
    std::vector<bool> continuation;
    std::vector<std::size_t> comment_at;
  };
  const Case cases[] = {
      {{"a = \"\"\"", "x # not a comment", "[t]", "\"\"\"  # c"}, {false, true, true, true}, {npos, npos, npos, 5}},
      {{"arr = [ # c", "  1, # d", "]", "b = 1"}, {false, true, true, false}, {8, 5, npos, npos}},
      {{"s = \"# x\" # y", "t = '#'"}, {false, false}, {10, npos}},
      {{"q = '''it''s'''", "u = \"\"\"a\"\"\"\"\"", "v = 1"}, {false, false, false}, {npos, npos, npos}},
      // A value that never closes covers its own line only.
      {{"bad = \"\"\"", "next = 1 # c"}, {false, false}, {npos, 9}},
      {{"[a] # [", "b = 1"}, {false, false}, {4, npos}},
  };
  for (const auto& c : cases) {
    auto scans = scan_toml_lines(c.lines);
    ASSERT_EQ(scans.size(), c.lines.size());
    for (std::size_t i = 0; i < scans.size(); ++i) {
      EXPECT_EQ(scans[i].continuation, c.continuation[i]) << c.lines[i];
      EXPECT_EQ(scans[i].comment_at, c.comment_at[i]) << c.lines[i];
    }
  }
}

TEST(TomlTableHeader, AcceptsATrailingComment) {
  const std::pair<std::string_view, bool> cases[] = {
      {"[a] # x", true}, {"[[a.b]]#x", true}, {"[\"a]b\"] # c", true}, {" [ a . 'b' ] ", true},
      {"[a", false},     {"[a] x", false},    {"a = [1]", false},      {"[[a] ]", false},
  };
  for (const auto& [line, header] : cases) EXPECT_EQ(is_toml_table_header(line), header) << line;
}

}  // namespace
}  // namespace tessaly::setup
