// The window's single-instance lock and socket live in the user's instance folder, outside the data
// that the data removal deletes. This process claims the instance through the real window module and
// serves its main loop, as the running window does; a later start of the real program must hand
// over to it before and after the deletion, and the deletion must leave the data folder gone.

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
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "e2e/support/child_process.hpp"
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

// The real window module's entry points, as the program loads them; none when it cannot be loaded.
const TessalyShellApi* window_api() {
  void* module = dlopen(TESSALY_E2E_WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<TessalyShellEntry>(dlsym(module, TESSALY_SHELL_ENTRY_SYMBOL)) : nullptr;
  return entry ? entry(TESSALY_SHELL_ABI_VERSION) : nullptr;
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

TEST(InstanceReclaim, TheDataRemovalLeavesTheInstanceAndItsFolderGone) {
  fakes::SavedEnvironment saved;
  char tmpl[] = "/tmp/tessaly-reclaim-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = fs::path(tmpl) / "home";
  const fs::path instance = fs::path(tmpl) / "run" / "tessaly";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (fs::path(tmpl) / "run").c_str(), 1);
  unsetenv("USERPROFILE");
  auto paths = core::resolve_paths();
  ASSERT_TRUE(paths.ok());
  // Something of the program's in its data folder, so that the deletion has a folder to remove.
  fs::create_directories(paths->runtime);
  std::ofstream(paths->runtime / "install-state.json") << "{}";

  const TessalyShellApi* api = window_api();
  ASSERT_NE(api, nullptr) << dlerror();
  char error[512] = {};
  ASSERT_EQ(api->claim_instance(nullptr, error, sizeof error), TESSALY_SHELL_INSTANCE_PRIMARY) << error;
  MainLoop loop;
  EXPECT_FALSE(fs::exists(paths->runtime / "instance.lock"));
  EXPECT_EQ(fs::status(instance).permissions() & fs::perms::all, fs::perms::owner_all);
  const ino_t lock_inode = inode_of(instance / "instance.lock");
  ASSERT_NE(lock_inode, 0u);

  // No display: a start that does not hand over fails to open its window and exits non-zero.
  auto later_start = [&] {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"XDG_RUNTIME_DIR", (fs::path(tmpl) / "run").string()},
                                           {"PATH", path ? path : "/usr/bin:/bin"}};
    return run_child({TESSALY_E2E_PROGRAM}, env, home, std::chrono::seconds(120));
  };
  ChildResult first = later_start();
  EXPECT_EQ(first.exit_code, 0) << first.err;

  auto deleted = status::run_lifecycle_action_at(*paths, [] { return std::optional<fs::path>(); },
                                                 {"delete_assistant_data", "DELETE_ASSISTANT_DATA"});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(deleted->outcome.status, "completed");
  EXPECT_FALSE(deleted->after.tessaly_data_present);
  EXPECT_FALSE(fs::exists(core::tessaly_data_root(paths->runtime))) << "nothing brings the data folder back";
  EXPECT_EQ(inode_of(instance / "instance.lock"), lock_inode);
  EXPECT_TRUE(fs::is_socket(instance / "instance.sock"));

  ChildResult second = later_start();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(fs::exists(core::tessaly_data_root(paths->runtime)));
  fs::remove_all(tmpl);
}

TEST(InstanceReclaim, AFolderOthersCanReachIsRefused) {
  fakes::SavedEnvironment saved;
  char tmpl[] = "/tmp/tessaly-open-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path run = fs::path(tmpl) / "run";
  fs::create_directories(run / "tessaly");
  fs::permissions(run / "tessaly", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const TessalyShellApi* api = window_api();
  ASSERT_NE(api, nullptr) << dlerror();
  char error[512] = {};
  EXPECT_EQ(api->claim_instance(nullptr, error, sizeof error), TESSALY_SHELL_INSTANCE_FOLDER_UNUSABLE);
  EXPECT_EQ(std::string(error), (run / "tessaly").string() + " is not a folder of this user's alone (mode 0700)");
  EXPECT_FALSE(fs::exists(run / "tessaly" / "instance.lock"));
  fs::remove_all(tmpl);
}

// A start whose instance folder cannot hold the lock, while nothing runs: it says the folder is
// unusable and names it, rather than that another instance is running, and leaves the folder alone.
TEST(InstanceReclaim, AStartWithAnUnusableFolderSaysSo) {
  char tmpl[] = "/tmp/tessaly-unusable-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root(tmpl);
  fs::create_directories(root / "home");
  std::ofstream(root / "elsewhere") << "kept\n";
  struct Case {
    const char* name;
    fs::perms mode;
    bool link_at_lock;
    std::string why;
  };
  const Case cases[] = {
      {"a link at instance.lock", fs::perms::owner_all, true,
       "/tessaly/instance.lock is a link, not a file of its own"},
      {"the folder with mode 0755",
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec,
       false, "/tessaly is not a folder of this user's alone (mode 0700)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = root / ("run-" + std::to_string(index++));
    fs::create_directories(run / "tessaly");
    fs::permissions(run, fs::perms::owner_all);
    fs::permissions(run / "tessaly", c.mode);
    if (c.link_at_lock) fs::create_symlink(root / "elsewhere", run / "tessaly" / "instance.lock");
    const char* path = std::getenv("PATH");
    ChildResult start = run_child({TESSALY_E2E_PROGRAM},
                                  {{"HOME", (root / "home").string()},
                                   {"XDG_RUNTIME_DIR", run.string()},
                                   {"PATH", path ? path : "/usr/bin:/bin"}},
                                  root / "home", std::chrono::seconds(120));
    ASSERT_FALSE(start.timed_out);
    EXPECT_EQ(start.exit_code, 1) << start.err;
    EXPECT_NE(start.err.find("Tessaly could not start: its instance folder is unusable: " + run.string() + c.why),
              std::string::npos)
        << start.err;
    EXPECT_EQ(start.err.find("already running"), std::string::npos) << start.err;
    EXPECT_FALSE(fs::exists(run / "tessaly" / "instance.sock"));
  }
  std::ifstream kept(root / "elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");
  fs::remove_all(root);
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
  fs::create_directories(home);
  const fs::path runtime = fs::path(tmpl) / "run" / "tessaly";
  setenv("XDG_RUNTIME_DIR", (fs::path(tmpl) / "run").c_str(), 1);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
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
  ChildResult later = run_child({TESSALY_E2E_PROGRAM},
                                {{"HOME", home.string()},
                                 {"XDG_RUNTIME_DIR", (fs::path(tmpl) / "run").string()},
                                 {"PATH", path ? path : "/usr/bin:/bin"}},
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
