#pragma once

// What the program remembers about the look of the official app: `appearance.json` in the runtime
// directory (the chosen theme id and the DevTools port of the last themed start), and the status
// derived from it, which asks the app's DevTools endpoint afresh on every call.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tessaly::appearance {

inline constexpr std::string_view kAppearanceFileName = "appearance.json";
inline constexpr std::string_view kOfficialTheme = "official";
inline constexpr std::uint16_t kOfficialPort = 9335;

// Fields in the order of the keys in the file.
struct AppearanceState {
  std::string version;
  std::string selected_theme;  // stored unchanged; its grammar is not checked here
  std::uint16_t port = kOfficialPort;
  std::string applied_at;  // Unix seconds as decimal text

  bool operator==(const AppearanceState&) const = default;
};

// {program version, "official", 9335, applied_at}. The status and the reset use an empty
// `applied_at` for a file that is missing or unreadable.
AppearanceState official_state(std::string applied_at);

std::filesystem::path appearance_state_path(const std::filesystem::path& runtime);

// One JSON object with all four keys (others ignored); `port` an integer within 0..65535.
// The error text is the reader's.
core::Result<AppearanceState> parse_appearance_state(std::string_view text);
// Two-space indented JSON, keys in table order, followed by one line feed.
std::string render_appearance_state(const AppearanceState& state);

// The file system's error text (a missing file included) or the reader's.
core::Result<AppearanceState> read_appearance_state(const std::filesystem::path& runtime);
// Atomic replacement of `appearance.json`; not read back. Failure texts:
// "生成外观状态失败: {}", "保存外观状态失败: {}" (with the atomic write's text).
core::Status write_appearance_state(const std::filesystem::path& runtime, const AppearanceState& state);

// The answer record of `get_appearance_status`; compact JSON, keys in this order.
struct AppearanceStatus {
  bool supported = true;
  std::string selected_theme;
  bool active = false;
  bool requires_restart = false;
  bool custom_theme_ready = false;
  std::optional<std::string> custom_theme_name;  // null unless custom_theme_ready
  std::string message;

  core::OrderedJson to_json() const;
  bool operator==(const AppearanceStatus&) const = default;
};

inline constexpr std::string_view kStatusOfficial = "当前使用 Codex 官方外观";
inline constexpr std::string_view kStatusCustomMissing = "自定义背景文件缺失，请重新选择图片";
inline constexpr std::string_view kStatusThemeFilesMissing = "主题文件缺失，请在外观页重新应用该主题";
inline constexpr std::string_view kStatusActive = "主题已在本次 Codex 会话中生效";
inline constexpr std::string_view kStatusSaved = "主题已保存，下次从助手打开 Codex 时生效";

// What the status found besides the stored selection.
struct AppearanceFindings {
  std::optional<std::string> custom_theme_name;  // set when a usable custom background exists
  bool theme_files_usable = true;                // meaningful for "preset:" and "gallery:" selections
  bool active = false;                           // an app page on the stored port shows the theme
};

// The root attribute value `data-tessaly-theme` that `selection` gives a page: "focus", "custom",
// "art-" plus the preset id, or "art-g-" plus the version id without its "ver_".
std::string theme_attribute(const std::string& selection);

// "focus", "custom", or any text beginning with "preset:" or "gallery:" (exact, case-sensitive).
bool is_themed_selection(std::string_view selection);

// The whole look into the app's pages of one status: the target list and every page read end
// within it, the pages asked side by side (at most kStatusPageReaders at once).
inline constexpr std::chrono::milliseconds kStatusReadDeadline{5000};
inline constexpr std::size_t kStatusPageReaders = 16;

// Whether an app page listed on `port` carries the root attribute of `selection` now. A page that
// reloaded after the theme was injected has lost it, however long the app keeps the port open.
// Ends within `budget`; a page that has not answered by then counts as not showing it.
bool theme_shown_on_port(std::uint16_t port, const std::string& selection,
                         std::chrono::milliseconds budget = kStatusReadDeadline);

// The status of a selection from what was found; "official" is never active.
AppearanceStatus derive_appearance_status(const std::string& selected_theme, const AppearanceFindings& found);

// The state of `runtime` (the official state when unreadable), its custom background, its theme
// files (nothing downloaded) and, unless the selection is "official", whether a page listed on the
// stored port shows the theme. The selection never depends on anything but the file.
AppearanceStatus appearance_status_in(const std::filesystem::path& runtime);
// Fails only when the shared paths cannot be resolved (their text).
core::Result<AppearanceStatus> collect_appearance_status();
// The status right after a themed start that a page confirmed: as appearance_status_in, with the
// theme known to be shown instead of asked again.
AppearanceStatus applied_appearance_status_in(const std::filesystem::path& runtime);

inline constexpr std::string_view kSessionAlreadyOfficial = "当前已经使用官方外观，无需清理";
inline constexpr std::string_view kSessionCleared = "已清除失效主题会话，后续将使用 Codex 官方外观";

// Forgets a themed session: writes the official state unless the stored selection already is
// "official" (then nothing is written, a missing file included). The running app is left alone.
core::Result<std::string> clear_appearance_session_in(const std::filesystem::path& runtime);
core::Result<std::string> clear_appearance_session();

}  // namespace tessaly::appearance
