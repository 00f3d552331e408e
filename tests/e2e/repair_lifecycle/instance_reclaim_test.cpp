// The window's single-instance lock and socket live in the runtime directory, which deleting the
// program's data removes. This process claims the instance through the real window module and
// serves its main loop, as the running window does; a later start of the real program must hand
// over to it before and after the deletion.

#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/paths.hpp"
#include "fakes/saved_environment.hpp"
#include "platform/window_shell.hpp"
#include "status/lifecycle_actions.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  ~MainLoop() {
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST(InstanceReclaim, LaterStartsHandOverAfterTheDataRootIsDeleted) {
  fakes::SavedEnvironment saved;
  char tmpl[] = "/tmp/tessaly-reclaim-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = fs::path(tmpl) / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("USERPROFILE");
  auto paths = core::resolve_paths();
  ASSERT_TRUE(paths.ok());
  const std::string runtime = paths->runtime.string();

  void* module = dlopen(TESSALY_E2E_WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<TessalyShellEntry>(dlsym(module, TESSALY_SHELL_ENTRY_SYMBOL));
  ASSERT_NE(entry, nullptr);
  const TessalyShellApi* api = entry(TESSALY_SHELL_ABI_VERSION);
  ASSERT_NE(api, nullptr);
  char error[512] = {};
  ASSERT_EQ(api->claim_instance(runtime.c_str(), error, sizeof error), TESSALY_SHELL_INSTANCE_PRIMARY) << error;
  MainLoop loop;

  // No display: a start that does not hand over fails to open its window and exits non-zero.
  auto later_start = [&] {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{{"HOME", home.string()}, {"PATH", path ? path : "/usr/bin:/bin"}};
    return run_child({TESSALY_E2E_PROGRAM}, env, home, std::chrono::seconds(120));
  };
  ChildResult first = later_start();
  EXPECT_EQ(first.exit_code, 0) << first.err;

  // Claiming again while everything is in place changes nothing.
  const ino_t lock_inode = inode_of(paths->runtime / "instance.lock");
  EXPECT_EQ(api->claim_instance(runtime.c_str(), error, sizeof error), TESSALY_SHELL_INSTANCE_PRIMARY) << error;
  EXPECT_EQ(inode_of(paths->runtime / "instance.lock"), lock_inode);

  // The lifecycle deletion, with the listener the window registers.
  status::set_data_removal_listener([&] {
    char again[512] = {};
    EXPECT_EQ(api->claim_instance(runtime.c_str(), again, sizeof again), TESSALY_SHELL_INSTANCE_PRIMARY) << again;
  });
  auto deleted = status::run_lifecycle_action_at(*paths, [] { return std::optional<fs::path>(); },
                                                 {"delete_assistant_data", "DELETE_ASSISTANT_DATA"});
  status::set_data_removal_listener({});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(deleted->outcome.status, "completed");
  EXPECT_FALSE(deleted->after.assistant_data_present);
  EXPECT_TRUE(fs::is_socket(paths->runtime / "instance.sock"));

  ChildResult second = later_start();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  fs::remove_all(tmpl);
}


// A first instance that took the lock and hangs: it holds the lock and its socket listens, but it
// never accepts, so each attempt of a later start waits in the socket's queue for an answer.
TEST(InstanceReclaim, ALaterStartAsksAHungInstanceOnce) {
  fakes::SavedEnvironment saved;
  char tmpl[] = "/tmp/tessaly-hung-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = fs::path(tmpl) / "home";
  setenv("HOME", home.c_str(), 1);
  unsetenv("USERPROFILE");
  auto paths = core::resolve_paths();
  ASSERT_TRUE(paths.ok());
  const fs::path runtime = paths->runtime;
  fs::create_directories(runtime);
  int lock_fd = ::open((runtime / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (runtime / "instance.sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);

  const char* path = std::getenv("PATH");
  ChildResult later = run_child({TESSALY_E2E_PROGRAM}, {{"HOME", home.string()}, {"PATH", path ? path : "/usr/bin:/bin"}},
                                home, std::chrono::seconds(120));
  EXPECT_EQ(later.exit_code, 1) << later.err;
  EXPECT_NE(later.err.find("the running instance did not answer"), std::string::npos) << later.err;

  int attempts = 0;
  for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++attempts) ::close(client);
  EXPECT_EQ(attempts, 1) << "the later start asked the running instance more than once";
  ::close(listener);
  ::close(lock_fd);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tessaly::e2e
