// What the Codex CLI makes of config.toml, kept across starts: each status read runs in a new driver
// process, as each start of the program makes its first one, beside npm's layout of the CLI whose
// platform program is a script of the test's making that counts how often it is asked to load the
// file and answers as the flag files beside it say.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/command_runner.hpp"
#include "core/json.hpp"
#include "fakes/codex_cli.hpp"
#include "fakes/saved_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"
#include "official_app/cli_version_cache.hpp"

namespace tessaly::official_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConfigVerdictAcrossStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.c_str(), 1);
    unsetenv("USERPROFILE");
    unsetenv("XDG_CACHE_HOME");
    unsetenv("CODEX_HOME");
    const std::string body =
        "case \"$1\" in\n"
        "  --version) echo 'codex-cli 1.0.0' ;;\n"
        "  *) echo ask >> '" +
        runs_file_.string() + "'\n     if [ -e '" + slow_.string() + "' ]; then exec sleep 600; fi\n     if [ -e '" +
        refuse_.string() +
        "' ]; then printf 'Error: failed to load configuration\\n\\nCaused by:\\n    the "
        "stand-in refuses\\n' >&2; exit 1; fi ;;\n"
        "esac";
    auto cli = fakes::npm_codex_layout(home_ / ".npm-global", body);
    if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
    setenv("PATH", (cli->parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
    fs::create_directories(home_ / ".codex");
    ASSERT_TRUE(fakes::wait_settled(fakes::npm_platform_program(home_ / ".npm-global")));
  }

  int asks() const {
    std::ifstream in(runs_file_);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }

  // One status read in a new process: its config part.
  core::Json config_in_new_process() {
    auto out = core::run_command_capture(driver_.string(), {"get_system_status"}, 300s);
    if (!out) return core::Json{{"failed", out.error()}};
    std::string last;
    for (std::size_t at = 0; at < out->size();) {
      const std::size_t end = std::min(out->find('\n', at), out->size());
      if (out->compare(at, 1, "{") == 0) last = out->substr(at, end - at);
      at = end + 1;
    }
    auto doc = core::parse_json(last);
    if (!doc.ok() || !doc->contains("value")) return core::Json{{"unreadable", *out}};
    return (*doc)["value"]["config"];
  }

  fakes::SavedEnvironment environment_;
  fakes::TempDir dir_{"tessaly-verdict-cache"};
  fs::path home_ = dir_ / "home";
  fs::path config_ = home_ / ".codex/config.toml";
  fs::path runs_file_ = dir_ / "runs";
  fs::path slow_ = dir_ / "slow";
  fs::path refuse_ = dir_ / "refuse";
  fs::path answers_ = home_ / ".cache/tessaly" / std::string(kKeptAnswersFileName);
  fs::path driver_ = fs::path(TESSALY_BINARY_DIR) / "tests/tools/tessaly-driver";
};

TEST_F(ConfigVerdictAcrossStarts, ANewStartAsksOnlyWhenWhatDecidesChanged) {
  fakes::write_file(config_, "model = \"gpt-a\"\n");
  EXPECT_EQ(config_in_new_process()["state"], "missing");
  ASSERT_EQ(asks(), 1);
  EXPECT_EQ(config_in_new_process()["state"], "missing");
  EXPECT_EQ(asks(), 1) << "a later start takes the kept verdict";

  // Written since by hand, the same size, at once: judged again, and that answer kept.
  fakes::write_file(config_, "model = \"gpt-b\"\n");
  EXPECT_EQ(config_in_new_process()["state"], "missing");
  EXPECT_EQ(asks(), 2);
  EXPECT_EQ(config_in_new_process()["state"], "missing");
  EXPECT_EQ(asks(), 2);

  // A profile file beside it is a layer the CLI reads.
  fakes::write_file(home_ / ".codex/work.config.toml", "model = \"gpt-w\"\n");
  EXPECT_EQ(config_in_new_process()["state"], "missing");
  EXPECT_EQ(asks(), 3);

  // A file the CLI refuses is never taken for the one it loaded.
  fakes::write_file(refuse_, "");
  fakes::write_file(config_, "model = \"gpt-c\"\n");
  core::Json refused = config_in_new_process();
  EXPECT_EQ(refused["state"], "refused") << refused.dump();
  EXPECT_NE(refused.value("detail", "").find("the stand-in refuses"), std::string::npos) << refused.dump();
  EXPECT_EQ(asks(), 4);
  EXPECT_EQ(config_in_new_process()["state"], "refused");
  EXPECT_EQ(asks(), 4);

  EXPECT_EQ((fs::status(answers_).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigVerdictAcrossStarts, ACliThatDoesNotAnswerIsNoPassAndNothingIsKept) {
  fakes::write_file(config_, "model = \"gpt-a\"\n");
  fakes::write_file(slow_, "");
  core::Json unchecked = config_in_new_process();
  EXPECT_EQ(unchecked["state"], "unchecked") << unchecked.dump();
  EXPECT_TRUE(unchecked.value("detail", "").starts_with("Codex 无法检查 config.toml")) << unchecked.dump();
  EXPECT_EQ(asks(), 2) << "asked once more before it gives up";

  // The same file, now refused: the non-answer was not kept.
  fs::remove(slow_);
  fakes::write_file(refuse_, "");
  EXPECT_EQ(config_in_new_process()["state"], "refused");
  EXPECT_EQ(asks(), 3);
}

TEST_F(ConfigVerdictAcrossStarts, ADamagedFileOfKeptAnswersIsIgnoredAndReplaced) {
  fakes::write_file(config_, "model = \"gpt-a\"\n");
  EXPECT_EQ(config_in_new_process()["state"], "missing");
  ASSERT_EQ(asks(), 1);
  const std::string good = fakes::read_file(answers_);
  const std::string cases[] = {
      "not json at all",
      good.substr(0, good.size() / 2),
      R"({"answers":[{"key":"short","answer":null}]})",
      std::string(1 << 20, ' ') + good,
  };
  int expected = asks();
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    fakes::write_file(answers_, bytes);
    EXPECT_EQ(config_in_new_process()["state"], "missing");
    EXPECT_EQ(asks(), ++expected) << "judged again";
    EXPECT_TRUE(core::parse_json(fakes::read_file(answers_)).ok()) << "and the file written again";
    EXPECT_EQ(config_in_new_process()["state"], "missing");
    EXPECT_EQ(asks(), expected);
  }
}

}  // namespace
}  // namespace tessaly::official_app
