/*
 * Checks how the managed entries get into a config.toml and how the token helper command is built.
 * The fixture tests put a text in the file, run the writer and then look at the result both as raw
 * bytes, for place, quoting and comments, and as parsed TOML, for values. One of them also runs
 * the clean-up over the written file, since the two must agree on the form of a managed line. The
 * error table calls the writer directly in a fresh temporary directory per case and compares the
 * file before and after the failure.
 */
#include "setup/codex_config_writer.hpp"

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "files/file_ops.hpp"
#include "setup/codex_config_clean.hpp"
#include "setup/codex_config_fixture.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using testing::golden_command;
using testing::golden_entries;
using testing::golden_state;
using testing::parse_toml;
using transaction::testing::read_bytes;
using transaction::testing::TempDir;
using transaction::testing::write_bytes;

// The writer of the managed entries, in a temporary home.
class CodexConfigWriter : public testing::CodexConfigFile {};

// An accepted value keeps its whole line, with its quote style and trailing comment; a refused one
// reads "medium" afterwards. The match is exact: "Low" is refused although "low" is kept, and so
// are a number, an array and a table of that name.
TEST_F(CodexConfigWriter, ReasoningEffortIsKeptOnlyForTheFourLowLevels) {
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
      // Comparing bytes at the start of the file shows that the line was neither reformatted nor
      // moved below the managed entries.
      EXPECT_TRUE(contents().starts_with(line + "\n")) << contents();
    } else {
      EXPECT_EQ((*tree)["model_reasoning_effort"].value<std::string>(), "medium");
    }
  }
}

// Managed keys in forms the disconnect's line filter does not know are rewritten in its form, in
// their place, so that a later disconnect always finds them.
TEST_F(CodexConfigWriter, ManagedKeysInOtherFormsAreRewrittenInPlaceForTheFilter) {
  // Three spellings that are valid TOML but differ from the writer's own: no spaces around the
  // equals sign, a quoted key, and a literal string. The comment after the model must survive the
  // rewrite.
  put("model_provider=\"openai\"\n\"model\" = \"o3\" # pinned\nmodel_catalog_json='/old/models.json'\nkeep = 1\n");
  ASSERT_TRUE(write().ok());
  EXPECT_TRUE(
      contents().starts_with("model_provider = \"tessaly_router\"\nmodel = \"gpt-5-codex\" # pinned\n"
                             "model_catalog_json = \""))
      << contents();
  // The clean-up takes the rewritten model line whole, so "# pinned", which the write had kept,
  // goes with it.
  auto cleaned = clean_codex_config(config(), golden_entries());
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  // Without kept lines the reasoning effort the program wrote goes with its provider.
  EXPECT_EQ(contents(), "keep = 1\n");
  auto present = managed_config_present(config(), golden_entries());
  ASSERT_TRUE(present.ok());
  EXPECT_FALSE(*present);

  put("model=\"old\"\nmodel_catalog_json=\"/old/models.json\"\nkeep = 1\n");
  InstallState state = golden_state();
  // With no catalog path in the state, an old model_catalog_json line has to be removed, not left
  // pointing at the old file. The model is replaced on its own line, while the provider, absent
  // before, is added after the user's last key.
  state.model_catalog_path.reset();
  ASSERT_TRUE(write(state).ok());
  EXPECT_TRUE(contents().starts_with("model = \"gpt-5-codex\"\nkeep = 1\nmodel_provider = ")) << contents();
  EXPECT_EQ(contents().find("model_catalog_json"), std::string::npos);
}

TEST_F(CodexConfigWriter, PathsAreWrittenAsStringsCodexReadsBackExactly) {
  // The arguments hold an apostrophe, which a single-quoted TOML string can't contain, beside
  // double quotes and backslashes, which a basic string must escape. The values are compared after
  // parsing, so the test doesn't fix the quoting used.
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

// One way for a write to fail: arrange prepares the disk, adjust_state alters the golden state,
// and failing_op, when set, makes that file operation fail.
struct WriteErrorCase {
  const char* name;
  std::function<void(const fs::path& config)> arrange;
  std::function<void(InstallState&)> adjust_state;
  bool with_command;
  std::optional<files::FsOp> failing_op;
  // Only the start of the message is compared, so details that follow it may vary.
  const char* prefix;
};

TEST(CodexConfigWriteErrors, LeaveTheFileAsItWas) {
  auto nothing = [](InstallState&) {};
  // The first case puts a plain file where the "home" directory belongs, so ".codex" can't be
  // created under it. The byte 0xFF never occurs in UTF-8: in the file it stops the read, in the
  // model name it stops the check of the finished text before anything is written.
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
    // Read after arrange, so that the comparison at the end sees only what the writer did.
    auto before = read_bytes(config);
    InstallState state = golden_state();
    c.adjust_state(state);
    std::optional<files::ScopedFaultHook> hook;
    if (c.failing_op) {
      // A nonzero errno fails the operation and 0 lets it go ahead, so steps before the rename
      // really run.
      hook.emplace([op = *c.failing_op](files::FsOp o, const fs::path&) { return o == op ? EIO : 0; });
    }
    auto written = write_codex_config(config, state, c.with_command ? std::optional(golden_command()) : std::nullopt);
    // Ends the injected fault before the file is read back.
    hook.reset();
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().starts_with(c.prefix)) << written.error();
    EXPECT_EQ(read_bytes(config), before);
  }
}

TEST(TokenHelperCommandTest, NamesTheRunningExecutableTheStateFileAndTheService) {
  TempDir dir;
  auto command = token_helper_command(dir / "runtime", "http://127.0.0.1:8080/v1");
  ASSERT_TRUE(command.ok()) << command.error();
  // The link names the test's own binary, which is the running program here.
  EXPECT_EQ(fs::path(command->command), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(command->args, (std::vector<std::string>{"--tessaly-token-helper", (dir / "runtime/config.json").string(),
                                                     "http://127.0.0.1:8080/v1"}));
}

// One path is bad at a time, so each is shown to be checked by itself. Passing the executable in
// lets the test use a path it could not easily run from.
TEST(TokenHelperCommandTest, RefusesPathsThatAreNotUtf8) {
  auto bad_runtime = token_helper_command_for("/opt/tessaly", "/home/\xff/runtime", "http://h/v1");
  ASSERT_FALSE(bad_runtime.ok());
  EXPECT_TRUE(bad_runtime.error().starts_with("定位 Tessaly失败: ")) << bad_runtime.error();
  auto bad_executable = token_helper_command_for("/opt/\xfe/tessaly", "/home/u/runtime", "http://h/v1");
  ASSERT_FALSE(bad_executable.ok());
  EXPECT_TRUE(bad_executable.error().starts_with("定位 Tessaly失败: ")) << bad_executable.error();
}

}  // namespace
}  // namespace tessaly::setup
