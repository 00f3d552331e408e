// The real program's first frame under Xvfb, read from the start-up marks it prints with
// TESSALY_STARTUP_MARKS=1: it is painted from the page alone, before the shell's script starts;
// before any setup (no config.toml, or one that names no provider) it already shows the overview's
// guide; with a provider named it waits for the status read.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/child_process.hpp"
#include "fakes/saved_environment.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;

// Starts the program with its output in $1, ends it once the first status read has filled the
// overview (or two minutes have passed), and prints that output.
// The time of the first "tessaly-mark <name> <epoch ms>" line in `out`, or -1.
long long mark_time(const std::string& out, const std::string& name) {
  const std::string line = "tessaly-mark " + name + " ";
  const auto at = out.find(line);
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + line.size());
}

constexpr const char* kStartScript =
    "out=$1; shift\n"
    "TESSALY_STARTUP_MARKS=1 \"$@\" > \"$out\" 2>&1 &\n"
    "app=$!\n"
    "i=0\n"
    "while [ $i -lt 2400 ] && ! grep -q 'tessaly-mark overview-filled' \"$out\"; do\n"
    "  kill -0 $app 2>/dev/null || break; sleep 0.05; i=$((i+1))\n"
    "done\n"
    "kill $app 2>/dev/null; wait $app 2>/dev/null\n"
    "cat \"$out\"\n";

TEST(FirstFrame, BeforeAnySetupItShowsTheGuide) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the window needs a display (run under xvfb-run)";
  struct Case {
    const char* name;
    const char* config;  // config.toml; null: none
    bool guide;
  };
  const Case cases[] = {
      {"no Codex settings", nullptr, true},
      {"settings without a provider", "model = \"gpt-5\"\n", true},
      {"a provider of the user's own", "model_provider = \"azure\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::SavedEnvironment saved;
    char pattern[] = "/tmp/tessaly-first-frame-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const fs::path home = root / "home";
    fs::create_directories(home / ".codex");
    if (c.config) std::ofstream(home / ".codex" / "config.toml") << c.config;
    fs::create_directories(root / "xdg-runtime");
    fs::permissions(root / "xdg-runtime", fs::perms::owner_all);
    std::map<std::string, std::string> env = home_environment(home);
    env["XDG_RUNTIME_DIR"] = (root / "xdg-runtime").string();
    for (const char* name : {"DISPLAY", "XAUTHORITY"})
      if (const char* value = std::getenv(name)) env[name] = value;

    ChildResult run =
        run_child({"/bin/sh", "-c", kStartScript, "sh", (root / "window.out").string(), TESSALY_E2E_PROGRAM}, env, home,
                  std::chrono::seconds(300));
    ASSERT_FALSE(run.timed_out);
    EXPECT_NE(run.out.find("tessaly-mark overview-filled"), std::string::npos) << run.out;
    ASSERT_NE(run.out.find("tessaly-mark overview-painted"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("tessaly-mark guide-painted") != std::string::npos, c.guide) << run.out;
    EXPECT_LE(mark_time(run.out, "overview-painted"), mark_time(run.out, "script-start")) << run.out;
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

}  // namespace
}  // namespace tessaly::e2e
