#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "fakes/sanitizer_environment.hpp"

namespace tessaly::e2e {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& cwd, std::chrono::seconds timeout) {
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  if (argv.empty() || ::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  std::map<std::string, std::string> child_env = env;
  fakes::keep_sanitizer_options(child_env);
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : child_env) env_lines.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool reaped = false;
  int status = 0;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = !reaped;
      break;
    }
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), 200));
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
    // A descendant may keep the pipes open after the program ended: read on for a moment only.
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      deadline = std::min(deadline, Clock::now() + std::chrono::seconds(2));
    }
  }
  // Both pipes closed before the program was reaped: it is ending. Wait for it (up to the deadline) before
  // ending its group, or the kill can land on the program itself between its last write and its exit.
  while (!reaped && !result.timed_out) {
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      reaped = true;
    } else if (waited < 0 && errno != EINTR) {
      break;
    } else if (Clock::now() >= deadline) {
      result.timed_out = true;
    } else {
      ::usleep(10000);
    }
  }
  ::kill(-pid, SIGKILL);
  // What the program wrote before it ended is in the pipes whatever the clock says: take it all.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fds[i].fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) sinks[i]->append(buf, static_cast<std::size_t>(n));
    ::close(fds[i].fd);
  }
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::map<std::string, std::string> home_environment(const std::filesystem::path& home) {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"},
          {"HOME", home.string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_RUNTIME_DIR", (home / ".run").string()},  // a window's instance lock stays in the test's HOME
          {"LANG", "C.UTF-8"}};
}

}  // namespace tessaly::e2e
