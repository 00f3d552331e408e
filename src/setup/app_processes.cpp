#include "setup/app_processes.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/paths.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The state letter and the start time of /proc/<pid>/stat; the name field may hold spaces and
// parentheses, so the fields are counted from its last ')'.
struct ProcessStat {
  char state = 'X';
  unsigned long long start_ticks = 0;
};
std::optional<ProcessStat> process_stat(int pid) {
  std::string all = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return std::nullopt;
  std::istringstream rest(all.substr(close + 2));
  ProcessStat st;
  rest >> st.state;
  std::string field;
  for (int i = 4; i < 22 && rest >> field; ++i) {
  }
  if (!(rest >> st.start_ticks)) return std::nullopt;
  return st;
}

// A path with its links resolved as far as it exists (the rest kept as written).
std::string resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return (ec ? path.lexically_normal() : out).string();
}

bool inside(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

bool exe_is_app(std::string_view exe, const AppLocation& app) {
  if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
  return exe == app.executable || inside(exe, app.bundle);
}

// The first argument of process `pid`'s command line, resolved against the process's working folder.
std::optional<std::string> script_of(int pid) {
  const std::vector<std::string> args = process_arguments(pid);
  if (args.size() < 2 || args[1].empty()) return std::nullopt;
  fs::path path(args[1]);
  // /proc/<pid>/cwd is a link to the process's working folder, which resolution follows.
  return resolved(path.is_absolute() ? path : fs::path("/proc/" + std::to_string(pid)) / "cwd" / path);
}

long pidfd_open(int pid) { return ::syscall(SYS_pidfd_open, pid, 0); }
long pidfd_send_signal(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

}  // namespace

std::vector<std::string> process_arguments(int pid) {
  const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\0', from);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return args;
}

std::optional<AppLocation> app_location(const DesktopAppInfo& app) {
  if (!app.executable || app.executable->empty()) return std::nullopt;
  AppLocation location{resolved(*app.executable), {}};
  if (auto bundle = core::bundle_path_of(*app.executable)) location.bundle = resolved(*bundle);
  return location;
}

bool is_app_image(const ProcessImage& image, const AppLocation& app) {
  if (app.executable.empty()) return false;
  if (exe_is_app(image.exe, app)) return true;
  return image.script && *image.script == app.executable;
}

// Reads only what the answer needs: the executable first, the command line when that is not the app.
bool process_runs_app(int pid, const AppLocation& app) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir + "/exe", ec);
  if (ec) return false;  // ended, a kernel thread, or another user's
  ProcessImage image{exe.string(), std::nullopt};
  if (is_app_image(image, app)) return true;
  image.script = script_of(pid);
  return is_app_image(image, app);
}

std::optional<unsigned long long> process_start_ticks(int pid) {
  auto st = process_stat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st->start_ticks;
}

double process_age_seconds(int pid) {
  auto ticks = process_start_ticks(pid);
  if (!ticks) return 0;
  double uptime = 0;
  std::istringstream(read_small_file("/proc/uptime")) >> uptime;
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  return uptime - static_cast<double>(*ticks) / static_cast<double>(per_second > 0 ? per_second : 100);
}

std::vector<AppProcess> find_app_processes(const AppLocation& app) {
  std::vector<AppProcess> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const uid_t me = ::getuid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    struct stat info {};
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (::stat(dir.c_str(), &info) != 0 || info.st_uid != me) continue;  // only ours can be ended
    auto ticks = process_start_ticks(static_cast<int>(pid));
    if (!ticks || !process_runs_app(static_cast<int>(pid), app)) continue;
    // The start time read again: the image read belongs to the process first seen.
    if (process_start_ticks(static_cast<int>(pid)) == ticks) found.push_back({static_cast<int>(pid), *ticks});
  }
  ::closedir(proc);
  return found;
}

bool signal_app_process(const AppProcess& process, const AppLocation& app, int signal) {
  if (process.pid <= 0) return false;
  const long pidfd = pidfd_open(process.pid);
  if (pidfd < 0 && errno != ENOSYS) return false;  // gone already
  // With a pidfd held, a check that reads another process (the id reused) sees its start time, and
  // the signal can only reach the process the pidfd holds.
  const bool same = process_start_ticks(process.pid) == process.start_ticks && process_runs_app(process.pid, app);
  bool sent = false;
  if (same) sent = pidfd >= 0 ? pidfd_send_signal(static_cast<int>(pidfd), signal) == 0 : ::kill(process.pid, signal) == 0;
  if (pidfd >= 0) ::close(static_cast<int>(pidfd));
  return sent;
}

}  // namespace tessaly::setup
