#pragma once

// Puts a theme into the official app: prepares it, restarts the app with a loopback DevTools port,
// waits for its pages and injects the theme's style sheet and image into each of them. Every
// failure after the themed start falls back to the official look and a normal start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "appearance/appearance_state.hpp"
#include "appearance/cdp_client.hpp"
#include "appearance/theme_style_sheets.hpp"
#include "core/result.hpp"
#include "official_app/official_app.hpp"

namespace tessaly::appearance {

inline constexpr std::uint16_t kFirstDevtoolsPort = 9335;
inline constexpr std::uint16_t kLastDevtoolsPort = 9345;

// The themed start polls the DevTools target list every `target_poll` for up to `target_wait`,
// and asks each page whether it has loaded every `probe_pause` for up to `probe_window`.
struct ApplyTimings {
  std::chrono::milliseconds target_poll{100};
  std::chrono::milliseconds target_wait{45000};
  std::chrono::milliseconds probe_pause{100};
  std::chrono::milliseconds probe_window{3000};
};
// Process-wide; test hosts shorten them.
ApplyTimings apply_timings();
void set_apply_timings(ApplyTimings timings);

// The first port of 9335..9345 that a listener on 127.0.0.1 can bind, or "本机没有可用的主题调试端口".
core::Result<std::uint16_t> select_appearance_port();

// The one process listening on 127.0.0.1:`port` must be `app`: its name as `ps` shows it, and what it
// runs (official_app::process_runs_app), found through /proc: the listening socket in /proc/net/tcp and the
// process that holds it.
core::Status validate_cdp_owner(std::uint16_t port, const official_app::DesktopAppInfo& app);

// The script that installs a theme in a page and answers whether it took. Every text is embedded
// as a JSON string literal. In a document whose root element does not exist yet (a script
// registered for new documents), it applies once the root appears.
std::string build_injection_script(std::string_view attribute, std::string_view style_sheet,
                                   const std::optional<std::string>& image_data_url);
// The same steps as a function to be called on a file input that holds the image file: the page
// copies the file's bytes into a blob of type `mime`, so the theme keeps its image if the file goes.
std::string build_file_injection_function(std::string_view attribute, std::string_view style_sheet,
                                          std::string_view mime);

// The scripts of one theme's injection, built once for all its pages.
struct ThemeInjection {
  std::string new_document_script;  // registered for new documents; never carries an image
  std::string script;               // run in the page now; with an image file, the function above
  std::optional<std::filesystem::path> image_file;
};
ThemeInjection build_theme_injection(const PreparedTheme& theme);

// Puts the theme into one page: registers the new-document script (command 1) and runs the theme
// (Runtime.evaluate, command 2). With an image file, command 2 makes a file input instead,
// DOM.setFileInputFiles gives it the file (3) and Runtime.callFunctionOn runs the theme on it (4),
// so that no message carries the image. Answers whether the page confirmed the theme; a failed
// command is the failure.
core::Result<bool> inject_into_page(CdpPage& page, const ThemeInjection& injection);

inline constexpr std::string_view kFallbackText = "主题启动失败，已恢复官方启动方式：";
inline constexpr std::string_view kNotRestoredText = "主题启动失败，且未能以官方方式重新打开 Codex：";

// The command's flow; the status after the change, or a failure text. The app is stopped and
// waited for before every start, and a plain start is confirmed running; when that fails the
// answer is a failure (kNotRestoredText after a themed start that failed).
core::Result<AppearanceStatus> apply_appearance_with_download(const std::string& theme, bool download);

// The preferred launch's re-application of a stored selection (no download). When the theme
// cannot be prepared or no port is free, the app is opened normally and the failure reported
// with the fallback text; the stored selection stays.
core::Status reapply_saved_appearance(const std::string& theme);

}  // namespace tessaly::appearance
