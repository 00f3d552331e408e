#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "setup/app_processes.hpp"
#include "setup/official_app.hpp"

namespace tessaly::setup {

// How a stop and a start wait for the app. The stop polls every `poll` until no process of the
// app (app_processes.hpp) is left: for `term_grace` after SIGTERM, then for `kill_grace` after
// SIGKILL. A start counts once a process of the app has run for `settle`, or fails when none is
// left or `start_limit` has passed.
struct AppControlTimings {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds term_grace{5000};
  std::chrono::milliseconds kill_grace{3000};
  std::chrono::milliseconds settle{1000};
  std::chrono::milliseconds start_limit{15000};
};
AppControlTimings app_control_timings();
void set_app_control_timings(AppControlTimings timings);

inline constexpr std::string_view kStopFailed = "Codex 未能退出，未重新启动";
inline constexpr std::string_view kStartNotRunning = "Codex 启动后没有保持运行";

// The appearance side of the preferred launch. The appearance subsystem registers one at
// start-up; without one, every preferred launch is the plain launch.
class ThemeRelauncher {
 public:
  virtual ~ThemeRelauncher() = default;
  // `selectedTheme` of the appearance state saved in `runtime`, or the text of a failed read.
  virtual core::Result<std::string> saved_selection(const std::filesystem::path& runtime) = 0;
  // Applies `selection` to the app (it stops and relaunches it itself) without downloading a
  // gallery theme that is not stored yet.
  virtual core::Status reapply(const std::string& selection) = 0;
  // Settles a themed start that an ended process left half done, before the app is started again.
  virtual void recover_interrupted() {}
};
void set_theme_relauncher(std::shared_ptr<ThemeRelauncher> relauncher);

// "focus", "custom", or any text beginning with "preset:" or "gallery:" (exact, case-sensitive).
bool is_themed_selection(std::string_view selection);

// The app's process name as /proc/<pid>/comm shows it: the detected executable's file name (cut
// to the 15 bytes Linux keeps of a process name), or "ChatGPT" without an installed app.
std::string app_process_name(const DesktopAppInfo& app);

// Detects the app and starts its executable without arguments, detached.
core::Status launch_chatgpt_inner();
// Starts the app's executable with a DevTools listener on 127.0.0.1:`port`. The first form uses
// a detection the caller already made; the second detects.
core::Status launch_chatgpt_with_cdp(const DesktopAppInfo& app, std::uint16_t port);
core::Status launch_chatgpt_with_cdp(std::uint16_t port);
// The ids of the live processes that are the detected app (find_app_processes); none when the
// detection named no executable.
std::vector<int> app_processes(const DesktopAppInfo& app);
// Ends the app's processes: SIGTERM to each, then waits until none is left (signalling one that
// appears meanwhile), SIGKILL to what remains after the grace time, and waits again. Every signal
// goes to a process identified as the app right before it; a program of the same name elsewhere
// is left alone. Fails with kStopFailed when a process of the app is still there, or an earlier copy
// of the app that cannot be identified (AppImage::Unidentified) runs; the caller must not start the
// app then.
core::Status stop_chatgpt(const DesktopAppInfo& app);
core::Status stop_chatgpt();
// Starts the app's executable without arguments and waits until it runs (see AppControlTimings).
// Failure: the start's text, or kStartNotRunning when no process of the app stays.
core::Status start_chatgpt_confirmed(const DesktopAppInfo& app);
// Detects, stops (waiting for the app to end), then launch_chatgpt_preferred; a plain start is
// confirmed running.
core::Status restart_chatgpt_inner();
// Whether the preferred launch must enter the operation gate ("appearance_apply") before a themed
// start, which stops and relaunches the app. A caller that already holds the gate passes AlreadyHeld.
enum class ThemedLaunchGate { AlreadyHeld, Take };
// Re-applies a saved themed selection through the registered ThemeRelauncher, else the plain launch.
core::Status launch_chatgpt_preferred(ThemedLaunchGate gate = ThemedLaunchGate::AlreadyHeld);
// Shows the app's bundle in the file manager.
core::Status open_official_app_management();

}  // namespace tessaly::setup
