#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "core/command_runner.hpp"

namespace tessaly::core {
namespace {

using namespace std::chrono_literals;

// /bin/sh -c <script> sh <arg>: the runner's four arguments.
Result<std::string> sh(const std::string& script, const std::string& arg = "",
                       std::chrono::milliseconds timeout = 5s) {
  return run_command_capture("/bin/sh", {"-c", script, "sh", arg}, timeout);
}

TEST(CommandRunner, CapturesStdoutThenStderrAndReportsTheExitStatus) {
  struct Case {
    const char* script;
    bool ok;
    const char* text;  // the output, or the whole failure text
  };
  const Case cases[] = {
      {"printf a; printf b >&2", true, "ab"},
      {"printf b >&2; printf a", true, "ab"},
      {"printf '  x\\n'", true, "  x\n"},
      {"printf ''", true, ""},
      {"printf a; printf b >&2; exit 1", false, "/bin/sh 执行失败：ab"},
      {"printf '  out \\n'; printf ' err\\n' >&2; exit 3", false, "/bin/sh 执行失败：out \n err"},
      {"kill -9 $$", false, "/bin/sh 执行失败："},
      {"printf 'ok'; printf '\\377' >&2", true, "ok"},  // a stream that is not UTF-8 adds nothing
      {"printf '\\303\\251'", true, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto result = sh(c.script);
    EXPECT_EQ(result.ok(), c.ok) << c.script;
    EXPECT_EQ(result.ok() ? *result : result.error(), c.text) << c.script;
  }
}

TEST(CommandRunner, PassesExactlyTheFourArgumentsAndNoInput) {
  auto result = run_command_capture("printf", {"%s|%s|%s|", "a b", "", "*"});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "a b||*|");
  auto input = sh("cat; printf done");
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(*input, "done");
}

TEST(CommandRunner, MissingProgramCannotStart) {
  auto result = run_command_capture("tessaly-no-such-program", {"", "", "", ""});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "启动 tessaly-no-such-program 失败: No such file or directory");
}

TEST(CommandRunner, LargeOutputIsDrainedWhileTheChildRuns) {
  // 1 MiB on stdout and 64 KiB on stderr: far beyond a pipe buffer.
  auto result = sh("head -c 1048576 /dev/zero | tr '\\0' x; head -c 65536 /dev/zero | tr '\\0' y >&2", "", 3s);
  ASSERT_TRUE(result.ok()) << result.error().substr(0, 200);
  ASSERT_EQ(result->size(), 1048576u + 65536u);
  EXPECT_EQ(result->find_first_not_of('x'), 1048576u);
  EXPECT_EQ(result->back(), 'y');
}

TEST(CommandRunner, TimeOutKillsAndReapsTheChild) {
  auto dir = std::filesystem::temp_directory_path() / ("runner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pid_file = dir / "pid";
  auto result = sh("echo $$ > \"$1\"; exec sleep 30", pid_file.string(), 1s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "/bin/sh 超时（1 秒）");

  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: no process (not even a zombie) is left under that id.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaly::core
