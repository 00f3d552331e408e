#include "official_app/official_app.hpp"

#include <fcntl.h>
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
#include "files/file_ops.hpp"
#include "official_app/cli_version_cache.hpp"
#include "official_app/file_identity.hpp"
#include "platform/code_signature.hpp"
#include "platform/plist_reader.hpp"
#include "platform/process_launcher.hpp"

namespace tessaly::official_app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTeamPrefix = "TeamIdentifier=";
constexpr std::string_view kUnsignedTeam = "not set";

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

std::optional<fs::path> find_bundle() {
  const fs::path system = system_applications_dir();
  std::vector<fs::path> candidates{system / "ChatGPT.app"};
  if (const char* home = std::getenv("HOME")) candidates.push_back(fs::path(home) / "Applications/ChatGPT.app");
  candidates.push_back(system / "Codex.app");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// CFBundleExecutable names a file in Contents/MacOS; a name with a separator (or "." and "..")
// would point elsewhere, so it never counts as the bundle's executable.
bool is_plain_file_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

constexpr std::string_view kCliVersionPrefix = "codex-cli ";

DesktopAppInfo codex_cli(const fs::path& cli, const std::string& version) {
  DesktopAppInfo info;
  info.status = "installed";
  info.source = kCodexCliSource;
  info.name = "Codex";
  info.detail = "OpenAI Codex CLI · " + version + " · " + core::utf8_lossy(cli.native());
  info.version = version;
  info.cli_file = cli;
  info.installed = info.trusted = true;
  return info;
}

std::optional<std::string> signing_team(const fs::path& bundle) {
  platform::SignatureListing listing = platform::code_signature_listing(bundle);
  return signing_team_from_listing(core::utf8_lossy(listing.out) + "\n" + core::utf8_lossy(listing.err));
}

// The absolute folders of a colon-separated search list in the environment: a relative entry (the
// working directory included) is never searched.
std::vector<fs::path> absolute_folders(const char* variable) {
  std::vector<fs::path> folders;
  const char* list = std::getenv(variable);
  if (list == nullptr) return folders;
  for (fs::path folder : platform::search_list_entries(list))
    if (folder.is_absolute()) folders.push_back(std::move(folder));
  return folders;
}

// The version in an nvm folder name ("v20.11.1"); none for any other name.
std::optional<std::vector<unsigned long>> node_version_of(std::string_view name) {
  if (name.starts_with('v')) name.remove_prefix(1);
  std::vector<unsigned long> parts;
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    parts.push_back(std::stoul(std::string(part)));
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

fs::path nvm_versions_dir(const fs::path& home) { return home / ".nvm/versions/node"; }

// The `bin` folders of the Node versions nvm installed under `home`, the newest version first
// (other names after them, by name).
std::vector<fs::path> nvm_bin_folders(const fs::path& home) {
  struct Installed {
    std::optional<std::vector<unsigned long>> version;
    std::string name;
  };
  std::vector<Installed> installed;
  std::error_code ec;
  for (fs::directory_iterator it(nvm_versions_dir(home), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    installed.push_back({node_version_of(name), std::move(name)});
  }
  std::sort(installed.begin(), installed.end(), [](const Installed& a, const Installed& b) {
    if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
    if (a.version && *a.version != *b.version) return *a.version > *b.version;
    return a.name < b.name;
  });
  std::vector<fs::path> folders;
  for (const Installed& one : installed) folders.push_back(nvm_versions_dir(home) / one.name / "bin");
  return folders;
}

}  // namespace

fs::path system_applications_dir() {
  std::lock_guard lock(g_dir_mutex);
  return g_system_dir.value_or(fs::path("/Applications"));
}

void set_system_applications_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(g_dir_mutex);
  g_system_dir = std::move(dir);
}

std::optional<std::string> plutil_value(const fs::path& plist, std::string_view key) {
  auto raw = platform::read_plist_value(plist, key);
  if (!raw) return std::nullopt;
  std::string value = core::trim(core::utf8_lossy(*raw));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> signing_team_from_listing(std::string_view listing) {
  std::size_t start = 0;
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

std::optional<std::vector<std::string>> codex_cli_environment(const fs::path& cli) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const fs::path folder = cli.parent_path();
  if (folder.filename() != "bin" || folder.parent_path().parent_path() != nvm_versions_dir(home).lexically_normal())
    return std::nullopt;
  std::vector<std::string> environment;
  std::string path = "PATH=" + folder.string();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("PATH=")) {
      environment.emplace_back(text);
    } else if (text.size() > 5) {
      path += ':';
      path += text.substr(5);
    }
  }
  environment.push_back(std::move(path));
  return environment;
}

