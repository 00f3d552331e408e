// Later starts of the real program while the running instance hangs: it holds the instance lock and
// its socket listens, but nothing accepts, for longer than the starts take. Twelve starts in a row,
// more than the socket's queue holds, must each end within the bound with a non-zero exit and the
// hand-over's failure, not wait for the hang to end. Runs under xvfb-run: the hung instance is also
// the real window, stopped.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/child_process.hpp"
#include "fakes/saved_environment.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A later start hands over, or gives up, in about 5 s; this is far above that on a busy machine and
// far below "as long as the hang lasts".
constexpr auto kStartBound = std::chrono::seconds(30);
constexpr int kLaterStarts = 12;

// A fresh HOME and the folder of the instance lock and socket ($XDG_RUNTIME_DIR/tessaly).
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/tessaly-hung-window-XXXXXX";
    root_ = ::mkdtemp(pattern);
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "xdg-runtime");
    fs::permissions(root_ / "xdg-runtime", fs::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("USERPROFILE");
    instance_ = root_ / "xdg-runtime" / "tessaly";
    env_ = home_environment(home_);
    env_["XDG_RUNTIME_DIR"] = (root_ / "xdg-runtime").string();
    for (const char* name : {"DISPLAY", "XAUTHORITY"})
      if (const char* value = std::getenv(name)) env_[name] = value;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }
  const fs::path& instance() const { return instance_; }
  const std::map<std::string, std::string>& env() const { return env_; }

  ChildResult later_start() const { return run_child({TESSALY_E2E_PROGRAM}, env_, home_, kStartBound); }

 private:
  fakes::SavedEnvironment saved_;
  fs::path root_, home_, instance_;
  std::map<std::string, std::string> env_;
};

// Twelve later starts, one after the other, while the instance hangs.
void expect_every_later_start_gives_up(const Scratch& scratch) {
  for (int start = 1; start <= kLaterStarts; ++start) {
    const auto began = Clock::now();
    ChildResult later = scratch.later_start();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    // One start held by the hang is the fault; the next ones would only be held as well.
    ASSERT_FALSE(later.timed_out) << "start " << start << " was still running after " << kStartBound.count() << " s";
    EXPECT_EQ(later.exit_code, 1) << "start " << start << " after " << took.count() << " ms: " << later.err;
    EXPECT_NE(later.err.find("Tessaly is already running, but its window could not be shown: "
                             "the running instance did not answer"),
              std::string::npos)
        << "start " << start << ": " << later.err;
  }
}

TEST(HungInstance, LaterStartsEndWhileTheInstanceListensButNeverAccepts) {
  Scratch scratch;
  fs::create_directories(scratch.instance());
  fs::permissions(scratch.instance(), fs::perms::owner_all);
  int lock_fd = ::open((scratch.instance() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (scratch.instance() / "instance.sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // A queue smaller than the program's own: full after the second start.
  ASSERT_EQ(::listen(listener, 1), 0);

  expect_every_later_start_gives_up(scratch);
  ::close(listener);
  ::close(lock_fd);
}

// The real program as the running window, in its own process group, its output in a file.
class RunningWindow {
 public:
  explicit RunningWindow(const Scratch& scratch) : log_(scratch.root() / "window.log") {
    std::vector<std::string> lines;
    for (const auto& [name, value] : scratch.env()) lines.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& line : lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::string program = TESSALY_E2E_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::chdir(scratch.home().c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~RunningWindow() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGCONT);
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  bool ended() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  // The process state letter from /proc (T when stopped).
  char state() const {
    std::ifstream stat_file("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Later starts until one hands over (exit 0), up to `limit`; answers the last start's error output.
bool a_later_start_hands_over(const Scratch& scratch, RunningWindow& window, std::chrono::seconds limit,
                              std::string& last_error) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !window.ended()) {
    ChildResult later = scratch.later_start();
    if (later.exit_code == 0) return true;
    last_error = later.err;
  }
  return false;
}

TEST(HungInstance, LaterStartsEndWhileTheRunningWindowIsStopped) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the running window needs a display (run under xvfb-run)";
  Scratch scratch;
  RunningWindow window(scratch);
  ASSERT_GT(window.pid(), 0);

  // The window holds the lock once its socket is there; it serves once a later start hands over.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!fs::is_socket(scratch.instance() / "instance.sock") && !window.ended() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::is_socket(scratch.instance() / "instance.sock")) << window.log();
  std::string error;
  ASSERT_TRUE(a_later_start_hands_over(scratch, window, std::chrono::seconds(120), error)) << error << window.log();

  ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
  const auto stop_deadline = Clock::now() + std::chrono::seconds(30);
  while (window.state() != 'T' && Clock::now() < stop_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(window.state(), 'T');

  expect_every_later_start_gives_up(scratch);
  EXPECT_EQ(window.state(), 'T') << "the hang ended before the later starts did";

  // Once the window runs again, a start hands over to it again.
  ASSERT_EQ(::kill(window.pid(), SIGCONT), 0);
  EXPECT_TRUE(a_later_start_hands_over(scratch, window, std::chrono::seconds(120), error)) << error << window.log();
}

}  // namespace
}  // namespace tessaly::e2e
