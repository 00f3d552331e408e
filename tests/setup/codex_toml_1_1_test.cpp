// config.toml as Codex reads it, TOML 1.1: the rules, the writer and the editor's lexer read what
// the Codex CLI loads and refuse what it refuses. The CLI from tests/node is asked about each case
// where it is installed.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "fakes/codex_cli.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "fakes/toml_compare.hpp"
#include "official_app/codex_cli_load.hpp"
#include "setup/codex_config_load.hpp"
#include "setup/codex_config_text.hpp"
#include "setup/codex_config_writer.hpp"
#include "setup/toml_editor.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using fakes::same_node;

// Whether the real Codex CLI loads `text` as its config.toml; none without the CLI. A CLI that does
// not answer in time (a busy machine) is asked again.
std::optional<bool> codex_loads(const std::string& text) {
  const auto cli = fakes::real_codex_cli();
  if (!cli) return std::nullopt;
  fakes::TempDir home("codex-home");
  fakes::write_file(home / "config.toml", text);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto load = official_app::load_config_with_cli(*cli, home.path());
    if (load.outcome != official_app::CodexConfigLoad::Outcome::no_answer)
      return load.outcome == official_app::CodexConfigLoad::Outcome::loaded;
  }
  ADD_FAILURE() << "the Codex CLI did not answer for:\n" << text;
  return std::nullopt;
}

InstallState managed_state() {
  InstallState s;
  s.provider_id = "tessaly_router";
  s.provider_display_name = "Tessaly Router";
  s.model = "m";
  s.gateway_base_url = "http://127.0.0.1:9/v1";
  s.token_mode = "static";
  s.model_catalog_path = "/home/u/runtime/models.json";
  return s;
}

TokenHelperCommand helper_command() {
  return {"/opt/tessaly", {"--tessaly-token-helper", "/home/u/runtime/config.json", "http://127.0.0.1:9/v1"}};
}

// The tree without what a write of managed_state() sets.
toml::table users_part(toml::table tree) {
  for (const char* key : {"model", "model_provider", "model_reasoning_effort", "model_catalog_json"}) tree.erase(key);
  if (auto* providers = tree.get_as<toml::table>("model_providers")) {
    providers->erase("tessaly_router");
    if (providers->empty()) tree.erase("model_providers");
  }
  return tree;
}

// Every line of `users` is in `written`, unchanged and in order (the write gives CR LF line ends
// as LF).
bool keeps_lines(const std::string& users, const std::string& written) {
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with('\r')) line.pop_back();
      out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> wanted = lines(users);
  const std::vector<std::string> have = lines(written);
  std::size_t at = 0;
  for (const std::string& line : have)
    if (at < wanted.size() && line == wanted[at]) ++at;
  return at == wanted.size();
}

// `text` as a user's config.toml: a setup's write succeeds, keeps every line of it and every value
// but the managed ones, and gives a text that parses again.
void expect_written_over(const std::string& text) {
  const toml::table original = parse_toml(text).value();
  fakes::TempDir dir;
  const fs::path config = dir / "config.toml";
  fakes::write_file(config, text);
  EXPECT_TRUE(check_config_before_setup(config).ok()) << check_config_before_setup(config).error();
  auto written = write_codex_config(config, managed_state(), helper_command());
  ASSERT_TRUE(written.ok()) << written.error();
  const std::string after = fakes::read_file(config);
  EXPECT_TRUE(keeps_lines(text, after)) << after;
  auto tree = parse_toml(after);
  ASSERT_TRUE(tree.ok()) << tree.error() << "\n" << after;
  EXPECT_TRUE(same_node(users_part(*tree), original)) << after;
  EXPECT_FALSE(codex_rules_refusal(after)) << after;
}

