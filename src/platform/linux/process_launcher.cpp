#include "platform/process_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "files/file_ops.hpp"

extern char** environ;

namespace tessaly::platform {
namespace {

using files::UniqueFd;

// What the child does between fork and exec, prepared before the fork: it calls only
// async-signal-safe functions.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::array<int, 3> streams{};  // a descriptor to put in place, or -1 to keep
  int report = -1;               // takes the exec's errno; closed by a successful exec
  const sigset_t* mask = nullptr;
  const SpawnOptions* options = nullptr;
  pid_t parent = 0;
};

[[noreturn]] void run_child(const ChildPlan& plan) {
  const SpawnOptions& options = *plan.options;
  if (options.group == SpawnOptions::Group::Own) ::setpgid(0, 0);
  if (options.group == SpawnOptions::Group::OwnSession) ::setsid();
  if (options.end_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent)) ::_exit(127);
  // No handler of this process may run in the child: every signal is blocked until the exec, which
  // would reset the handlers anyway. Ignored ones stay so unless defaults were asked for.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (!options.default_signals && (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)) continue;
    ::sigaction(sig, &dfl, nullptr);  // SIGKILL, SIGSTOP and the C library's own refuse it
  }
  int e = 0;
  for (int fd = 0; fd < 3 && e == 0; ++fd) {
    const int from = plan.streams[static_cast<std::size_t>(fd)];
    if (from < 0) continue;
    if (from == fd ? ::fcntl(fd, F_SETFD, 0) < 0 : ::dup2(from, fd) < 0) e = errno;
  }
  if (e == 0 && options.only_standard_streams) {
    if (plan.report > 3) ::close_range(3, static_cast<unsigned>(plan.report - 1), 0);
    ::close_range(static_cast<unsigned>(plan.report + 1), ~0U, 0);
  }
  if (e == 0) {
    ::sigprocmask(SIG_SETMASK, plan.mask, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    e = errno;
  }
  (void)!::write(plan.report, &e, sizeof e);
  ::_exit(127);
}

enum class Session { Own, Inherited };

// A clean signal state and only the standard descriptors passed on. Returns 0 or an errno value.
int spawn(const std::string& program, const std::vector<std::string>& args, Session session, pid_t& pid,
          ChildStreams streams = ChildStreams::Inherited) {
  SpawnOptions options;
  if (streams == ChildStreams::Null) options.streams = {kNullStream, kNullStream, kNullStream};
  options.only_standard_streams = true;
  options.default_signals = true;
  if (session == Session::Own) options.group = SpawnOptions::Group::OwnSession;
  return spawn_child(program, args, options, pid);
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

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> search_list_entries(std::string_view list) {
  std::vector<std::string> entries;
  for (;;) {
    const std::size_t colon = list.find(':');
    entries.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    list.remove_prefix(colon + 1);
  }
}

int find_on_search_path(const std::string& name, std::string_view search, const std::string& base, std::string& path) {
  int found = ENOENT;
  for (const std::string& folder : search_list_entries(search)) {
    std::string candidate = folder.empty()                     ? (base.empty() ? std::string(".") : base)
                            : base.empty() || folder[0] == '/' ? folder
                                                               : base + "/" + folder;
    candidate += "/" + name;
    if (is_executable_file(candidate)) {
      path = std::move(candidate);
      return 0;
    }
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found = EACCES;
  }
  return found;
}

int find_executable(const std::string& program, std::string& path) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    path = program;
    return 0;
  }
  const char* search = std::getenv("PATH");
  return find_on_search_path(program, search != nullptr ? std::string_view(search) : kDefaultSearchPath, "", path);
}

int spawn_child(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options,
                int& pid) {
  std::string path;
  if (int e = find_executable(program, path)) return e;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const std::string& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  UniqueFd null_fd;
  ChildPlan plan;
  for (std::size_t i = 0; i < 3; ++i) {
    int stream = options.streams[i];
    if (stream == kNullStream) {
      if (!null_fd.valid()) null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_fd.valid()) return errno;
      stream = null_fd.get();
    }
    plan.streams[i] = stream;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  UniqueFd report_read(report[0]), report_write(report[1]);
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = options.environment ? envp.data() : environ;
  plan.report = report[1];
  plan.options = &options;
  plan.parent = ::getpid();

  // Nothing is delivered to the child before it has set up its signal state.
  sigset_t all, before, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  plan.mask = options.default_signals ? &none : &before;
  const pid_t child = ::fork();
  if (child == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return fork_error;
  // As the child does, so that a kill of the group cannot precede it.
  if (options.group == SpawnOptions::Group::Own) ::setpgid(child, child);
  report_write.reset();
  null_fd.reset();
  int exec_error = 0;
  ssize_t got;
  do got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {}
    return exec_error;
  }
  pid = child;
  return 0;
}

}  // namespace tessaly::platform
