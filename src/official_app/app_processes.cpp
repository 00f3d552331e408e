#include "official_app/app_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "core/paths.hpp"
#include "files/file_ops.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::official_app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";

// A file of /proc, empty when it cannot be read (the process is gone, or not ours).
std::string read_small_file(const std::string& path) {
  std::string text;
  if (files::read_file(path, text) != 0) text.clear();
  return text;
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
  for (int i = 4; i < 22 && rest >> field; ++i) {}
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

constexpr std::string_view kMacOSFolder = "/Contents/MacOS/";
// The kernel reads this much of a "#!" line (BINPRM_BUF_SIZE).
constexpr std::size_t kShebangBytes = 256;

bool strip_deleted(std::string_view& exe) {
  if (!exe.ends_with(kDeletedSuffix)) return false;
  exe.remove_suffix(kDeletedSuffix.size());
  return true;
}

std::string_view file_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The bundle folder of `exe` when it is <folder>/Contents/MacOS/<the app's executable name> outside
// the app's own bundle.
std::optional<std::string_view> copy_folder(std::string_view exe, const AppLocation& app) {
  const std::string_view name = file_name(app.executable);
  if (name.empty() || !exe.ends_with(name)) return std::nullopt;
  std::string_view rest = exe.substr(0, exe.size() - name.size());
  if (!rest.ends_with(kMacOSFolder)) return std::nullopt;
  rest.remove_suffix(kMacOSFolder.size());
  if (rest.empty() || rest == app.bundle) return std::nullopt;
  return rest;
}

// "ChatGPT.app.old" beside the new bundle, "ChatGPT.app" or "ChatGPT 2.app" in a Trash.
bool named_like_bundle(std::string_view folder, std::string_view bundle) {
  const std::string_view name = file_name(bundle);
  if (!name.ends_with(".app") || name.size() == 4) return false;
  const std::string_view stem = name.substr(0, name.size() - 4);
  return folder.starts_with(name) || (folder.starts_with(stem) && folder.ends_with(".app"));
}

// The argument `index` of process `pid`'s command line, resolved against the process's working folder.
std::optional<std::string> argument_path(int pid, std::size_t index) {
  const std::vector<std::string> args = process_arguments(pid);
  if (args.size() <= index || args[index].empty()) return std::nullopt;
  fs::path path(args[index]);
  // /proc/<pid>/cwd is a link to the process's working folder, which resolution follows.
  return resolved(path.is_absolute() ? path : fs::path("/proc/" + std::to_string(pid)) / "cwd" / path);
}

// `name` looked up as execvp does on the PATH of process `pid`'s environment, links resolved.
std::optional<std::string> found_on_path(int pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string environment = read_small_file(dir + "/environ");
  std::string_view search = platform::kDefaultSearchPath;
  for (std::size_t from = 0; from < environment.size();) {
    std::size_t end = environment.find('\0', from);
    if (end == std::string::npos) end = environment.size();
    std::string_view entry(environment.data() + from, end - from);
    if (entry.starts_with("PATH=")) search = entry.substr(5);
    from = end + 1;
  }
  // A relative folder, the empty one included, lies in the process's working folder.
  std::string found;
  if (platform::find_on_search_path(name, search, dir + "/cwd", found) != 0) return std::nullopt;
  return resolved(found);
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

std::optional<ScriptInterpreter> script_interpreter(const std::string& script) {
  const int fd = ::open(script.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  char head[kShebangBytes];
  ssize_t got = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = ::read(fd, head, sizeof head);
  ::close(fd);
  std::string_view line(head, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (!line.starts_with("#!")) return std::nullopt;
  line.remove_prefix(2);
  line = line.substr(0, line.find('\n'));
  // As the kernel splits it: the interpreter up to the first blank, the rest one argument.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto trim = [&](std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
  };
  line = trim(line);
  std::size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  const std::string_view program = line.substr(0, end);
  const std::string_view argument = trim(line.substr(end));
  if (program.empty()) return std::nullopt;
  ScriptInterpreter interpreter;
  // "env NAME" runs NAME with the script as its first argument.
  if (file_name(program) == "env" && !argument.empty() && !argument.starts_with('-')) {
    interpreter.name = std::string(argument);
    return interpreter;
  }
  // "env -S NAME ARG…" splits the rest at blanks: NAME runs with those words, then the script.
  // Assignments before NAME only set its environment. Other options of env are not read.
  if (file_name(program) == "env" && argument.starts_with("-S")) {
    std::vector<std::string_view> words;
    for (std::string_view rest = trim(argument.substr(2)); !rest.empty();) {
      std::size_t word_end = 0;
      while (word_end < rest.size() && !blank(rest[word_end])) ++word_end;
      words.push_back(rest.substr(0, word_end));
      rest = trim(rest.substr(word_end));
    }
    std::size_t first = 0;
    while (first < words.size() && words[first].find('=') != std::string_view::npos) ++first;
    if (first < words.size() && !words[first].starts_with('-')) {
      if (words[first].find('/') == std::string_view::npos) {
        interpreter.name = std::string(words[first]);
      } else {
        interpreter.program = resolved(fs::path(std::string(words[first])));
      }
      interpreter.script_argument = words.size() - first;
      return interpreter;
    }
  }
  interpreter.program = resolved(fs::path(std::string(program)));
  interpreter.script_argument = argument.empty() ? 1 : 2;
  return interpreter;
}

std::optional<AppLocation> app_location(const DesktopAppInfo& app) {
  const std::optional<std::string> executable = executable_path_of(app);
  if (!executable || executable->empty()) return std::nullopt;
  AppLocation location{resolved(*executable), {}, app.bundle_id, std::nullopt};
  if (auto bundle = core::bundle_path_of(*executable)) location.bundle = resolved(*bundle);
  location.interpreter = script_interpreter(location.executable);
  return location;
}

AppImage classify_image(const ProcessImage& image, const AppLocation& app) {
  if (app.executable.empty()) return AppImage::Other;
  std::string_view exe = image.exe;
  const bool deleted = strip_deleted(exe);
  if (exe == app.executable || inside(exe, app.bundle)) return AppImage::App;
  if (const auto& interpreter = app.interpreter; interpreter && image.script == app.executable) {
    const std::optional<std::string> runs =
        interpreter->name.empty() ? std::optional(interpreter->program) : image.found_interpreter;
    if (runs == exe) return AppImage::App;
  }
  const auto folder = copy_folder(exe, app);
  if (!folder) return AppImage::Other;
  if (image.bundle_id && app.bundle_id) return image.bundle_id == app.bundle_id ? AppImage::App : AppImage::Other;
  if (deleted && named_like_bundle(file_name(*folder), app.bundle)) return AppImage::App;
  return AppImage::Unidentified;
}

// Reads only what the answer needs: the command line and the search path only where the app is a
// script, the Info.plist only of a copy of the bundle.
AppImage classify_process(int pid, const AppLocation& app) {
  std::error_code ec;
  const fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return AppImage::Other;  // ended, a kernel thread, or another user's
  ProcessImage image{link.string(), std::nullopt, std::nullopt, std::nullopt};
  std::string_view exe = image.exe;
  strip_deleted(exe);
  if (const auto& interpreter = app.interpreter;
      interpreter && (!interpreter->name.empty() || exe == interpreter->program)) {
    image.script = argument_path(pid, interpreter->script_argument);
    if (image.script == app.executable && !interpreter->name.empty())
      image.found_interpreter = found_on_path(pid, interpreter->name);
  }
  if (auto folder = copy_folder(exe, app)) {
    const fs::path plist = fs::path(std::string(*folder)) / "Contents" / "Info.plist";
    if (fs::is_regular_file(plist, ec)) image.bundle_id = plutil_value(plist, "CFBundleIdentifier");
  }
  return classify_image(image, app);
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

std::vector<AppProcess> find_app_processes(const AppLocation& app, AppImage kind) {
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
    if (!ticks || classify_process(static_cast<int>(pid), app) != kind) continue;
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
  if (same)
    sent = pidfd >= 0 ? pidfd_send_signal(static_cast<int>(pidfd), signal) == 0 : ::kill(process.pid, signal) == 0;
  if (pidfd >= 0) ::close(static_cast<int>(pidfd));
  return sent;
}

}  // namespace tessaly::official_app
