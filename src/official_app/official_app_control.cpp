#include "official_app/official_app_control.hpp"

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::official_app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultProcessName = "ChatGPT";
// Linux keeps the first 15 bytes of a process name (TASK_COMM_LEN - 1).
constexpr std::size_t kProcessNameBytes = 15;

std::mutex g_timings_mutex;
AppControlTimings g_timings;

using Clock = std::chrono::steady_clock;

// Polls `done` every `poll` until it holds or `limit` has passed; answers its last value.
template <class Done>
bool wait_for(const Done& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

bool alive(int pid) { return process_start_ticks(pid).has_value(); }

core::Status start_app(const DesktopAppInfo& app, const std::vector<std::string>& args, const char* failure) {
  if (is_codex_cli(app)) return core::err(std::string(kNoDesktopAppText));
  if (!app.installed || !app.executable) return core::err(std::string(failure) + "未检测到 Codex");
  platform::StartOutcome started =
      platform::start_detached(*executable_path_of(app), args, platform::ChildStreams::Null);
  if (!started.started()) return core::err(std::string(failure) + started.error);
  return {};
}

}  // namespace

std::string app_process_name(const DesktopAppInfo& app) {
  if (!app.installed || !app.executable) return kDefaultProcessName;
  std::string_view path = *app.executable;
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty()) return kDefaultProcessName;
  return std::string(name.substr(0, kProcessNameBytes));
}

core::Status launch_official_app_inner() {
  DesktopAppInfo app = detect_official_app();
  if (!app.installed) return core::err("未检测到 Codex");
  return start_app(app, {}, "启动 Codex 失败: ");
}

core::Status launch_official_app_with_cdp(const DesktopAppInfo& app, std::uint16_t port) {
  return start_app(app, {"--remote-debugging-address=127.0.0.1", "--remote-debugging-port=" + std::to_string(port)},
                   "以主题模式启动 Codex 失败: ");
}

core::Status launch_official_app_with_cdp(std::uint16_t port) {
  return launch_official_app_with_cdp(detect_official_app(), port);
}

std::vector<int> app_processes(const DesktopAppInfo& app) {
  std::vector<int> pids;
  if (auto location = app_location(app))
    for (const AppProcess& p : find_app_processes(*location)) pids.push_back(p.pid);
  return pids;
}

AppControlTimings app_control_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings;
}

void set_app_control_timings(AppControlTimings timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}

core::Status stop_official_app(const DesktopAppInfo& app) {
  if (is_codex_cli(app)) return core::err(std::string(kNoDesktopAppText));
  const AppControlTimings timings = app_control_timings();
  const std::optional<AppLocation> location = app_location(app);
  if (!location) return {};  // no executable, so no process can be the app
  // A copy of the app that cannot be told from another program gets no signal; while one runs the
  // app cannot be stopped, so nothing is.
  auto unidentified_runs = [&] { return !find_app_processes(*location, AppImage::Unidentified).empty(); };
  if (unidentified_runs()) return core::err(std::string(kStopFailed));
  std::vector<AppProcess> terminated;
  // SIGTERM to each process of the app not signalled yet (one started meanwhile included); true
  // once none is left.
  auto terminate_and_check = [&] {
    std::vector<AppProcess> now = find_app_processes(*location);
    for (const AppProcess& p : now)
      if (std::find(terminated.begin(), terminated.end(), p) == terminated.end()) {
        (void)signal_app_process(p, *location, SIGTERM);
        terminated.push_back(p);
      }
    return now.empty();
  };
  if (!wait_for(terminate_and_check, timings.term_grace, timings.poll)) {
    for (const AppProcess& p : find_app_processes(*location)) (void)signal_app_process(p, *location, SIGKILL);
    auto gone = [&] { return find_app_processes(*location).empty(); };
    if (!wait_for(gone, timings.kill_grace, timings.poll)) return core::err(std::string(kStopFailed));
  }
  if (unidentified_runs()) return core::err(std::string(kStopFailed));
  return {};
}

core::Status stop_official_app() { return stop_official_app(detect_official_app()); }

core::Status start_official_app_confirmed(const DesktopAppInfo& app) {
  constexpr const char* kFailure = "启动 Codex 失败: ";
  if (is_codex_cli(app)) return core::err(std::string(kNoDesktopAppText));
  if (!app.installed || !app.executable) return core::err(std::string(kFailure) + "未检测到 Codex");
  const AppControlTimings timings = app_control_timings();
  platform::StartOutcome started = platform::start_detached(*executable_path_of(app), {}, platform::ChildStreams::Null);
  if (!started.started()) return core::err(std::string(kFailure) + started.error);
  const double settle = std::chrono::duration<double>(timings.settle).count();
  bool running = false;
  // Until the child has executed the app it runs this program; once it and every process of the
  // app are gone, the app did not stay (a single instance may hand over and end).
  wait_for(
      [&] {
        std::vector<int> now = app_processes(app);
        for (int pid : now)
          if (process_age_seconds(pid) >= settle) return running = true;
        return now.empty() && !alive(started.pid);
      },
      timings.start_limit, timings.poll);
  if (!running) return core::err(std::string(kStartNotRunning));
  return {};
}

core::Status open_official_app_management() {
  DesktopAppInfo app = detect_official_app();
  if (is_codex_cli(app)) return core::err(std::string(kNoDesktopAppText));
  if (!app.installed) return core::err("当前未检测到 Codex");
  std::optional<fs::path> bundle;
  if (const auto executable = executable_path_of(app)) bundle = core::bundle_path_of(*executable);
  if (!bundle) return core::err("无法定位 Codex 应用包");
  platform::StartOutcome started = platform::reveal_in_file_manager(*bundle);
  if (!started.started()) return core::err("在文件管理器中打开 Codex 所在的文件夹失败: " + started.error);
  return {};
}

}  // namespace tessaly::official_app
