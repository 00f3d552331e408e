#include "official_app/cli_version_cache.hpp"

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

namespace tessaly::official_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each status read in a new driver process, as each start of the program makes its first one, with
// npm's layout of the CLI whose platform program is a script of the test's making that counts how
// often it is asked.
class CliVersionAcrossStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("USERPROFILE");
    unsetenv("XDG_CACHE_HOME");
    auto cli = fakes::npm_codex_layout(prefix_, body("1.0.0"));
    if (!cli) GTEST_SKIP() << "the Codex CLI is not installed in tests/node";
    setenv("PATH", (cli->parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
    ASSERT_TRUE(fakes::wait_settled(program_));
    ASSERT_TRUE(fakes::wait_settled(prefix_ / "lib/node_modules/@openai/codex/bin/codex.js"));
  }

  std::string body(const std::string& version) const {
    return "echo run >> '" + runs_file_.string() + "'\necho 'codex-cli " + version + "'";
  }
  // Writes the counting program answering `version` to `path` (the platform program by default).
  void write_program(const fs::path& path, const std::string& version) {
    std::ofstream(path) << "#!/bin/sh\n" << body(version) << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  int runs() const {
    std::ifstream in(runs_file_);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }

  // One status read in a new process; the version it reports as the official Codex.
  std::string read_in_new_process() {
    auto out = core::run_command_capture(driver_.string(), {"get_system_status"}, 120s);
    if (!out) return "failed: " + out.error();
    const std::string prefix = "OpenAI Codex CLI · ";
    const auto at = out->find(prefix);
    if (at == std::string::npos) return "no Codex CLI in: " + *out;
    const auto from = at + prefix.size();
    return out->substr(from, out->find(' ', from) - from);
  }

  fakes::SavedEnvironment environment_;
  fakes::TempDir dir_{"tessaly-cli-cache"};
  fs::path prefix_ = dir_ / "home/.npm-global";
  fs::path program_ = fakes::npm_platform_program(prefix_);
  fs::path cache_ = dir_ / "home/.cache/tessaly" / std::string(kCliVersionFileName);
  fs::path runs_file_ = dir_ / "runs";
  fs::path driver_ = fs::path(TESSALY_BINARY_DIR) / "tests/tools/tessaly-driver";
};

TEST_F(CliVersionAcrossStarts, TheAnswerIsReusedUntilWhatRunsChanges) {
  ASSERT_EQ(read_in_new_process(), "1.0.0");
  ASSERT_EQ(runs(), 1);
  EXPECT_TRUE(fs::is_regular_file(cache_));
  EXPECT_EQ(read_in_new_process(), "1.0.0");
  EXPECT_EQ(runs(), 1) << "a later start takes the kept answer";

  // The platform program rewritten in place with the same size: its times change.
  write_program(program_, "2.0.0");
  ASSERT_TRUE(fakes::wait_settled(program_));
  EXPECT_EQ(read_in_new_process(), "2.0.0");
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(read_in_new_process(), "2.0.0");
  EXPECT_EQ(runs(), 2);

  // Replaced by another file (a new inode), as an update does; asked each start while it is new.
  write_program(dir_ / "next", "3.0.0");
  fs::rename(dir_ / "next", program_);
  EXPECT_EQ(read_in_new_process(), "3.0.0");
  ASSERT_TRUE(fakes::wait_settled(program_));
  EXPECT_EQ(read_in_new_process(), "3.0.0");
  const int asked = runs();
  EXPECT_EQ(read_in_new_process(), "3.0.0");
  EXPECT_EQ(runs(), asked);

  // Another CLI found first, at another path: a script, whose answer is not kept across starts.
  fs::create_directories(dir_ / "first");
  write_program(dir_ / "first/codex", "4.0.0");
  setenv("PATH", ((dir_ / "first").string() + ":" + (prefix_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_TRUE(fakes::wait_settled(dir_ / "first/codex"));
  EXPECT_EQ(read_in_new_process(), "4.0.0");
  EXPECT_EQ(read_in_new_process(), "4.0.0");
  EXPECT_EQ(runs(), asked + 2);
}

TEST_F(CliVersionAcrossStarts, ADamagedKeptAnswerIsIgnoredAndWrittenAgain) {
  ASSERT_EQ(read_in_new_process(), "1.0.0");
  const std::string good = fakes::read_file(cache_);
  core::Json other_file = core::Json::parse(good);
  other_file["files"][1]["inode"] = 0;

  struct Case {
    const char* name;
    std::string bytes;  // written over the kept answer; empty for a FIFO
  };
  const Case cases[] = {
      {"garbage", "not json at all"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"a NUL inside", good.substr(0, 10) + std::string(1, '\0') + good.substr(11)},
      {"fields of the wrong type", R"({"candidate":1,"files":"x","version":["1.0.0"]})"},
      {"another program's answer", core::to_compact(other_file)},
      {"too large", std::string(1 << 20, ' ') + good},
      {"a FIFO", ""},
  };
  int expected_runs = runs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cache_);
    if (c.bytes.empty()) {
      ASSERT_EQ(::mkfifo(cache_.c_str(), 0600), 0);
    } else {
      fakes::write_file(cache_, c.bytes);
    }
    EXPECT_EQ(read_in_new_process(), "1.0.0");
    EXPECT_EQ(runs(), ++expected_runs) << "the CLI is asked again";
    EXPECT_EQ(fakes::read_file(cache_), good) << "and its answer kept again";
    EXPECT_EQ(read_in_new_process(), "1.0.0");
    EXPECT_EQ(runs(), expected_runs);
  }
}

TEST_F(CliVersionAcrossStarts, AStatusReadKeepsItOutsideTheDataFolder) {
  EXPECT_EQ(read_in_new_process(), "1.0.0");
  EXPECT_TRUE(fs::is_regular_file(cache_));
  EXPECT_EQ((fs::status(cache_.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir_ / "home/Library")) << "a status read never makes the program's data folder";
}

}  // namespace
}  // namespace tessaly::official_app
