#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "setup/official_app.hpp"

namespace tessaly::setup {

inline constexpr std::chrono::milliseconds kRestartPause{900};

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
};
void set_theme_relauncher(std::shared_ptr<ThemeRelauncher> relauncher);

// "focus", "custom", or any text beginning with "preset:" or "gallery:" (exact, case-sensitive).
bool is_themed_selection(std::string_view selection);

// The process name that `pkill -x` matches for the app: the detected executable's file name
// (cut to the 15 bytes Linux keeps of a process name), or "ChatGPT" without an installed app.
std::string app_process_name(const DesktopAppInfo& app);

// Detects the app and starts its executable without arguments, detached.
core::Status launch_chatgpt_inner();
// Starts the app's executable with a DevTools listener on 127.0.0.1:`port`. The first form uses
// a detection the caller already made; the second detects.
core::Status launch_chatgpt_with_cdp(const DesktopAppInfo& app, std::uint16_t port);
core::Status launch_chatgpt_with_cdp(std::uint16_t port);
// Ends the app's processes with `pkill -x` and waits for pkill; never fails.
void stop_chatgpt(const DesktopAppInfo& app);
void stop_chatgpt();
// Detects, stops, pauses kRestartPause, then launch_chatgpt_preferred. `pause` defaults to sleeping.
core::Status restart_chatgpt_inner(const std::function<void(std::chrono::milliseconds)>& pause = {});
// Whether the preferred launch must enter the operation gate ("appearance_apply") before a themed
// start, which stops and relaunches the app. A caller that already holds the gate passes AlreadyHeld.
enum class ThemedLaunchGate { AlreadyHeld, Take };
// Re-applies a saved themed selection through the registered ThemeRelauncher, else the plain launch.
core::Status launch_chatgpt_preferred(ThemedLaunchGate gate = ThemedLaunchGate::AlreadyHeld);
// Shows the app's bundle in the file manager.
core::Status open_official_app_management();

}  // namespace tessaly::setup
