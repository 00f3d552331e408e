#include "core/command_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/process_launcher.hpp"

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

// Reads whatever is available on the non-blocking fd, at most `room` bytes; marks a closed one with -1.
// False once more than `room` was there.
bool drain(int& fd, std::string& sink, std::size_t room) {
  if (fd < 0) return true;
  char buf[4096];
  std::size_t taken = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      if (taken > room) return false;
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(fd);
      fd = -1;
    }
    return true;
  }
}

}  // namespace

Result<std::string> run_command_capture(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout, std::size_t max_output,
                                        std::optional<std::vector<std::string>> environment) {
  Pipe out, errp;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(errp.fds, O_CLOEXEC) != 0)
    return err(fmt::format("启动 {} 失败: {}", program, std::strerror(errno)));

  // A process group of its own, so that a time-out also ends what the program started; killed when
  // this process ends (also when it is killed), so it is never left running without it.
  platform::SpawnOptions options;
  options.streams = {platform::kNullStream, out.fds[1], errp.fds[1]};
  options.default_signals = true;
  options.end_with_parent = true;
  options.group = platform::SpawnOptions::Group::Own;
  options.environment = std::move(environment);
  int pid = -1;
  if (int e = platform::spawn_child(program, args, options, pid); e != 0)
    return err(fmt::format("启动 {} 失败: {}", program, std::strerror(e)));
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
  bool flooded = false;
  auto drain_both = [&] {
    auto room = [&] { return max_output - std::min(max_output, out_text.size() + err_text.size()); };
    flooded = flooded || !drain(out_fd, out_text, room()) || !drain(err_fd, err_text, room());
    return !flooded;
  };
  auto close_pipes = [&] {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    out_fd = err_fd = -1;
  };

  // Drain both pipes while the child runs, so a chatty child cannot block on a full pipe.
  while (drain_both()) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0 && errno != EINTR) {
      std::string e = std::strerror(errno);
      close_pipes();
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
    // The group's id is the child's, which stays reserved until the child is reaped.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);  // reap; the child cannot outlive SIGKILL
    close_pipes();
    if (flooded) return err(fmt::format("{} 的输出超过 {} 字节，已停止", program, max_output));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return err(fmt::format("{} 超时（{} 秒）", program, secs));
  }
  // The child is gone; read what is left. A grandchild that holds the pipes open without writing is
  // not waited for (50 quiet passes); one that keeps writing is read until the cap, which it reaches
  // however slowly the machine lets it write, or until the time-out.
  for (int quiet = 0; quiet < 50 && (out_fd >= 0 || err_fd >= 0);) {
    const std::size_t before = out_text.size() + err_text.size();
    if (!drain_both()) {
      ::kill(-pid, SIGKILL);  // what the child left behind floods the pipes
      close_pipes();
      return err(fmt::format("{} 的输出超过 {} 字节，已停止", program, max_output));
    }
    if (out_fd < 0 && err_fd < 0) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    quiet = out_text.size() + err_text.size() == before ? quiet + 1 : 0;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    ::poll(fds, 2, 10);
  }
  close_pipes();

  std::string combined;
  if (is_valid_utf8(out_text)) combined += out_text;
  if (is_valid_utf8(err_text)) combined += err_text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return combined;
  return err(fmt::format("{} 执行失败：{}", program, trim(combined)));
}

}  // namespace tessaly::core
