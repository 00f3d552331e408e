/*
 * Finds out whether Codex is present as an application bundle or a command-line tool, and
 * describes the result in one record. A bundle, once found, decides alone: its identifier, signing
 * team, version and executable are checked, and the command line is not searched. Without a
 * bundle, each `codex` found on PATH and in a few fixed folders is run until one gives the
 * expected version line. The override of the applications directory is shared between calls under
 * a mutex, and version answers are kept by file identity.
 */
#include "setup/official_app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/command_runner.hpp"
#include "core/text.hpp"
#include "core/utf8_lossy.hpp"
#include "platform/code_signature.hpp"
#include "platform/plist_reader.hpp"
#include "setup/cli_version_cache.hpp"
#include "setup/file_identity.hpp"

namespace tessaly::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTeamPrefix = "TeamIdentifier=";
// Stands in the listing where a signature has no team, so it must not be taken for a team's name.
constexpr std::string_view kUnsignedTeam = "not set";

// Guards g_system_dir. The getter returns a copy, so no reference to the value outlives the lock.
std::mutex g_dir_mutex;
std::optional<fs::path> g_system_dir;

// Says where the `codex` command was looked for, and each one found that was not taken and why.
DesktopAppInfo not_installed(const std::vector<fs::path>& passed_over) {
  DesktopAppInfo info;
  info.status = "not_installed";
  info.source = "not-detected";
  info.name = "Codex";
  if (passed_over.empty()) {
    info.detail = std::string(kCliSearchText);
    return info;
  }
  std::string found;
  for (const auto& cli : passed_over) {
    if (!found.empty()) found += "、";
    found += core::utf8_lossy(cli.native());
  }
  info.detail = "找到的 codex 都不是 Codex CLI：" + found + " 运行 codex --version 时没有在 " +
                std::to_string(kCodexVersionDeadline.count() / 1000) +
                " 秒内正常退出并输出“codex-cli <版本>”，因此未采用。" + std::string(kCliSearchText);
  return info;
}

