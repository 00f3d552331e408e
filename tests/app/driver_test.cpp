/*
 * Starts the real driver binary as a child process and checks its exit code, standard output and
 * standard error. The tests go through `run_driver`, which prepares a private HOME, forks,
 * collects the output and removes the folder again. The expected codes are 1 for a refused
 * command, 2 for a wrong command line and 0 for a session, even when the command inside it was
 * refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/argument_decoding.hpp"
#include "app/command_bindings.hpp"
#include "app/command_table.hpp"
#include "e2e/support/child_process.hpp"

namespace {

using tessaly::e2e::ChildResult;

// Reads until end of file or an error; in both cases what came so far is returned.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Runs the driver with `args` and a HOME of its own, `input` as its standard input; stderr goes to a
// file so neither pipe can fill.
ChildResult run_driver(const std::vector<std::string>& args, const std::string& input = "") {
  const std::string driver = std::string(TESSALY_BINARY_DIR) + "/tests/tools/tessaly-driver";
  // Named by process id, so test processes running side by side keep apart, while calls within one
  // process reuse the name after the removal at the end.
  auto home = std::filesystem::temp_directory_path() / ("driver-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  auto err_file = home / "stderr";
  auto in_file = home / "stdin";
  {
    int in = ::open(in_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0) return {};
    // write may take only part of the input, which matters for the 16 MiB case, so the loop goes
    // on from what was done.
    for (std::size_t done = 0; done < input.size();) {
      ssize_t n = ::write(in, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in);
  }
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(in_file.c_str(), O_RDONLY), 0);
    ::dup2(out[1], 1);
    int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    ::close(out[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    std::vector<char*> argv{const_cast<char*>(driver.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer to end the list; the strings themselves stay owned by `driver`
    // and `args`.
    argv.push_back(nullptr);
    ::execv(driver.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ChildResult run;
  // The parent has closed its write end by now, or this read would never see the end of file. It
  // also has to come before waitpid: a child with more output than the pipe holds would block and
  // never exit.
  run.out = read_all(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, while 127 means that the driver could not be started.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  int e = ::open(err_file.c_str(), O_RDONLY);
  if (e >= 0) {
    run.err = read_all(e);
    ::close(e);
  }
  std::filesystem::remove_all(home);
  return run;
}

TEST(HeadlessDriver, AnswersWithOneFinalLineAndTheExitCode) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;
  };
  // The output is compared whole, so any extra line on standard output fails. An argument after an
  // unknown name changes nothing in the answer, and names are matched with their case.
  const Case cases[] = {
      {{"nope"}, 1, "{\"ok\":false,\"error\":\"unknown command `nope`\"}\n"},
      {{"nope", "{\"a\":1}"}, 1, "{\"ok\":false,\"error\":\"unknown command `nope`\"}\n"},
      {{"GET_SYSTEM_STATUS"}, 1, "{\"ok\":false,\"error\":\"unknown command `GET_SYSTEM_STATUS`\"}\n"},
      {{"start_setup"},
       1,
       "{\"ok\":false,\"error\":\"cannot read argument `options` of command `start_setup`: the key is missing\"}\n"},
      {{"start_setup", "{\"options\":[]}"},
       1,
       "{\"ok\":false,\"error\":\"cannot read argument `options` of command `start_setup`: invalid length 0, "
       "expected 1 to 5 elements\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildResult run = run_driver(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// Every row of the table has its body (the command surface's tests hold that); a name outside it is
// the shell's rejection.
TEST(HeadlessDriver, ANameOutsideTheTableIsTheShellsRejection) {
  for (const std::string name : {"no_such_command", "Get_System_Status"}) {
    SCOPED_TRACE(name);
    ChildResult run = run_driver({name});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "{\"ok\":false,\"error\":\"unknown command `" + name + "`\"}\n");
  }
}

// A 16 MiB command name (more than one argument of a command line holds, so through a session): the
// answer repeats a few kB of it with a mark, not all of it.
TEST(HeadlessDriver, AHugeUnknownNameIsRepeatedCutShort) {
  const std::string name(16u << 20, 'n');
  ChildResult run = run_driver({"--session"}, name + "\n");
  EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 300);
  // The limit of 16384 bytes covers the whole output, against a name of 16777216 bytes. The
  // failure texts are cut to 300 bytes so that a regression does not flood the log.
  EXPECT_LT(run.out.size(), 16u << 10) << run.out.substr(0, 300);
  const std::string cut = tessaly::app::bounded_echo(name);
  // Searched as raw text, so the driver must print the mark's non-ASCII character unescaped.
  EXPECT_NE(run.out.find("\"error\":\"unknown command `" + cut + "`\""), std::string::npos) << run.out.substr(0, 300);
  EXPECT_NE(cut.find(" bytes left out]… "), std::string::npos);
}

// One or two arguments are a command with its optional JSON; none or three never reach a command,
// so standard output stays empty.
TEST(HeadlessDriver, WrongCommandLineIsAUsageError) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "{}", "extra"}}) {
    ChildResult run = run_driver(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: tessaly-driver"), std::string::npos) << run.err;
  }
}

// Taken as a command name, the switch would exit with 1 and an unknown-command line on standard
// output. The other code and the empty output show that it is handled apart.
TEST(HeadlessDriver, TokenHelperSwitchMakesItTheTokenHelper) {
  ChildResult run = run_driver({"--tessaly-token-helper"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Missing Tessaly state path\n");
}

}  // namespace
