/*
 * Starts real processes and checks what they inherit, how failures are reported and who reaps
 * them. A detached child must be reaped by the launcher, so those tests wait for its pid to
 * vanish; a child from spawn_child belongs to the caller, and the tests collect it with waitpid.
 * Detached scripts answer by writing a temporary file and renaming it, so whoever sees the final
 * name sees the whole answer. The last test covers program lookup on a search path and starts
 * nothing.
 */
#include "platform/process_launcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/process_checks.hpp"
#include "fakes/test_files.hpp"
#include "files/file_ops.hpp"

namespace tessaly::platform {
namespace {

namespace fs = std::filesystem;
using fakes::gone_and_reaped;
using fakes::read_file;
using namespace std::chrono_literals;

// Waits (bounded) for a file that a child writes by rename.
std::string wait_for_file(const fs::path& p) {
  // The steady clock keeps the limit right when the system time is changed. After the deadline the
  // read goes ahead anyway, and the caller's comparison is what reports the missing answer.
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
    // A test that stops at a failed assertion can leave its child running, so the recorded ones
    // are killed before their folder goes.
    for (int pid : started_) ::kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  fs::path script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, perms);
    return p;
  }

  StartOutcome start(const std::string& program, const std::vector<std::string>& args) {
    StartOutcome s = start_detached(program, args);
    // Only the pid of a started child is kept, since kill takes zero and negative numbers as whole
    // sets of processes.
    if (s.started()) started_.push_back(s.pid);
    return s;
  }

  fs::path dir_;
  std::vector<int> started_;
};

TEST_F(ProcessLauncher, DetachedChildGetsExactArgumentsOwnSessionAndIsReaped) {
  fs::path out = dir_ / "out";
  // The brackets make an empty argument visible as "[]" and show that "two words" arrived as one.
  // The last line written is the id of the script's session.
  fs::path exe = script("child",
                        "{ for a in \"$@\"; do echo \"[$a]\"; done; ps -o sid= -p $$ | tr -d ' '; }"
                        " > \"$0.tmp\"; mv \"$0.tmp\" " +
                            out.string() + "\n");
  StartOutcome s = start(exe.string(), {"--remote-debugging-port=9335", "two words", ""});
  ASSERT_TRUE(s.started()) << s.error;
  // A session has the pid of its leader as its id, so the last line matches only if the reported
  // pid leads the child's session.
  EXPECT_EQ(wait_for_file(out), "[--remote-debugging-port=9335]\n[two words]\n[]\n" + std::to_string(s.pid) + "\n");
  EXPECT_TRUE(gone_and_reaped(s.pid)) << "child " << s.pid << " left as a zombie";
}

TEST_F(ProcessLauncher, DetachedChildKeepsNoDescriptorAndNoBlockedSignalOfOurs) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A number below 3 would be a standard stream, which the child has open in any case, and the
  // check would prove nothing.
  ASSERT_GE(leaked, 3);
  fs::path out = dir_ / "out";
  fs::path exe = script("child", "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                                     " ]; then r=open; else r=closed; fi; echo $r > \"$0.tmp\"; mv \"$0.tmp\" " +
                                     out.string() + "\n");
  // The descriptor has to be open while the child is started, and is closed only afterwards.
  StartOutcome s = start(exe.string(), {});
  ::close(leaked);
  ASSERT_TRUE(s.started()) << s.error;
  EXPECT_EQ(wait_for_file(out), "closed\n");

  // Pool threads block signals; the app must still end on SIGTERM. (Started directly: a shell
  // would clear its mask itself.)
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask passes through both fork and exec, so the launcher has to clear it for the
  // child. Only this thread blocks the signal, and the old mask is back before any assertion can
  // leave the test.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  StartOutcome sleeper = start("sleep", {"30"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(sleeper.started()) << sleeper.error;
  // If the child had kept the block, the signal would stay pending and sleep would run out its 30
  // seconds.
  ASSERT_EQ(::kill(sleeper.pid, SIGTERM), 0);
  EXPECT_TRUE(gone_and_reaped(sleeper.pid));
}

