#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::setup {

// One answer of the official-app detection. Held by value, never serialised.
struct DesktopAppInfo {
  std::string status;  // "installed", "needs_repair" or "not_installed"
  std::string source;  // "macos-signed-bundle", "macos-bundle" or "not-detected"
  std::string name;    // always "Codex"
  std::string detail;  // one-line Chinese description of the outcome
  std::optional<std::string> version;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable;  // full path of the main executable (lossy UTF-8)
  bool installed = false;  // true only for "installed"
  bool trusted = false;    // always equal to `installed`
};

inline constexpr const char* kOfficialBundleId = "com.openai.codex";
inline constexpr const char* kOfficialTeamId = "2DC432GLL2";

// The folder searched first and last for the app's bundle: "/Applications", unless tests set
// another (an empty optional restores the default). Process-wide.
std::filesystem::path system_applications_dir();
void set_system_applications_dir(std::optional<std::filesystem::path> dir);

// Looks for <system>/ChatGPT.app, $HOME/Applications/ChatGPT.app (only with HOME set) and
// <system>/Codex.app, takes the first that is a directory and checks its identity, signing
// team, version and executable. Changes nothing, caches nothing, never fails.
DesktopAppInfo detect_chatgpt_app();

// A value of the property list at `plist`, decoded as UTF-8 (invalid sequences replaced) and
// trimmed; none when it cannot be read or is blank.
std::optional<std::string> plutil_value(const std::filesystem::path& plist, std::string_view key);

// The signing team in a signature listing: the first line that, trimmed, begins with
// "TeamIdentifier=" and carries a value other than "not set" after it (trimmed again).
std::optional<std::string> signing_team_from_listing(std::string_view listing);

}  // namespace tessaly::setup
