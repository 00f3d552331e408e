/*
 * Runs real shell programs through run_command_capture and checks the text it returns, its failure
 * texts and what becomes of the processes it started. Most cases go through sh, whose scripts
 * write a process id to the file named by "$1". The test reads that id back once the call has
 * returned and probes the process. Scratch directories carry this process's id, so two runs at the
 * same time do not share files.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/command_runner.hpp"
#include "fakes/process_checks.hpp"

namespace tessaly::core {
namespace {

using namespace std::chrono_literals;

// /bin/sh -c <script> sh <arg>: the runner's four arguments.
Result<std::string> sh(const std::string& script, const std::string& arg = "", std::chrono::milliseconds timeout = 5s) {
  // After -c and the script, the next word becomes $0 and arg becomes $1. A path thus reaches the
  // script as data and needs no quoting beyond "$1".
  return run_command_capture("/bin/sh", {"-c", script, "sh", arg}, timeout);
}

TEST(CommandRunner, CapturesStdoutThenStderrAndReportsTheExitStatus) {
  struct Case {
    const char* script;
    bool ok;
    const char* text;  // the output, or the whole failure text
  };
  // Stdout comes first even when stderr was written first. A failure text is trimmed at its outer
  // ends only: "  out \n" and " err\n" join and become "out \n err", while the successful "  x\n"
  // keeps its spaces and newline. Death by a signal counts as a failure, here with nothing after
  // the colon.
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
  // No shell stands between: a space, an empty argument and a * arrive as they are. The bar after
  // each %s makes the empty one visible.
  auto result = run_command_capture("printf", {"%s|%s|%s|", "a b", "", "*"});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "a b||*|");
  // cat returns at once only if its input is already at its end; on an open input it would wait
  // until the time-out.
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
  // The error may hold the captured output, so only its start is printed.
  ASSERT_TRUE(result.ok()) << result.error().substr(0, 200);
  ASSERT_EQ(result->size(), 1048576u + 65536u);
  EXPECT_EQ(result->find_first_not_of('x'), 1048576u);
  EXPECT_EQ(result->back(), 'y');
}

TEST(CommandRunner, TimeOutKillsAndReapsTheChild) {
  auto dir = std::filesystem::temp_directory_path() / ("runner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pid_file = dir / "pid";
  // exec turns the shell into sleep under the same id, so the file names the very process the
  // runner started.
  auto result = sh("echo $$ > \"$1\"; exec sleep 30", pid_file.string(), 1s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "/bin/sh 超时（1 秒）");

  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  // kill with id 0 would address the test's own process group, so an unread id must stop the test
  // here.
  ASSERT_GT(pid, 0);
  // Killed and reaped: no process (not even a zombie) is left under that id.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  std::filesystem::remove_all(dir);
}

// A program that starts children of its own: what a time-out or a flood ends includes them, in
// the program's own group.
TEST(CommandRunner, EndsTheWholeGroupItStarted) {
  auto dir = std::filesystem::temp_directory_path() / ("runner-group-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string script;  // writes the id of a child that would outlive it to "$1"
    std::chrono::milliseconds timeout;
    std::string error;
  };
  // In the last case the shell itself exits while yes still holds the output pipe; its loop waits
  // for a non-empty id file first. The 60 s limits leave the cap of 4194304 bytes to end both
  // floods.
  const Case cases[] = {
      {"time-out", "sleep 60 & echo $! > \"$1\"; wait", 1s, "/bin/sh 超时（1 秒）"},
      {"flood", "yes & echo $! > \"$1\"; wait", 60s, "/bin/sh 的输出超过 4194304 字节，已停止"},
      {"flood after exit", "(yes & echo $! > \"$1\") 2>/dev/null; until [ -s \"$1\" ]; do :; done", 60s,
       "/bin/sh 的输出超过 4194304 字节，已停止"},
  };
  for (const Case& c : cases) {
    const auto pid_file = dir / c.name;
    auto result = sh(c.script, pid_file.string(), c.timeout);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_TRUE(fakes::gone_and_reaped(pid)) << c.name << ": child " << pid << " still runs";
    // Signal 0 only asks whether the process exists; a survivor is killed so that a failed check
    // leaves nothing running.
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  std::filesystem::remove_all(dir);
}

// A program killed while it waits for its child: the child does not stay behind with no one to
// read its answer.
TEST(CommandRunner, TheChildEndsWithTheProgram) {
  auto dir = std::filesystem::temp_directory_path() / ("runner-death-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pid_file = dir / "child";
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  // The forked copy plays the program and blocks in the runner. Its script writes the id under
  // another name and renames it, so the poll below cannot find a file that is still empty. _exit
  // keeps the copy out of the remaining tests.
  if (program == 0) {
    (void)sh("echo $$ > \"$1.new\"; mv \"$1.new\" \"$1\"; exec sleep 600", pid_file.string(), 600s);
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ::kill(program, SIGKILL);
  // Waiting here makes sure the program is dead before its child is probed.
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_GT(child, 0) << "the child did not start";
  EXPECT_TRUE(fakes::gone_and_reaped(child)) << "child " << child << " outlived the program";
  if (::kill(child, 0) == 0) ::kill(child, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(CommandRunner, CapsWhatItCaptures) {
  struct Case {
    const char* script;
    std::size_t cap;
    bool ok;
  };
  // The cap counts both streams together and is inclusive: 600 + 400 = 1000 passes, 600 + 401 =
  // 1001 does not. In the last row the cap's error wins over the exit status.
  const Case cases[] = {
      {"head -c 1000 /dev/zero | tr '\\0' x", 1000, true},
      {"head -c 600 /dev/zero | tr '\\0' x; head -c 400 /dev/zero | tr '\\0' y >&2", 1000, true},
      {"head -c 600 /dev/zero | tr '\\0' x; head -c 401 /dev/zero | tr '\\0' y >&2", 1000, false},
      {"head -c 1001 /dev/zero | tr '\\0' x; exit 1", 1000, false},
  };
  for (const Case& c : cases) {
    auto result = run_command_capture("/bin/sh", {"-c", c.script}, 60s, c.cap);
    EXPECT_EQ(result.ok(), c.ok) << c.script;
    if (result.ok()) {
      EXPECT_EQ(result->size(), c.cap) << c.script;
    } else if (!c.ok) {
      EXPECT_EQ(result.error(), "/bin/sh 的输出超过 1000 字节，已停止") << c.script;
    }
  }
}

}  // namespace
}  // namespace tessaly::core
