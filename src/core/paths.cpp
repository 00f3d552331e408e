/*
 * Derives the program's directories from environment variables and its bundle from the running
 * executable's path. A missing home directory is passed on as an error by the functions that build
 * on it, while the bundle lookups answer none.
 */
#include "core/paths.hpp"

#include "core/path_components.hpp"
#include "files/file_ops.hpp"

#include <cstdlib>
#include <system_error>

namespace tessaly::core {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  return err(kNoHomeDirText);
}

Result<InstallerPaths> resolve_paths() {
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  InstallerPaths paths;
  paths.runtime = *home / "Library" / "Application Support" / "Tessaly" / "runtime";
  paths.codex_config = *home / ".codex" / "config.toml";
  return paths;
}

Result<fs::path> codex_home_dir() {
  if (const char* codex_home = std::getenv("CODEX_HOME"); codex_home && *codex_home) return fs::path(codex_home);
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  return *home / ".codex";
}

fs::path tessaly_data_root(const fs::path& runtime) {
  auto parent = path_parent(runtime);
  // "/u/Tessaly/runtime" gives "/u/Tessaly"; a runtime directory kept elsewhere is its own data
  // root.
  if (parent && file_name_is(*parent, "Tessaly")) return *parent;
  return runtime;
}

std::optional<fs::path> bundle_path_of(const fs::path& executable) {
  std::optional<fs::path> current = normalized_components(executable);
  // Each step drops one component, and path_parent ends the walk with none at the root or the
  // empty path. From "/A/T.app/Contents/MacOS/t" it stops at "/A/T.app"; with nested bundles the
  // innermost wins.
  while (current) {
    if (extension_is(*current, "app")) return current;
    current = path_parent(*current);
  }
  return std::nullopt;
}

std::optional<fs::path> current_executable_path() {
  fs::path exe;
  if (files::executable_path(exe) != 0) return std::nullopt;
  return exe;
}

std::optional<fs::path> tessaly_bundle_path() {
  auto exe = current_executable_path();
  if (!exe) return std::nullopt;
  return bundle_path_of(*exe);
}

}  // namespace tessaly::core