TEST_F(ProcessLauncher, DetachedChildStreamsAreOursOrNull) {
  for (ChildStreams streams : {ChildStreams::Inherited, ChildStreams::Null}) {
    fs::path out = dir_ / (streams == ChildStreams::Null ? "null" : "inherited");
    // Inside $(...) the shell still expands $$ to the pid of the script itself, so fd/1 is the
    // script's own output and not the pipe of the substitution.
    fs::path exe = script("streams",
                          "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2);"
                          " printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"\n");
    StartOutcome s = start_detached(exe.string(), {out.string()}, streams);
    ASSERT_TRUE(s.started()) << s.error;
    // The start() helper takes no streams argument, so this test calls start_detached itself and
    // must record the pid for TearDown by hand.
    started_.push_back(s.pid);
    std::string expected;
    // For inherited streams the expected text is whatever our own descriptors point to, be it a
    // terminal, a pipe or a file.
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
  // The three cases are a missing path, a file without the execute bit and a bare name that PATH
  // does not have. Both ways of starting must report the same text for each.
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
  // A child killed by a signal has no exit code: it counts as started and reports -1.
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

  // With the trailing slash, parent_path() of std::filesystem would only drop the slash and answer
  // the item itself; both spellings must open the folder above it.
  for (const char* item : {"/home/a/Applications/ChatGPT.app", "/home/a/Applications/ChatGPT.app/"}) {
    SCOPED_TRACE(item);
    // The answer of the previous round would otherwise end the wait at once.
    fs::remove(out);
    StartOutcome r = reveal_in_file_manager(item);
    ASSERT_TRUE(r.started()) << r.error;
    EXPECT_EQ(wait_for_file(out), "/home/a/Applications\n");
    EXPECT_TRUE(gone_and_reaped(r.pid));
  }
}

// The whole output of a spawned child that writes to the file `out`, once it has ended.
struct Ran {
  int error = 0;
  int pid = -1;
  int exit_code = -1;
};
// Runs a child to its end. The caller should look at error first, because an exit code of -1
// stands both for a child that never started and for one ended by a signal.
Ran run_spawned(const std::string& program, const std::vector<std::string>& args, SpawnOptions options) {
  Ran ran;
  ran.error = spawn_child(program, args, options, ran.pid);
  if (ran.error != 0) return ran;
  int status = 0;
  // A signal that arrives during the wait makes waitpid fail with EINTR although the child has not
  // been collected, so the call is repeated.
  while (::waitpid(ran.pid, &status, 0) < 0 && errno == EINTR) {}
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// A field of /proc/<pid>/status as the file `status` holds it ("SigIgn", "NSpgid").
std::string status_field(const std::string& status, const std::string& name) {
  // The colon is part of the match, so a name that is only the beginning of another field's name
  // does not hit. "NSpgid:" followed by a tab and 4242 gives "4242"; a field that is absent gives
  // empty text.
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "";
}

// The mask is hexadecimal with signal n at bit n-1: SIGHUP is 1 and so bit 0. The same layout
// serves for blocked signals, so this reads SigBlk as well as SigIgn. Empty text makes stoull
// throw.
bool ignored(const std::string& sigmask, int sig) { return (std::stoull(sigmask, nullptr, 16) >> (sig - 1)) & 1; }

TEST_F(ProcessLauncher, SpawnOptionsShapeTheChildsStreamsSignalsAndGroup) {
  const fs::path out_path = dir_ / "status";
  files::UniqueFd leaked(::open((dir_ / "leaked").c_str(), O_RDONLY | O_CREAT, 0600));  // no O_CLOEXEC
  ASSERT_TRUE(leaked.valid());
  struct sigaction ignore {
  }, before{};
  // An ignored signal stays ignored across exec, while a handler would be reset to the default, so
  // SIG_IGN is what can show inheritance.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &mask);

  using Group = SpawnOptions::Group;
  struct Case {
    const char* name;
    bool clean;  // only the standard streams and default signals
    Group group;
    bool ours_kept;  // the ignored SIGHUP, the blocked SIGUSR1 and the leaked descriptor
    const char* shown_group;
  };
  const Case cases[] = {
      {"plain", false, Group::Inherited, true, "ours"},
      {"clean", true, Group::Inherited, false, "ours"},
      {"own group", false, Group::Own, true, "own group"},
      {"own session", false, Group::OwnSession, true, "own session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty file. O_CLOEXEC closes this descriptor at exec, leaving the
    // child just the copy set up as its standard output.
    files::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions options;
    options.only_standard_streams = options.default_signals = c.clean;
    options.group = c.group;
    // In order: input from the null device, output to the file, errors to our own stream.
    options.streams = {kNullStream, out.get(), kInheritedStream};
    // The shell reports the descriptor and hands over to cat, which shows its own status.
    Ran ran = run_spawned("/bin/sh",
                          {"-c", "[ -e /proc/$$/fd/" + std::to_string(leaked.get()) +
                                     " ] && echo leaked=yes || echo leaked=no; exec cat /proc/self/status"},
                          options);
    EXPECT_EQ(ran.error, 0) << std::strerror(ran.error);
    // Leaving the test here would skip the lines after the loop that restore the signal mask and
    // the SIGHUP action, so a failed case only moves on.
    if (ran.error != 0) continue;
    EXPECT_EQ(ran.exit_code, 0);
    const std::string status = read_file(out_path);
    // The shell's line comes first and the status after it. Because of exec, cat keeps the shell's
    // pid, so the ids below can be compared with ran.pid.
    EXPECT_EQ(status.rfind(c.ours_kept ? "leaked=yes\n" : "leaked=no\n", 0), 0u) << status.substr(0, 20);
    EXPECT_EQ(ignored(status_field(status, "SigIgn"), SIGHUP), c.ours_kept);
    EXPECT_EQ(ignored(status_field(status, "SigBlk"), SIGUSR1), c.ours_kept);
    const std::string pid = std::to_string(ran.pid);
    // The session has to be tested first, because a session leader also leads its own group: a
    // child with pid 4242 in its own session shows 4242 in both fields.
    const std::string group = status_field(status, "NSsid") == pid    ? "own session"
                              : status_field(status, "NSpgid") == pid ? "own group"
                                                                      : "ours";
    EXPECT_EQ(group, c.shown_group);
  }
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGHUP, &before, nullptr);
}

TEST_F(ProcessLauncher, SpawnGivesTheEnvironmentAndTheStreamsAsked) {
  const fs::path out_path = dir_ / "env";
  files::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions options;
  options.streams = {kNullStream, out.get(), out.get()};
  // A given list replaces the whole environment, so env must print these two entries and nothing
  // inherited.
  options.environment = std::vector<std::string>{"ONLY=this one", "EMPTY="};
  Ran ran = run_spawned("/usr/bin/env", {}, options);
  ASSERT_EQ(ran.error, 0) << std::strerror(ran.error);
  EXPECT_EQ(read_file(out_path), "ONLY=this one\nEMPTY=\n");

  out.reset(::open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  // The options hold a plain descriptor number, which may differ after the file is opened again.
  options.streams = {kNullStream, out.get(), out.get()};
  // Without a list the child gets our environment, which the HOME it prints confirms.
  options.environment.reset();
  ran = run_spawned("/bin/sh", {"-c", "readlink /proc/self/fd/0 /proc/self/fd/2; printf '%s' \"$HOME\""}, options);
  ASSERT_EQ(ran.error, 0) << std::strerror(ran.error);
  EXPECT_EQ(read_file(out_path), "/dev/null\n" + out_path.string() + "\n" + std::getenv("HOME"));
}

TEST_F(ProcessLauncher, SpawnReportsAFailedExecAndLeavesNoChild) {
  struct Case {
    std::string program;
    int error;
  };
  fs::create_directory(dir_ / "folder");
  const Case cases[] = {
      {(dir_ / "absent").string(), ENOENT},
      {"tessaly-no-such-program-on-path", ENOENT},
      {"", ENOENT},
      {(dir_ / "folder").string(), EACCES},
      {script("not-executable", "exit 0\n", fs::perms::owner_read | fs::perms::owner_write).string(), EACCES},
      {[&] {
         // An executable file with neither a "#!" line nor a binary format fails with ENOEXEC. The
         // C library's execvp would hand such a file to the shell; spawn_child is expected to
         // report the error instead.
         fs::path p = dir_ / "no-interpreter-line";
         std::ofstream(p) << "exit 0\n";
         fs::permissions(p, fs::perms::owner_all);
         return p.string();
       }(),
       ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    int pid = -1;
    EXPECT_EQ(spawn_child(c.program, {}, {}, pid), c.error);
    // The pid stays -1 after a failure, so the caller has no child to wait for.
    EXPECT_EQ(pid, -1);
  }
}

// Reaps `pid` once it has ended, waiting at most a minute; false when it still runs.
bool reaped(int pid, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    // The child is tried before the clock, so one that has already ended is collected even at the
    // deadline. Success uses up its exit status, and the pid must not be waited for again.
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A child that must end with its starter is killed when the starting thread ends; the others live on.
TEST_F(ProcessLauncher, OnlyAChildThatEndsWithItsParentIsKilledWithIt) {
  int bound = -1, unbound = -1;
  // The join makes sure that the starting thread has ended and that both pids are written before
  // they are read.
  std::thread([&] {
    SpawnOptions options;
    options.end_with_parent = true;
    EXPECT_EQ(spawn_child("sleep", {"60"}, options, bound), 0);
    EXPECT_EQ(spawn_child("sleep", {"60"}, {}, unbound), 0);
  }).join();
  // These checks must stop the test: with -1 left in unbound, the kill below would go to every
  // process we may signal.
  ASSERT_GT(unbound, 0);
  ASSERT_GT(bound, 0);
  int status = 0;
  // The status means something only once the child has been reaped, hence the order of the
  // conditions.
  EXPECT_TRUE(reaped(bound, status) && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // With WNOHANG, waitpid answers 0 for a child that is still running. The bound child is already
  // gone by now, so the end of the thread has had its effect.
  EXPECT_EQ(::waitpid(unbound, &status, WNOHANG), 0) << "the other child ended too";
  ::kill(unbound, SIGKILL);
  EXPECT_EQ(::waitpid(unbound, &status, 0), unbound);
}

TEST_F(ProcessLauncher, SearchPathLooksAsExecvpDoes) {
  for (const char* folder : {"run", "plain", "folder/prog", "linked", "rel/run"}) fs::create_directories(dir_ / folder);
  script("run/prog", "exit 0\n");
  script("plain/prog", "exit 0\n", fs::perms::owner_read);
  // A link to a program counts as one; the link below it points to nothing and must not.
  fs::create_symlink(dir_ / "run" / "prog", dir_ / "linked" / "prog");
  fs::create_symlink(dir_ / "none", dir_ / "linked" / "dangling");
  script("rel/run/prog", "exit 0\n");
  const std::string d = dir_.string();

  struct Case {
    std::string search;
    std::string base;
    int error;
    std::string path;
  };
  // A file that may not run does not end the search, but its EACCES is the answer when no later
  // entry fits. The last case has an empty list, which means the base folder alone; there is no
  // prog directly in it, so the answer is ENOENT.
  const Case cases[] = {
      {d + "/plain:" + d + "/run", "", 0, d + "/run/prog"},  // a file that may not run is passed over
      {d + "/plain", "", EACCES, ""},
      {d + "/folder", "", ENOENT, ""},  // a folder of that name is no program
      {d + "/linked", "", 0, d + "/linked/prog"},
      {":" + d + "/plain", d + "/run", 0, d + "/run/prog"},  // the empty entry is the working folder
      {"run", d + "/rel", 0, d + "/rel/run/prog"},           // a relative entry lies below it
      {d + "/run", d + "/rel", 0, d + "/run/prog"},
      {"", d, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search + " in " + c.base);
    std::string path;
    EXPECT_EQ(find_on_search_path("prog", c.search, c.base, path), c.error);
    // The path starts out empty and must still be so after a failed search.
    EXPECT_EQ(path, c.path);
  }
  // Every colon separates two entries, so the three colons here make four, the last one empty.
  EXPECT_EQ(search_list_entries("a::b:"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(search_list_entries(""), (std::vector<std::string>{""}));

  for (auto [name, executable] : std::initializer_list<std::pair<const char*, bool>>{{"run/prog", true},
                                                                                     {"linked/prog", true},
                                                                                     {"plain/prog", false},
                                                                                     {"folder/prog", false},
                                                                                     {"linked/dangling", false}}) {
    // The folder fails even though its execute bits are set, since those only allow entering it.
    EXPECT_EQ(is_executable_file(dir_ / name), executable) << name;
  }
  std::string path;
  // A name with a slash is a path already: it comes back unchanged with no search, although the
  // test creates no such file.
  EXPECT_EQ(find_executable("./relative/prog", path), 0);
  EXPECT_EQ(path, "./relative/prog");
}

}  // namespace
}  // namespace tessaly::platform
