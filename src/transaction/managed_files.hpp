#pragma once

// The four files that configuration transactions protect.

#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.hpp"

namespace tessaly::transaction {

inline constexpr const char* kCodexConfigId = "codex-config";
inline constexpr const char* kRuntimeStateId = "runtime-state";
inline constexpr const char* kModelCatalogId = "model-catalog";
// The one managed file that holds a secret: always written owner-only.
inline constexpr const char* kRouterSecretId = "router-secret";

inline constexpr const char* kRuntimeStateFile = "config.json";
inline constexpr const char* kModelCatalogFile = "models.json";
inline constexpr const char* kRouterSecretFile = "router-key.secret";

struct ManagedFile {
  std::string id;
  std::filesystem::path path;

  bool operator==(const ManagedFile&) const = default;
};

// ("codex-config", codex_config), ("runtime-state", runtime/config.json),
// ("model-catalog", runtime/models.json), ("router-secret", runtime/router-key.secret).
// Only joins paths; never looks at the disk.
std::vector<ManagedFile> managed_configuration_files(const core::InstallerPaths& paths);

}  // namespace tessaly::transaction
