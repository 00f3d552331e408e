#pragma once

// Plain control of the official desktop app: start it (with or without a DevTools listener), find
// its processes, stop it and wait until it is gone, and show its bundle in the file manager.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "official_app/app_processes.hpp"
#include "official_app/official_app.hpp"

namespace tessaly::official_app {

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

// The app's process name as /proc/<pid>/comm shows it: the detected executable's file name (cut
// to the 15 bytes Linux keeps of a process name), or "ChatGPT" without an installed app.
std::string app_process_name(const DesktopAppInfo& app);

// Detects the app and starts its executable without arguments, detached.
core::Status launch_official_app_inner();
// Starts the app's executable with a DevTools listener on 127.0.0.1:`port`. The first form uses
// a detection the caller already made; the second detects.
core::Status launch_official_app_with_cdp(const DesktopAppInfo& app, std::uint16_t port);
core::Status launch_official_app_with_cdp(std::uint16_t port);
// The ids of the live processes that are the detected app (find_app_processes); none when the
// detection named no executable.
std::vector<int> app_processes(const DesktopAppInfo& app);
// Ends the app's processes: SIGTERM to each, then waits until none is left (signalling one that
// appears meanwhile), SIGKILL to what remains after the grace time, and waits again. Every signal
// goes to a process identified as the app right before it; a program of the same name elsewhere
// is left alone. Fails with kStopFailed when a process of the app is still there, or an earlier copy
// of the app that cannot be identified (AppImage::Unidentified) runs; the caller must not start the
// app then.
core::Status stop_official_app(const DesktopAppInfo& app);
core::Status stop_official_app();
// Starts the app's executable without arguments and waits until it runs (see AppControlTimings).
// Failure: the start's text, or kStartNotRunning when no process of the app stays.
core::Status start_official_app_confirmed(const DesktopAppInfo& app);
// Shows the app's bundle in the file manager.
core::Status open_official_app_management();

}  // namespace tessaly::official_app
