#pragma once

// Where Tessaly and Codex keep their files: the home, runtime and Codex directories, Tessaly's data
// root and its bundle.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace tessaly::core {

inline constexpr const char* kNoHomeDirText = "无法确定当前用户目录";

// The runtime directory and Codex's configuration file. Each call reads the environment afresh.
struct InstallerPaths {
  std::filesystem::path runtime;
  std::filesystem::path codex_config;
};

// USERPROFILE when set (even empty), else HOME.
Result<std::filesystem::path> home_dir();
Result<InstallerPaths> resolve_paths();
// CODEX_HOME when set and not empty, else ~/.codex.
Result<std::filesystem::path> codex_home_dir();
// The parent of `runtime` when that parent is named exactly "Tessaly", else `runtime` itself.
std::filesystem::path tessaly_data_root(const std::filesystem::path& runtime);
// The running executable's path or the nearest ancestor whose extension is exactly "app".
std::optional<std::filesystem::path> tessaly_bundle_path();
std::optional<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable);
// Path of the running executable, or none.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace tessaly::core
