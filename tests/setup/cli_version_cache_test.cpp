#include "setup/cli_version_cache.hpp"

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
#include "fakes/saved_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each status read in a new driver process, as each start of the program makes its first one, with
// only a `codex` of the test's making that counts how often it is asked.
class CliVersionAcrossStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime_);
    fs::create_directories(bin_);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("USERPROFILE");
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    install_cli("1.0.0");
  }

  // Writes the counting `codex` answering `version` to `path` (the one on PATH by default).
  void write_cli(const fs::path& path, const std::string& version) {
    std::ofstream(path) << "#!/bin/sh\necho run >> '" << runs_file_.string() << "'\necho 'codex-cli " << version
                        << "'\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  void install_cli(const std::string& version) { write_cli(cli_, version); }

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
  fs::path runtime_ = dir_ / "home/Library/Application Support/Tessaly/runtime";
  fs::path cache_ = runtime_ / std::string(kCliVersionFileName);
  fs::path bin_ = dir_ / "bin";
  fs::path cli_ = bin_ / "codex";
  fs::path runs_file_ = dir_ / "runs";
  fs::path driver_ = fs::path(TESSALY_BINARY_DIR) / "tests/tools/tessaly-driver";
};

TEST_F(CliVersionAcrossStarts, TheAnswerIsReusedUntilTheFileChanges) {
  ASSERT_EQ(read_in_new_process(), "1.0.0");
  ASSERT_EQ(runs(), 1);
  EXPECT_TRUE(fs::is_regular_file(cache_));
  EXPECT_EQ(read_in_new_process(), "1.0.0");
  EXPECT_EQ(runs(), 1) << "a later start takes the kept answer";

  // Rewritten in place with the same size, then only touched: its times change.
  install_cli("2.0.0");
  fs::last_write_time(cli_, fs::last_write_time(cli_) + 1s);  // a later write, whatever the clock's tick
  EXPECT_EQ(read_in_new_process(), "2.0.0");
  EXPECT_EQ(runs(), 2);
  fs::last_write_time(cli_, fs::last_write_time(cli_) + 1s);
  EXPECT_EQ(read_in_new_process(), "2.0.0");
  EXPECT_EQ(runs(), 3) << "a touched file is asked again";
  EXPECT_EQ(read_in_new_process(), "2.0.0");
  EXPECT_EQ(runs(), 3);

  // Replaced by another file (a new inode), as an update does.
  write_cli(dir_ / "next", "3.0.0");
  fs::rename(dir_ / "next", cli_);
  EXPECT_EQ(read_in_new_process(), "3.0.0");
  EXPECT_EQ(runs(), 4);
  EXPECT_EQ(read_in_new_process(), "3.0.0");
  EXPECT_EQ(runs(), 4);

  // Another CLI found first, at another path.
  fs::create_directories(dir_ / "first");
  write_cli(dir_ / "first/codex", "4.0.0");
  setenv("PATH", ((dir_ / "first").string() + ":" + bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(read_in_new_process(), "4.0.0");
  EXPECT_EQ(runs(), 5);
}

TEST_F(CliVersionAcrossStarts, ADamagedKeptAnswerIsIgnoredAndWrittenAgain) {
  ASSERT_EQ(read_in_new_process(), "1.0.0");
  const std::string good = fakes::read_file(cache_);
  core::Json other_file = core::Json::parse(good);
  other_file["inode"] = 0;

  struct Case {
    const char* name;
    std::string bytes;  // written over the kept answer; empty for a FIFO
  };
  const Case cases[] = {
      {"garbage", "not json at all"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"a NUL inside", good.substr(0, 10) + std::string(1, '\0') + good.substr(11)},
      {"fields of the wrong type", R"({"path":1,"device":"x","version":["1.0.0"]})"},
      {"another file's answer", core::to_compact(other_file)},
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

TEST_F(CliVersionAcrossStarts, AStatusReadNeverMakesTheDataFolder) {
  fs::remove_all(dir_ / "home/Library");
  EXPECT_EQ(read_in_new_process(), "1.0.0");
  EXPECT_FALSE(fs::exists(cache_));
}

}  // namespace
}  // namespace tessaly::setup
