#include "core/command_runner.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"

extern char** environ;

namespace tessaly::core {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// Reads whatever is available on the non-blocking fds; marks closed ones with -1.
void drain(int& fd, std::string& sink) {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(fd);
      fd = -1;
    }
    return;
  }
}

}  // namespace

Result<std::string> run_command_capture(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  Pipe out, errp;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(errp.fds, O_CLOEXEC) != 0)
    return err(fmt::format("启动 {} 失败: {}", program, std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errp.fds[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with default signal dispositions and an empty mask, whatever this process
  // ignores or blocks (an ignored SIGPIPE, a pool thread's blocked signals).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(fmt::format("启动 {} 失败: {}", program, std::strerror(rc)));
  out.close_end(1);
  errp.close_end(1);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  int out_fd = out.fds[0], err_fd = errp.fds[0];
  out.fds[0] = errp.fds[0] = -1;
  ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd, F_SETFL, O_NONBLOCK);
  std::string out_text, err_text;
  int status = 0;
  bool exited = false;

  // Drain both pipes while the child runs, so a chatty child cannot block on a full pipe.
  while (true) {
    drain(out_fd, out_text);
    drain(err_fd, err_text);
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0 && errno != EINTR) {
      std::string e = std::strerror(errno);
      if (out_fd >= 0) ::close(out_fd);
      if (err_fd >= 0) ::close(err_fd);
      return err(fmt::format("等待 {} 失败: {}", program, e));
    }
    if (w == pid) {
      exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    ::poll(fds, 2, 100);
    if (out_fd < 0 && err_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);  // reap; the child cannot outlive SIGKILL
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return err(fmt::format("{} 超时（{} 秒）", program, secs));
  }
  // The child is gone; read what is left (grandchildren holding the pipe are not waited for).
  for (int i = 0; i < 50 && (out_fd >= 0 || err_fd >= 0); ++i) {
    drain(out_fd, out_text);
    drain(err_fd, err_text);
    if (out_fd < 0 && err_fd < 0) break;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    ::poll(fds, 2, 10);
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);

  std::string combined;
  if (is_valid_utf8(out_text)) combined += out_text;
  if (is_valid_utf8(err_text)) combined += err_text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return combined;
  return err(fmt::format("{} 执行失败：{}", program, trim(combined)));
}

}  // namespace tessaly::core
