#pragma once

// Detection of the official Codex: the desktop app's bundle, else the Codex CLI found on PATH or
// where a user install puts it, with its version and trust.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "official_app/cli_version_cache.hpp"

namespace tessaly::official_app {

// One answer of the official-app detection. Held by value, never serialised.
struct DesktopAppInfo {
  std::string status;  // "installed", "needs_repair" or "not_installed"
  std::string source;  // "macos-signed-bundle", "macos-bundle", "codex-cli" or "not-detected"
  std::string name;    // always "Codex"
  std::string detail;  // one-line Chinese description of the outcome
  std::optional<std::string> version;
  std::optional<std::string> bundle_id;
  // Full path of the bundle's main executable (lossy UTF-8); absent for the Codex CLI, which this
  // program never starts or signals.
  std::optional<std::string> executable;
  // The same path as the file system spells it, for starting the app and telling its processes.
  std::optional<std::filesystem::path> executable_file;
  // The Codex CLI that answered, for the source "codex-cli".
  std::optional<std::filesystem::path> cli_file;
  bool installed = false;  // true only for "installed"
  bool trusted = false;    // always equal to `installed`
};

inline constexpr const char* kOfficialBundleId = "com.openai.codex";
inline constexpr const char* kOfficialTeamId = "2DC432GLL2";
inline constexpr const char* kCodexCliSource = "codex-cli";

// The answer of what needs a desktop app (open, restart, stop, themes, show in the file manager)
// when only the Codex CLI is installed.
inline constexpr std::string_view kNoDesktopAppText =
    "未安装 Codex 桌面应用（当前平台不支持此操作）；已检测到 Codex CLI，请在终端中运行 codex";

// True when the official Codex found is the CLI: installed and trusted, but no desktop app.
inline bool is_codex_cli(const DesktopAppInfo& app) { return app.source == kCodexCliSource; }

// The folder searched first and last for the app's bundle: "/Applications", unless tests set
// another (an empty optional restores the default). Process-wide.
std::filesystem::path system_applications_dir();
void set_system_applications_dir(std::optional<std::filesystem::path> dir);

// Looks for <system>/ChatGPT.app, $HOME/Applications/ChatGPT.app (only with HOME set) and
// <system>/Codex.app, takes the first that is a directory and checks its identity, signing
// team, version and executable. Without a bundle, the official Codex is the first candidate of
// codex_cli_candidates that codex_cli_version answers for. Changes nothing, caches nothing but the
// CLI's answers, never fails. Within a DetectionScope it answers what its first call there found.
DesktopAppInfo detect_official_app();

// One detection per command: while the outermost scope of a thread lives, detect_official_app on
// that thread answers what it found the first time, however many steps of the command ask.
class DetectionScope {
 public:
  DetectionScope();
  ~DetectionScope();
  DetectionScope(const DetectionScope&) = delete;
  DetectionScope& operator=(const DetectionScope&) = delete;

 private:
  friend DesktopAppInfo detect_official_app();
  friend std::optional<std::filesystem::path> codex_cli_path();
  bool owner_;
  std::optional<DesktopAppInfo> found_;
  std::optional<std::optional<std::filesystem::path>> cli_beside_app_;
};

// Asks the Codex CLI candidates again, in the search order until one answers, disregarding answers
// kept by an earlier start (each answer replaces or drops what was kept); those this process asked
// already are not asked again. Without an app bundle only. A long-lived start calls it once, off
// its first answers' path: a kept answer may be shown at once, and stays true afterwards.
void recheck_codex_cli();

// The Codex CLI that reads config.toml: the one detect_official_app found, or beside a desktop app
// the first of codex_cli_candidates that codex_cli_version answers for (kept answers count); none
// when none answers. Within a DetectionScope the candidates are asked once, as for the detection.
std::optional<std::filesystem::path> codex_cli_path();

// Every `codex` that is an executable regular file (links followed), each path once, in the order
// a search takes them: in each absolute folder of PATH, then $HOME/.local/bin, $HOME/.npm-global/bin,
// $HOME/.nvm/versions/node/<version>/bin, the newest version first (only with HOME set),
// /usr/local/bin and /usr/bin. detect_official_app asks each in turn; one of nvm's is asked with
// its own folder first on PATH, for the `node` installed beside it.
std::vector<std::filesystem::path> codex_cli_candidates();

// Where the search for the `codex` command looks.
inline constexpr std::string_view kCliSearchText =
    "未找到可用的 codex 命令（已查找 PATH、~/.local/bin、~/.npm-global/bin、~/.nvm/versions/node/*/bin、/usr/local/bin "
    "和 "
    "/usr/bin）";

// The version `<cli> --version` prints as its first line "codex-cli <version>" within
// kCodexVersionDeadline, with exit status 0; none for any other answer. An answer, a failure too, is
// kept for this process (cli_version_cache) while what runs keeps its identity: the file (the
// link's target) and, for npm's codex.js, the platform package's program it starts; a version is
// kept across starts too when that covers all that runs (not for another script, which may start
// anything). Nothing is kept of files changed less than kFileTimeGranularitySeconds before the ask.
inline constexpr std::chrono::milliseconds kCodexVersionDeadline{5000};
std::optional<std::string> codex_cli_version(const std::filesystem::path& cli);

// What runs when `cli` is started, as codex_cli_version keeps its answers under.
CliIdentity codex_cli_identity(const std::filesystem::path& cli);

// The environment to run `cli` in: none (this process's) unless it lies in an nvm version's `bin`,
// whose `node` its `#!/usr/bin/env node` needs: then this process's with that folder first on PATH.
std::optional<std::vector<std::string>> codex_cli_environment(const std::filesystem::path& cli);

// A value of the property list at `plist`, decoded as UTF-8 (invalid sequences replaced) and
// trimmed; none when it cannot be read or is blank.
std::optional<std::string> plutil_value(const std::filesystem::path& plist, std::string_view key);

// The signing team in a signature listing: the first line that, trimmed, begins with
// "TeamIdentifier=" and carries a value other than "not set" after it (trimmed again).
std::optional<std::string> signing_team_from_listing(std::string_view listing);

}  // namespace tessaly::official_app
