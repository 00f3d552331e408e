#include "platform/process_launcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/process_checks.hpp"
#include "fakes/test_files.hpp"

namespace tessaly::platform {
namespace {

namespace fs = std::filesystem;
using fakes::gone_and_reaped;
using fakes::read_file;
using namespace std::chrono_literals;

// Waits (bounded) for a file that a child writes by rename.
std::string wait_for_file(const fs::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return read_file(p);
}

class ProcessLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int pid : started_) ::kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  fs::path script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, perms);
    return p;
  }

  StartOutcome start(const std::string& program, const std::vector<std::string>& args) {
    StartOutcome s = start_detached(program, args);
    if (s.started()) started_.push_back(s.pid);
    return s;
  }

  fs::path dir_;
  std::vector<int> started_;
};

TEST_F(ProcessLauncher, DetachedChildGetsExactArgumentsOwnSessionAndIsReaped) {
  fs::path out = dir_ / "out";
  fs::path exe = script("child",
                        "{ for a in \"$@\"; do echo \"[$a]\"; done; ps -o sid= -p $$ | tr -d ' '; }"
                        " > \"$0.tmp\"; mv \"$0.tmp\" " +
                            out.string() + "\n");
  StartOutcome s = start(exe.string(), {"--remote-debugging-port=9335", "two words", ""});
  ASSERT_TRUE(s.started()) << s.error;
  EXPECT_EQ(wait_for_file(out), "[--remote-debugging-port=9335]\n[two words]\n[]\n" + std::to_string(s.pid) + "\n");
  EXPECT_TRUE(gone_and_reaped(s.pid)) << "child " << s.pid << " left as a zombie";
}

TEST_F(ProcessLauncher, DetachedChildKeepsNoDescriptorAndNoBlockedSignalOfOurs) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  fs::path out = dir_ / "out";
  fs::path exe = script("child", "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                                     " ]; then r=open; else r=closed; fi; echo $r > \"$0.tmp\"; mv \"$0.tmp\" " +
                                     out.string() + "\n");
  StartOutcome s = start(exe.string(), {});
  ::close(leaked);
  ASSERT_TRUE(s.started()) << s.error;
  EXPECT_EQ(wait_for_file(out), "closed\n");

  // Pool threads block signals; the app must still end on SIGTERM. (Started directly: a shell
  // would clear its mask itself.)
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  StartOutcome sleeper = start("sleep", {"30"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(sleeper.started()) << sleeper.error;
  ASSERT_EQ(::kill(sleeper.pid, SIGTERM), 0);
  EXPECT_TRUE(gone_and_reaped(sleeper.pid));
}

TEST_F(ProcessLauncher, DetachedChildStreamsAreOursOrNull) {
  for (ChildStreams streams : {ChildStreams::Inherited, ChildStreams::Null}) {
    fs::path out = dir_ / (streams == ChildStreams::Null ? "null" : "inherited");
    fs::path exe = script("streams",
                          "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2);"
                          " printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n");
    StartOutcome s = start_detached(exe.string(), {out.string()}, streams);
    ASSERT_TRUE(s.started()) << s.error;
    started_.push_back(s.pid);
    std::string expected;
    for (int fd = 0; fd < 3; ++fd)
      expected += (streams == ChildStreams::Null ? std::string("/dev/null")
                                                 : fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string()) +
                  "\n";
    EXPECT_EQ(wait_for_file(out), expected);
  }
}

TEST_F(ProcessLauncher, StartFailuresCarryTheSystemText) {
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {(dir_ / "absent").string(), "No such file or directory"},
      {script("not-executable", "exit 0\n", fs::perms::owner_read | fs::perms::owner_write).string(),
       "Permission denied"},
      {"tessaly-no-such-program-on-path", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    StartOutcome s = start(c.program, {"x"});
    EXPECT_FALSE(s.started());
    EXPECT_EQ(s.error, c.error);
    RunOutcome r = run_and_wait(c.program, {"x"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST_F(ProcessLauncher, RunAndWaitReportsTheExit) {
  struct Case {
    const char* body;
    int exit_code;
  };
  const Case cases[] = {{"exit 0\n", 0}, {"exit 3\n", 3}, {"kill -KILL $$\n", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RunOutcome r = run_and_wait(script("run", c.body).string(), {});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST_F(ProcessLauncher, RevealOpensTheHoldingFolder) {
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::path out = dir_ / "opened";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string() << ".tmp; mv "
                                  << out.string() << ".tmp " << out.string() << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

  for (const char* item : {"/home/a/Applications/ChatGPT.app", "/home/a/Applications/ChatGPT.app/"}) {
    SCOPED_TRACE(item);
    fs::remove(out);
    StartOutcome r = reveal_in_file_manager(item);
    ASSERT_TRUE(r.started()) << r.error;
    EXPECT_EQ(wait_for_file(out), "/home/a/Applications\n");
    EXPECT_TRUE(gone_and_reaped(r.pid));
  }
}

}  // namespace
}  // namespace tessaly::platform
