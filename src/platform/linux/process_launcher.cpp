#include "platform/process_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace tessaly::platform {
namespace {

enum class Session { Own, Inherited };

// posix_spawnp with a clean signal state and only the standard descriptors passed on (a lock
// file or socket of ours must not stay open in a long-running app). Returns 0 or an errno value.
int spawn(const std::string& program, const std::vector<std::string>& args, Session session, pid_t& pid,
          ChildStreams streams = ChildStreams::Inherited) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams == ChildStreams::Null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (session == Session::Own) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

StartOutcome start_detached(const std::string& program, const std::vector<std::string>& args, ChildStreams streams) {
  StartOutcome outcome;
  pid_t pid = -1;
  if (int rc = spawn(program, args, Session::Own, pid, streams); rc != 0) {
    outcome.error = std::strerror(rc);
    return outcome;
  }
  outcome.pid = pid;
  try {
    std::thread([pid] { wait_for(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs and is reaped by init once this process ends.
  }
  return outcome;
}

RunOutcome run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  RunOutcome outcome;
  pid_t pid = -1;
  if (int rc = spawn(program, args, Session::Inherited, pid); rc != 0) {
    outcome.error = std::strerror(rc);
    return outcome;
  }
  outcome.started = true;
  outcome.exit_code = wait_for(pid);
  return outcome;
}

StartOutcome reveal_in_file_manager(const std::filesystem::path& item) {
  // "a/b.app/" names the same item as "a/b.app".
  std::filesystem::path folder = item.has_filename() ? item.parent_path() : item.parent_path().parent_path();
  if (folder.empty()) folder = ".";
  return start_detached("xdg-open", {folder.string()});
}

}  // namespace tessaly::platform