// Each form TOML 1.1 adds (and how Codex reads inline tables) against its TOML 1.0 spelling.
TEST(CodexToml11, FormsCodexLoadsReadAsTheirToml10Spelling) {
  struct Case {
    const char* name;
    std::string text;     // as the user writes it
    std::string as_toml;  // the same values in TOML 1.0
  };
  const Case cases[] = {
      {"escape", "prompt = \"\\e[1mbold\\e[0m\"\n", "prompt = \"\\u001B[1mbold\\u001B[0m\"\n"},
      {"hex escapes", "name = \"S\\xf8rmirb\\xE6ren\\x00\"\n", "name = \"S\\u00f8rmirb\\u00E6ren\\u0000\"\n"},
      {"escaped backslashes stay", "a = \"\\\\e \\\\x41\"\n", "a = '\\e \\x41'\n"},
      {"multi-line", "a = \"\"\"\n\\e\\x41\\\n  b\"\"\"\n", "a = \"\\u001BAb\"\n"},
      {"literals stay", "a = '\\e'\nb = '''\\x41'''\n", "a = '\\e'\nb = '\\x41'\n"},
      {"keys", "\"\\x41\\e\" = 1\n[\"\\x42\"]\nk = 1\n", "\"A\\u001B\" = 1\n[B]\nk = 1\n"},
      {"times without seconds",
       "t = 13:37\nd = 1979-05-27 07:32\nz = 1979-05-27T07:32Z\no = 1979-05-27t07:32-07:00\na = [07:32,08:15]\n",
       "t = 13:37:00\nd = 1979-05-27 07:32:00\nz = 1979-05-27T07:32:00Z\no = 1979-05-27T07:32:00-07:00\n"
       "a = [07:32:00, 08:15:00]\n"},
      {"an inline table over lines",
       "env = {\n  A = \"1\", # first\n  # between\n  B = [1,\n    2],\n  c = { d = 07:32, },\n}\n",
       "env = { A = \"1\", B = [1, 2], c = { d = 07:32:00 } }\n"},
      {"line ends around the equals sign", "t = { a\n= 1, b = # why\n  2 }\n", "t = { a = 1, b = 2 }\n"},
      {"CR LF", "t = {\r\n  a = 1,\r\n}\r\nu = { b = 2, }\r\n", "t = { a = 1 }\nu = { b = 2 }\n"},
      {"empty over lines", "t = {\n}\n", "t = {}\n"},
      {"in a table and an array", "[s]\nv = [ { a = 1,\n}, {\n b = 2 } ]\n", "[s]\nv = [ { a = 1 }, { b = 2 } ]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = parse_toml(c.text);
    ASSERT_TRUE(tree.ok()) << tree.error();
    EXPECT_TRUE(same_node(*tree, toml::parse(c.as_toml))) << *tree;
    EXPECT_FALSE(codex_rules_refusal(c.text)) << codex_rules_refusal(c.text)->detail;
    auto doc = TomlDocument::parse(c.text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->render(), c.text);
    for (auto&& [key, node] : *tree) {
      if (const auto* value = node.as_string()) {
        EXPECT_EQ(doc->string_value(key.str()), value->get()) << key;
      }
    }
    expect_written_over(c.text);
    if (auto loads = codex_loads(c.text)) {
      EXPECT_TRUE(*loads) << "the Codex CLI refuses it";
    }
  }
}

// What the Codex CLI refuses near those forms, the forms that toml++'s own switch for unreleased
// features would have let in among them, stays refused, at its line.
TEST(CodexToml11, WhatCodexRefusesStaysRefused) {
  struct Case {
    const char* name;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"short hex escape", "a = \"\\x4\"\n", 1},
      {"hex escape not hex", "a = 1\nb = \"\\xg0\"\n", 2},
      {"bare x", "a = \"\\x\"\n", 1},
      {"comma alone", "t = {,}\n", 1},
      {"two commas", "t = { a = 1,, }\n", 1},
      {"line end after a dot", "t = { a.\nb = 1 }\n", 1},
      {"line end before a dot", "t = { a\n.b = 1 }\n", 1},
      {"line end inside a date-time", "t = { a = 1979-05-27\n07:32 }\n", 2},
      {"control character in a comment", "t = { a = 1, # \x01\n}\n", 1},
      {"fraction without seconds", "t = 07:32.5\n", 1},
      {"time with an offset", "t = 13:37Z\n", 1},
      {"one-digit hour", "t = 7:32\n", 1},
      {"line end at the top level", "a\n= 1\n", 1},
      {"unclosed inline table", "t = { a = 1,\nb = 2\n", 3},
      {"hexadecimal float", "a = 0x1p1\n", 1},
      {"plus in a bare key", "a+b = 1\n", 1},
      {"non-ASCII bare key", "\xD0\xBA\xD0\xBB = 1\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_toml(c.text).ok());
    auto refusal = codex_rules_refusal(c.text);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, CodexConfigRefusal::Kind::unparsable);
    EXPECT_EQ(refusal->line, c.line) << refusal->detail;
    if (auto loads = codex_loads(c.text)) {
      EXPECT_FALSE(*loads) << "the Codex CLI loads it";
    }
  }
}

// A break after rewritten forms is named at its place in the user's text, not in the 1.0 form
// the parser read.
TEST(CodexToml11, AFailureIsNamedAtItsPlaceInTheUsersText) {
  const std::string tail = "bad = \"\xC3\xA9\" nope\n";
  const auto alone = std::get<TomlParseFailure>(parse_toml_as_codex(tail));
  const std::string text = "env = {\n  a = \"\\e\", # c\n  b = 07:32,\n}\nt = 07:32\n" + tail;
  const auto failure = std::get<TomlParseFailure>(parse_toml_as_codex(text));
  EXPECT_EQ(failure.line, 6u);
  EXPECT_EQ(failure.column, alone.column);
  EXPECT_EQ(failure.description, alone.description);

  auto inside = codex_rules_refusal("x = { a = \"\\x41\", # ok\n  b = \"\\x4\" }\n");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->line, 2);
  EXPECT_NE(inside->detail.find("第 2 行"), std::string::npos) << inside->detail;
}

