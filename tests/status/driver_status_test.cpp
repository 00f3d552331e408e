/*
 * Runs the built driver as a child process with get_system_status and checks the JSON answer for
 * an empty home. The home is set through the environment, which the child inherits, and its two
 * output streams go to files that are read back afterwards.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fakes/test_files.hpp"
#include "platform/process_launcher.hpp"

namespace {

namespace fs = std::filesystem;
using tessaly::core::Json;
using tessaly::fakes::read_file;

TEST(DriverStatus, GetSystemStatusAnswersTheRecordForThisSystem) {
  const fs::path driver = fs::path(TESSALY_BINARY_DIR) / "tests/tools/tessaly-driver";
  ASSERT_TRUE(fs::exists(driver)) << "the driver is not built: " << driver;

  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/tessaly-status-driver-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  unsetenv("USERPROFILE");
  unsetenv("CODEX_HOME");

  // The paths go in as arguments of the shell, never into its script.
  auto run =
      tessaly::platform::run_and_wait("/bin/sh", {"-c", "exec \"$0\" get_system_status >\"$1\" 2>\"$2\"",
                                                  driver.string(), (root / "out").string(), (root / "err").string()});
  const std::string out = read_file(root / "out");
  const std::string err = read_file(root / "err");
  // Removed before the assertions, because a failing ASSERT leaves the test at once and would keep
  // the directory.
  fs::remove_all(root);
  ASSERT_TRUE(run.started) << run.error;

  ASSERT_EQ(run.exit_code, 0) << out << err;
  // Events first, one line each; the answer is the last line.
  std::string last;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) last = line;
  Json line = Json::parse(last);
  ASSERT_EQ(line["ok"], true) << last;
  const Json& status = line["value"];
  EXPECT_EQ(status["schemaVersion"], 1);
  EXPECT_EQ(status["platform"], "Linux");
  EXPECT_EQ(status["router"]["state"], "not_configured");
  EXPECT_TRUE(status.contains("ready")) << last;
  EXPECT_EQ(status["ready"], false);
}

}  // namespace