// The order is the preference: ChatGPT.app in the system directory, then under HOME, then
// Codex.app. The first directory that exists is taken even if its checks fail later; the others
// are not tried after it.
std::optional<fs::path> find_bundle() {
  const fs::path system = system_applications_dir();
  std::vector<fs::path> candidates{system / "ChatGPT.app"};
  if (const char* home = std::getenv("HOME")) candidates.push_back(fs::path(home) / "Applications/ChatGPT.app");
  candidates.push_back(system / "Codex.app");
  for (const auto& candidate : candidates) {
    // With an error code, a path that is missing or cannot be examined counts as no directory and
    // does not throw.
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// CFBundleExecutable names a file in Contents/MacOS; a name with a separator (or "." and "..")
// would point elsewhere, so it never counts as the bundle's executable.
bool is_plain_file_name(std::string_view name) {
  // An empty name would pass, but plutil_value has already turned an empty value into none.
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

constexpr std::string_view kCliVersionPrefix = "codex-cli ";

// Directories can carry the execute bit as well, hence the test for a regular file. Both tests
// follow links, so a link to an executable counts.
bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

DesktopAppInfo codex_cli(const fs::path& cli, const std::string& version) {
  DesktopAppInfo info;
  info.status = "installed";
  info.source = kCodexCliSource;
  info.name = "Codex";
  info.detail = "OpenAI Codex CLI · " + version + " · " + core::utf8_lossy(cli.native());
  info.version = version;
  info.installed = info.trusted = true;
  return info;
}

std::optional<std::string> signing_team(const fs::path& bundle) {
  platform::SignatureListing listing = platform::code_signature_listing(bundle);
  // The line feed keeps the last line of one stream from running into the first line of the other,
  // which could hide the team line.
  return signing_team_from_listing(core::utf8_lossy(listing.out) + "\n" + core::utf8_lossy(listing.err));
}

}  // namespace

fs::path system_applications_dir() {
  std::lock_guard lock(g_dir_mutex);
  return g_system_dir.value_or(fs::path("/Applications"));
}

// Passing no value goes back to /Applications.
void set_system_applications_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(g_dir_mutex);
  g_system_dir = std::move(dir);
}

// A value that cannot be read and one that is blank both come back as none, so the caller has a
// single case to handle.
std::optional<std::string> plutil_value(const fs::path& plist, std::string_view key) {
  auto raw = platform::read_plist_value(plist, key);
  if (!raw) return std::nullopt;
  std::string value = core::trim(core::utf8_lossy(*raw));
  if (value.empty()) return std::nullopt;
  return value;
}

// Takes the first line that names a real team. An empty or "not set" value does not end the
// search: "TeamIdentifier=not set" followed by "TeamIdentifier=AB" gives "AB".
std::optional<std::string> signing_team_from_listing(std::string_view listing) {
  std::size_t start = 0;
  // `start` may equal the size after a final line feed; that reads one last empty line and stops.
  // It never goes past the size, where substr would throw.
  while (start <= listing.size()) {
    std::size_t end = listing.find('\n', start);
    std::string_view line = listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = core::trim_view(line);
    if (trimmed.starts_with(kTeamPrefix)) {
      std::string_view value = core::trim_view(trimmed.substr(kTeamPrefix.size()));
      if (!value.empty() && value != kUnsignedTeam) return std::string(value);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The order of the result is the order in which detect_chatgpt_app asks: PATH as the user set it,
// then the folders under HOME, then the system ones.
std::vector<fs::path> codex_cli_candidates() {
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const std::size_t colon = rest.find(':');
      // Without a further colon this takes all that is left. An empty entry, which a shell reads
      // as the working directory, gives an empty path and is dropped below: "/a::/b" yields /a and
      // /b.
      fs::path folder(std::string(rest.substr(0, colon)));
      if (folder.is_absolute()) folders.push_back(std::move(folder));  // never the working directory
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // An empty HOME would turn these into relative folders, so it is treated as unset.
  if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back(fs::path(home) / ".local/bin");
    folders.push_back(fs::path(home) / ".npm-global/bin");
  }
  folders.emplace_back("/usr/local/bin");
  folders.emplace_back("/usr/bin");
  std::vector<fs::path> candidates;
  for (const auto& folder : folders) {
    // Normalising lets /usr/bin and /usr/./bin count as one candidate, so the same program is not
    // run twice. Links are not resolved: two links to one file remain two candidates.
    fs::path candidate = (folder / "codex").lexically_normal();
    if (std::find(candidates.begin(), candidates.end(), candidate) != candidates.end()) continue;
    if (is_executable_file(candidate)) candidates.push_back(std::move(candidate));
  }
  return candidates;
}

namespace {

// Declared ahead because codex_cli_version calls it before its body, which follows in the same
// unnamed namespace.
std::optional<std::string> ask_codex_cli_version(const fs::path& cli);

}  // namespace

std::optional<std::string> codex_cli_version(const fs::path& cli) {
  // Kept while the file (the link's target, which is what runs) is unchanged: starting the CLI takes
  // hundreds of milliseconds.
  const auto identity = file_identity(cli);
  // Without an identity the kept answers are neither read nor added to, and the CLI is run on
  // every call.
  if (identity) {
    if (auto kept = kept_cli_version(*identity)) return kept;
  }
  auto version = ask_codex_cli_version(cli);
  // Only an answer from a file that stayed the same while it was asked is kept; a failure is asked again.
  if (version && identity && file_identity(cli) == identity) keep_cli_version(*identity, *version);
  return version;
}

namespace {

std::optional<std::string> ask_codex_cli_version(const fs::path& cli) {
  auto answer = core::run_command_capture(cli.string(), {"--version"}, kCodexVersionDeadline);
  if (!answer) return std::nullopt;
  std::string_view text(*answer);
  // Only the first line counts; output without a line feed is taken whole.
  std::string_view line = core::trim_view(text.substr(0, text.find('\n')));
  if (!line.starts_with(kCliVersionPrefix)) return std::nullopt;
  std::string_view version = line.substr(kCliVersionPrefix.size());
  // The rest must be a single word: "codex-cli 1.2.3" gives "1.2.3", while "codex-cli 1.2.3 beta"
  // is refused.
  if (version.empty() || version.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return std::string(version);
}

}  // namespace

DesktopAppInfo detect_chatgpt_app() {
  auto bundle = find_bundle();
  if (!bundle) {
    // Each `codex` in the search order is asked until one answers as the Codex CLI: another
    // program of that name, or a broken shim, earlier on PATH does not hide it.
    const std::vector<fs::path> candidates = codex_cli_candidates();
    for (const auto& cli : candidates)
      if (auto version = codex_cli_version(cli)) return codex_cli(cli, *version);
    return not_installed(candidates);
  }

  const fs::path plist = *bundle / "Contents" / "Info.plist";
  auto bundle_id = plutil_value(plist, "CFBundleIdentifier");
  auto version = plutil_value(plist, "CFBundleShortVersionString");
  auto executable_name = plutil_value(plist, "CFBundleExecutable");
  std::optional<fs::path> executable;
  bool executable_inside = false;
  if (executable_name) {
    // Joined as text: an absolute name must not replace the bundle's path.
    executable = fs::path((*bundle / "Contents" / "MacOS").native() + "/" + *executable_name);
    executable_inside = is_plain_file_name(*executable_name);
  }
  auto team = signing_team(*bundle);

  // Problems are gathered instead of returning at the first, so the detail text names all that
  // were found.
  std::vector<std::string> problems;
  // A missing identifier or team never equals the expected text, so absence counts as a mismatch.
  if (bundle_id != kOfficialBundleId) problems.emplace_back("Bundle ID 不匹配");
  if (team != kOfficialTeamId) problems.emplace_back("签名团队不匹配");
  if (!version) problems.emplace_back("版本信息无效");
  std::error_code ec;
  // `executable_inside` is true only when `executable` holds a path, so testing it first guards
  // the dereference.
  if (!executable_inside || !fs::is_regular_file(*executable, ec)) problems.emplace_back("程序文件缺失");

  DesktopAppInfo info;
  info.name = "Codex";
  info.version = version;
  info.bundle_id = bundle_id;
  if (executable) {
    // The lossy text is for display and may differ from the bytes on disk; `executable_file` keeps
    // the exact path. Both are filled in for a bundle that needs repair too.
    info.executable = core::utf8_lossy(executable->native());
    info.executable_file = *executable;
  }
  if (problems.empty()) {
    info.status = "installed";
    info.source = "macos-signed-bundle";
    // An absent version is one of the problems, so it is present whenever this line is reached.
    info.detail = "OpenAI 签名应用 · " + *version;
    info.installed = info.trusted = true;
    return info;
  }
  std::string joined;
  for (const auto& problem : problems) {
    if (!joined.empty()) joined += "、";
    joined += problem;
  }
  info.status = "needs_repair";
  info.source = "macos-bundle";
  info.detail = "检测到 Codex 应用，但" + joined + "，需要修复";
  return info;
}

}  // namespace tessaly::setup
