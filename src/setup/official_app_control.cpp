/*
 * Starts, ends and restarts the detected desktop app, and judges from /proc whether it runs. A
 * restart detects the app once, ends its processes and waits for them to go, then re-applies a
 * saved theme through the registered relauncher or makes a plain start and waits for it to hold.
 * The plain and DevTools launch functions start the executable without waiting. The relauncher and
 * the wait times are process-wide, each behind its own mutex, and are copied out under the lock,
 * so neither lock is held during a launch or a wait.
 */
#include "setup/official_app_control.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/operation_gate.hpp"
#include "core/paths.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultProcessName = "ChatGPT";
// Linux keeps the first 15 bytes of a process name (TASK_COMM_LEN - 1); pkill -x compares with those.
constexpr std::size_t kProcessNameBytes = 15;

std::mutex g_relauncher_mutex;
std::shared_ptr<ThemeRelauncher> g_relauncher;
std::mutex g_timings_mutex;
AppControlTimings g_timings;

using Clock = std::chrono::steady_clock;

// An unreadable file gives an empty string, which process_stat takes as a process that is gone.
// The stream is read to its end because files in /proc report a size of 0.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The state letter and the start time (clock ticks after boot) of /proc/<pid>/stat; the name
// field may hold spaces and parentheses, so the fields are counted from its last ')'.
struct ProcessStat {
  char state = 'X';
  unsigned long long start_ticks = 0;
};
std::optional<ProcessStat> process_stat(int pid) {
  std::string all = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  // The state letter stands two places after the ')', past one space; a text cut off before it
  // counts as no process.
  if (close == std::string::npos || close + 2 >= all.size()) return std::nullopt;
  std::istringstream rest(all.substr(close + 2));
  ProcessStat st;
  rest >> st.state;
  std::string field;
  // The state is field 3, so this skips fields 4 to 21, 18 in all, and the next value read is
  // field 22, the start time.
  for (int i = 4; i < 22 && rest >> field; ++i) {
  }
  if (!(rest >> st.start_ticks)) return std::nullopt;
  return st;
}

// A zombie keeps its /proc entry until its parent collects it, but it no longer runs; counting it
// would keep a stop waiting for a process that has already ended.
bool alive(int pid) {
  auto st = process_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// Seconds since the process started, from the boot clock.
double process_age(int pid) {
  auto st = process_stat(pid);
  // A process that is gone has age 0, so it cannot reach a positive settle time.
  if (!st) return 0;
  double uptime = 0;
  std::istringstream(read_small_file("/proc/uptime")) >> uptime;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  // With an uptime of 500 s, a start at tick 49800 and 100 ticks a second, the age is 500 - 498 =
  // 2 s.
  return uptime - static_cast<double>(st->start_ticks) / static_cast<double>(ticks > 0 ? ticks : 100);
}

// Polls `done` every timings.poll until it holds or `limit` has passed; answers its last value.
template <class Done>
bool wait_for(const Done& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so `done` runs at least once even with a limit of 0, and once
    // more after the last sleep.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

// The copied pointer keeps the object alive for the caller even when another relauncher is
// registered meanwhile.
std::shared_ptr<ThemeRelauncher> relauncher() {
  std::lock_guard lock(g_relauncher_mutex);
  return g_relauncher;
}

// pkill matches an extended regular expression; the name must match only itself.
std::string literal_pattern(std::string_view name) {
  std::string pattern;
  for (char c : name) {
    if (std::string_view("\\.^$*+?()[]{}|").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// `failure` is the prefix of the error texts, so each caller keeps its own wording. Success means
// that the process was started, not that it stays up.
core::Status start_app(const DesktopAppInfo& app, const std::vector<std::string>& args, const char* failure) {
  if (!app.installed || !app.executable) return core::err(std::string(failure) + "未检测到 Codex");
  platform::StartOutcome started = platform::start_detached(*app.executable, args, platform::ChildStreams::Null);
  if (!started.started()) return core::err(std::string(failure) + started.error);
  return {};
}

}  // namespace

void set_theme_relauncher(std::shared_ptr<ThemeRelauncher> r) {
  std::lock_guard lock(g_relauncher_mutex);
  g_relauncher = std::move(r);
}

bool is_themed_selection(std::string_view selection) {
  return selection == "focus" || selection == "custom" || selection.starts_with("preset:") ||
         selection.starts_with("gallery:");
}

std::string app_process_name(const DesktopAppInfo& app) {
  if (!app.installed || !app.executable) return kDefaultProcessName;
  std::string_view path = *app.executable;
  // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  // stop_chatgpt reads the first character of the name, so it must not be empty.
  if (name.empty()) return kDefaultProcessName;
  // "/opt/app/chatgpt-desktop-x" gives "chatgpt-desktop", exactly 15 bytes; the uncut name would
  // match no comm entry.
  return std::string(name.substr(0, kProcessNameBytes));
}

core::Status launch_chatgpt_inner() {
  DesktopAppInfo app = detect_chatgpt_app();
  if (!app.installed) return core::err("未检测到 Codex");
  return start_app(app, {}, "启动 Codex 失败: ");
}

core::Status launch_chatgpt_with_cdp(const DesktopAppInfo& app, std::uint16_t port) {
  return start_app(app,
                   {"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=" + std::to_string(port)},
                   "以主题模式启动 Codex 失败: ");
}

core::Status launch_chatgpt_with_cdp(std::uint16_t port) { return launch_chatgpt_with_cdp(detect_chatgpt_app(), port); }

// Together with the id, the start time tells a process from a later one that was given the same
// id.
std::optional<unsigned long long> process_start_ticks(int pid) {
  auto st = process_stat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st->start_ticks;
}

std::vector<int> app_processes(std::string_view process_name) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const uid_t me = ::getuid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // The whole entry must be a positive number; "self" or "uptime" is no process directory.
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || info.st_uid != me) continue;  // only ours can be ended
    std::string comm = read_small_file(dir + "/comm");
    // The kernel ends comm with a newline, which would make the comparison below fail.
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == process_name && alive(static_cast<int>(pid))) found.push_back(static_cast<int>(pid));
  }
  ::closedir(proc);
  return found;
}

