#include "setup/official_app_control.hpp"

#include <mutex>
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
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty()) return kDefaultProcessName;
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

void stop_chatgpt(const DesktopAppInfo& app) {
  std::string name = app_process_name(app);
  std::vector<std::string> args{"-x"};
  if (name.front() == '-') args.emplace_back("--");
  args.push_back(literal_pattern(name));
  (void)platform::run_and_wait("pkill", args);  // no match, a failure or a missing pkill: all ignored
}

void stop_chatgpt() { stop_chatgpt(detect_chatgpt_app()); }

core::Status restart_chatgpt_inner(const std::function<void(std::chrono::milliseconds)>& pause) {
  DesktopAppInfo app = detect_chatgpt_app();
  if (!app.installed) return core::err("未检测到 Codex");
  stop_chatgpt(app);
  if (pause)
    pause(kRestartPause);
  else
    std::this_thread::sleep_for(kRestartPause);
  return launch_chatgpt_preferred();
}

core::Status launch_chatgpt_preferred(ThemedLaunchGate gate) {
  auto paths = core::resolve_paths();
  if (!paths) return std::move(paths).take_error();
  if (auto themes = relauncher()) {
    auto selection = themes->saved_selection(paths->runtime);
    if (selection && is_themed_selection(*selection)) {
      core::OperationGuard guard;
      if (gate == ThemedLaunchGate::Take) {
        auto entered = core::operation_gate::try_begin("appearance_apply");
        if (!entered) return std::move(entered).take_error();
        guard = std::move(entered).value();
      }
      return themes->reapply(*selection);
    }
  }
  return launch_chatgpt_inner();
}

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