std::vector<fs::path> codex_cli_candidates() {
  std::vector<fs::path> folders = absolute_folders("PATH");
  if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back(fs::path(home) / ".local/bin");
    folders.push_back(fs::path(home) / ".npm-global/bin");
    for (fs::path& folder : nvm_bin_folders(home)) folders.push_back(std::move(folder));
  }
  folders.emplace_back("/usr/local/bin");
  folders.emplace_back("/usr/bin");
  std::vector<fs::path> candidates;
  for (const auto& folder : folders) {
    fs::path candidate = (folder / "codex").lexically_normal();
    if (std::find(candidates.begin(), candidates.end(), candidate) != candidates.end()) continue;
    if (platform::is_executable_file(candidate)) candidates.push_back(std::move(candidate));
  }
  return candidates;
}

namespace {

std::optional<std::string> ask_codex_cli_version(const fs::path& cli) {
  auto answer = core::run_command_capture(cli.string(), {"--version"}, kCodexVersionDeadline, core::kMaxCapturedOutput,
                                          codex_cli_environment(cli));
  if (!answer) return std::nullopt;
  std::string_view text(*answer);
  std::string_view line = core::trim_view(text.substr(0, text.find('\n')));
  if (!line.starts_with(kCliVersionPrefix)) return std::nullopt;
  std::string_view version = line.substr(kCliVersionPrefix.size());
  if (version.empty() || version.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return std::string(version);
}

// npm's platform package for this machine and the target folder inside its `vendor`.
struct NpmPlatform {
  const char* package;
  const char* triple;
};
std::optional<NpmPlatform> npm_platform() {
#if defined(__x86_64__)
  return NpmPlatform{"@openai/codex-linux-x64", "x86_64-unknown-linux-musl"};
#elif defined(__aarch64__)
  return NpmPlatform{"@openai/codex-linux-arm64", "aarch64-unknown-linux-musl"};
#else
  return std::nullopt;
#endif
}

bool is_file_at(const fs::path& path) { return files::kind_of(path) == files::Kind::regular; }

// The program npm's `codex.js` (at its real path `script`) starts, found as it finds it: the
// platform package's `package.json` resolved as node resolves a package from the script's folder
// (each ancestor's node_modules, then NODE_PATH, ~/.node_modules and ~/.node_libraries), its
// `vendor/<triple>/bin/codex`; without the package, the script package's own `vendor`.
std::optional<fs::path> npm_platform_program(const fs::path& script) {
  const auto platform = npm_platform();
  if (!platform) return std::nullopt;
  const fs::path folder = script.parent_path();
  std::optional<fs::path> package;
  for (fs::path dir = folder; !package; dir = dir.parent_path()) {
    if (dir.filename() != "node_modules" && is_file_at(dir / "node_modules" / platform->package / "package.json"))
      package = dir / "node_modules" / platform->package;
    if (dir == dir.parent_path()) break;
  }
  std::vector<fs::path> global = absolute_folders("NODE_PATH");
  if (const char* home = std::getenv("HOME"); home && *home) {
    global.push_back(fs::path(home) / ".node_modules");
    global.push_back(fs::path(home) / ".node_libraries");
  }
  for (const auto& dir : global) {
    if (package) break;
    if (is_file_at(dir / platform->package / "package.json")) package = dir / platform->package;
  }
  const fs::path vendor = package ? *package / "vendor" : (folder / ".." / "vendor").lexically_normal();
  return vendor / platform->triple / "bin" / "codex";
}

bool starts_as_script(const fs::path& file) {
  files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  char head[2] = {};
  return fd.get() >= 0 && ::read(fd.get(), head, sizeof head) == 2 && head[0] == '#' && head[1] == '!';
}

FileIdentity identity_or_missing(const fs::path& path) { return file_identity(path).value_or(missing_file(path)); }

// What runs when `cli` is started: a program, itself; npm's codex.js, itself and the platform
// program it starts; any other script, itself, which does not cover what it starts.
CliIdentity cli_identity(const fs::path& cli) {
  CliIdentity identity;
  identity.candidate = cli.string();
  identity.files.push_back(identity_or_missing(cli));
  std::error_code ec;
  const fs::path real = fs::canonical(cli, ec);
  if (ec) return identity;
  if (!starts_as_script(real)) {
    identity.covers_what_runs = true;
    return identity;
  }
  if (real.filename() != "codex.js") return identity;
  if (auto program = npm_platform_program(real)) {
    identity.files.push_back(identity_or_missing(*program));
    identity.covers_what_runs = true;
  }
  return identity;
}

// The answer of `cli`: the one kept for what runs now, else asked. With `asked_here_only`, only what
// this process asked counts. An answer (a failure too) is kept only when what runs stayed the same
// while it was asked and was settled before (file times are coarse); else what was kept is dropped.
std::optional<std::string> cli_answer(const fs::path& cli, bool asked_here_only) {
  const timespec started = file_clock_now();
  const CliIdentity identity = cli_identity(cli);
  if (auto kept = kept_cli_answer(identity, asked_here_only)) return *kept;
  auto version = ask_codex_cli_version(cli);
  if (identity.settled_before(started) && cli_identity(cli) == identity)
    keep_cli_answer(identity, version);
  else
    forget_cli_answer(identity.candidate);
  return version;
}

std::optional<DesktopAppInfo> detect_codex_cli(std::vector<fs::path>* passed_over, bool asked_here_only) {
  // Each `codex` in the search order is asked until one answers as the Codex CLI: another program
  // of that name, or a broken shim, earlier on PATH does not hide it.
  std::vector<fs::path> candidates = codex_cli_candidates();
  for (const auto& cli : candidates)
    if (auto version = cli_answer(cli, asked_here_only)) return codex_cli(cli, *version);
  if (passed_over) *passed_over = std::move(candidates);
  return std::nullopt;
}

DesktopAppInfo detect_now();

thread_local DetectionScope* t_scope = nullptr;

}  // namespace

std::optional<std::string> codex_cli_version(const fs::path& cli) { return cli_answer(cli, false); }

CliIdentity codex_cli_identity(const fs::path& cli) { return cli_identity(cli); }

std::optional<fs::path> codex_cli_path() {
  const DesktopAppInfo app = detect_official_app();
  if (is_codex_cli(app)) return app.cli_file;
  // Without a bundle the detection has asked every candidate already.
  if (app.source == "not-detected") return std::nullopt;
  if (t_scope != nullptr && t_scope->cli_beside_app_) return *t_scope->cli_beside_app_;
  auto found = detect_codex_cli(nullptr, false);
  std::optional<fs::path> path = found ? found->cli_file : std::nullopt;
  if (t_scope != nullptr) t_scope->cli_beside_app_ = path;
  return path;
}

void recheck_codex_cli() {
  if (!find_bundle()) (void)detect_codex_cli(nullptr, true);
}

DetectionScope::DetectionScope() : owner_(t_scope == nullptr) {
  if (owner_) t_scope = this;
}

DetectionScope::~DetectionScope() {
  if (owner_) t_scope = nullptr;
}

DesktopAppInfo detect_official_app() {
  if (t_scope == nullptr) return detect_now();
  if (!t_scope->found_) t_scope->found_ = detect_now();
  return *t_scope->found_;
}

namespace {

DesktopAppInfo detect_now() {
  auto bundle = find_bundle();
  if (!bundle) {
    std::vector<fs::path> passed_over;
    if (auto cli = detect_codex_cli(&passed_over, false)) return *cli;
    return not_installed(passed_over);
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

  std::vector<std::string> problems;
  if (bundle_id != kOfficialBundleId) problems.emplace_back("Bundle ID 不匹配");
  if (team != kOfficialTeamId) problems.emplace_back("签名团队不匹配");
  if (!version) problems.emplace_back("版本信息无效");
  std::error_code ec;
  if (!executable_inside || !fs::is_regular_file(*executable, ec)) problems.emplace_back("程序文件缺失");

  DesktopAppInfo info;
  info.name = "Codex";
  info.version = version;
  info.bundle_id = bundle_id;
  if (executable) {
    info.executable = core::utf8_lossy(executable->native());
    info.executable_file = *executable;
  }
  if (problems.empty()) {
    info.status = "installed";
    info.source = "macos-signed-bundle";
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

}  // namespace

}  // namespace tessaly::official_app