AppControlTimings app_control_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings;
}

void set_app_control_timings(AppControlTimings timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}

core::Status stop_chatgpt(const DesktopAppInfo& app) {
  const AppControlTimings timings = app_control_timings();
  const std::string name = app_process_name(app);
  std::vector<std::string> args{"-x"};
  // pkill would read a name with a leading '-' as an option.
  if (name.front() == '-') args.emplace_back("--");
  args.push_back(literal_pattern(name));
  (void)platform::run_and_wait("pkill", args);  // no match, a failure or a missing pkill: the wait tells
  auto gone = [&] { return app_processes(name).empty(); };
  if (wait_for(gone, timings.term_grace, timings.poll)) return {};
  // The list is read again, so SIGKILL goes to what is left after the grace time. With the default
  // times the two waits last about 8 s at most, 5 s and then 3 s.
  for (int pid : app_processes(name)) ::kill(pid, SIGKILL);
  if (wait_for(gone, timings.kill_grace, timings.poll)) return {};
  return core::err(std::string(kStopFailed));
}

core::Status stop_chatgpt() { return stop_chatgpt(detect_chatgpt_app()); }

core::Status start_chatgpt_confirmed(const DesktopAppInfo& app) {
  constexpr const char* kFailure = "启动 Codex 失败: ";
  if (!app.installed || !app.executable) return core::err(std::string(kFailure) + "未检测到 Codex");
  const AppControlTimings timings = app_control_timings();
  platform::StartOutcome started = platform::start_detached(*app.executable, {}, platform::ChildStreams::Null);
  if (!started.started()) return core::err(std::string(kFailure) + started.error);
  const std::string name = app_process_name(app);
  const double settle = std::chrono::duration<double>(timings.settle).count();
  bool running = false;
  // Until the child has become the app it carries this program's name; once it and every process
  // of the app's name are gone, the app did not stay (a single instance may hand over and end).
  wait_for(
      [&] {
        // A process that has run for the settle time ends the wait with `running` set; nothing
        // left ends it early with `running` still false. The age is asked of each process with the
        // name, not just of the started child, so an instance that took over the start counts too.
        std::vector<int> now = app_processes(name);
        for (int pid : now)
          if (process_age(pid) >= settle) return running = true;
        return now.empty() && !alive(started.pid);
      },
      timings.start_limit, timings.poll);
  // `running` decides, not the answer of wait_for, which is also true when the app is gone.
  if (!running) return core::err(std::string(kStartNotRunning));
  return {};
}

namespace {

// A non-null `confirm_on` is the detection to start from, with the wait for a running app; null
// detects again and does not wait.
core::Status preferred_launch(ThemedLaunchGate gate, const DesktopAppInfo* confirm_on) {
  auto paths = core::resolve_paths();
  if (!paths) return std::move(paths).take_error();
  if (auto themes = relauncher()) {
    // Runs before the selection is known, because the plain start below has to follow it as well.
    themes->recover_interrupted();
    auto selection = themes->saved_selection(paths->runtime);
    // A failed read of the selection is no error here; the plain start follows.
    if (selection && is_themed_selection(*selection)) {
      // Declared outside the inner block so that a gate taken here stays held until reapply has
      // returned.
      core::OperationGuard guard;
      if (gate == ThemedLaunchGate::Take) {
        auto entered = core::operation_gate::try_begin("appearance_apply");
        if (!entered) return std::move(entered).take_error();
        guard = std::move(entered).value();
      }
      return themes->reapply(*selection);
    }
  }
  if (confirm_on != nullptr) return start_chatgpt_confirmed(*confirm_on);
  return launch_chatgpt_inner();
}

}  // namespace

core::Status restart_chatgpt_inner() {
  DesktopAppInfo app = detect_chatgpt_app();
  if (!app.installed) return core::err("未检测到 Codex");
  // Stop and start share one detection, so the name waited for belongs to the executable started
  // next. A failed stop returns here and nothing is started.
  TESSALY_TRY(stop_chatgpt(app));
  return preferred_launch(ThemedLaunchGate::AlreadyHeld, &app);
}

core::Status launch_chatgpt_preferred(ThemedLaunchGate gate) { return preferred_launch(gate, nullptr); }

core::Status open_official_app_management() {
  DesktopAppInfo app = detect_chatgpt_app();
  if (!app.installed) return core::err("当前未检测到 Codex");
  std::optional<fs::path> bundle;
  if (app.executable) bundle = core::bundle_path_of(*app.executable);
  if (!bundle) return core::err("无法定位 Codex 应用包");
  platform::StartOutcome started = platform::reveal_in_file_manager(*bundle);
  if (!started.started()) return core::err("在 Finder 中定位 Codex 失败: " + started.error);
  return {};
}

}  // namespace tessaly::setup