// toml-test's JSON form of a value, as the value "v" of a table.
toml::table expected_value(const nlohmann::json& json) {
  toml::table holder;
  if (json.is_array()) {
    toml::array array;
    for (const auto& item : json) array.push_back(*expected_value(item).get("v"));
    holder.insert("v", std::move(array));
  } else if (json.size() == 2 && json.contains("type") && json.contains("value") && json["type"].is_string()) {
    const std::string type = json["type"];
    const std::string value = json["value"];
    // Every kind but a string as TOML writes it: toml-test's texts for them are TOML's own.
    if (type == "string") {
      holder.insert("v", value);
    } else if (type == "float") {
      holder.insert("v", std::strtod(value.c_str(), nullptr));
    } else {
      holder = toml::parse("v = " + value);
    }
  } else {
    toml::table table;
    for (const auto& [key, item] : json.items()) table.insert(key, *expected_value(item).get("v"));
    holder.insert("v", std::move(table));
  }
  return holder;
}

std::set<std::string> toml10_list(const fs::path& root) {
  std::set<std::string> out;
  std::ifstream list(root / "files-toml-1.0.0");
  for (std::string rel; std::getline(list, rel);) out.insert(rel);
  return out;
}

std::vector<std::string> toml_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const char* folder : {"valid", "invalid"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (entry.is_regular_file() && entry.path().extension() == ".toml")
        out.push_back(entry.path().lexically_relative(root).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// toml-test's TOML 1.1 cases (the files its TOML 1.0 list leaves out): each valid one reads with
// the values its JSON gives, lexes back to its bytes and is written over; each invalid one is
// refused.
TEST(CodexToml11Suite, TomlTestsOneOneCasesReadAsCodexReadsThem) {
  const fs::path root = fs::path(TESSALY_SHARED_DIR) / "testdata" / "toml-test";
  if (!fs::exists(root / "files-toml-1.0.0")) GTEST_SKIP() << "toml-test suite not found under " << root;
  const std::set<std::string> toml10 = toml10_list(root);
  int valid = 0, invalid = 0;
  for (const std::string& rel : toml_files(root)) {
    if (toml10.contains(rel)) continue;
    SCOPED_TRACE(rel);
    const std::string text = fakes::read_file(root / rel);
    if (rel.starts_with("invalid/")) {
      ++invalid;
      EXPECT_TRUE(codex_rules_refusal(text)) << "read as TOML";
      continue;
    }
    ++valid;
    EXPECT_FALSE(codex_rules_refusal(text)) << codex_rules_refusal(text)->detail;
    auto tree = parse_toml(text);
    ASSERT_TRUE(tree.ok()) << tree.error();
    fs::path json = root / rel;
    json.replace_extension(".json");
    const toml::table expected = expected_value(nlohmann::json::parse(fakes::read_file(json)));
    EXPECT_TRUE(same_node(*tree, *expected.get("v"))) << *tree;
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->render(), text);
    expect_written_over(text);
  }
  std::cout << "toml-test: " << valid << " valid and " << invalid << " invalid TOML 1.1 cases\n";
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// toml-test's invalid TOML 1.0 cases: each is refused, or is one that TOML 1.1 allows and the Codex
// CLI loads.
TEST(CodexToml11Suite, InvalidToml10CasesAreRefusedUnlessCodexLoadsThem) {
  const fs::path root = fs::path(TESSALY_SHARED_DIR) / "testdata" / "toml-test";
  if (!fs::exists(root / "files-toml-1.0.0")) GTEST_SKIP() << "toml-test suite not found under " << root;
  if (!fakes::real_codex_cli()) GTEST_SKIP() << "no Codex CLI in tests/node";
  int allowed = 0;
  for (const std::string& rel : toml10_list(root)) {
    if (!rel.starts_with("invalid/") || !rel.ends_with(".toml")) continue;
    const std::string text = fakes::read_file(root / rel);
    if (codex_rules_refusal(text)) continue;
    SCOPED_TRACE(rel);
    ++allowed;
    EXPECT_EQ(codex_loads(text), std::optional(true)) << "read as TOML, but the Codex CLI refuses it";
    expect_written_over(text);
  }
  std::cout << "toml-test: " << allowed << " invalid TOML 1.0 cases that TOML 1.1 allows\n";
  EXPECT_GT(allowed, 0);
}

}  // namespace
}  // namespace tessaly::setup
