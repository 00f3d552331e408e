#pragma once

// The four files that configuration transactions protect: their ids, their names in the data
// folder, and how a rollback undoes each.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/result.hpp"

namespace tessaly::transaction {

inline constexpr const char* kCodexConfigId = "codex-config";
inline constexpr const char* kRuntimeStateId = "runtime-state";
inline constexpr const char* kModelCatalogId = "model-catalog";
// The one managed file that holds a secret: always written owner-only.
inline constexpr const char* kRouterSecretId = "router-secret";

// The names of the program's managed files in the data folder.
inline constexpr const char* kRuntimeStateFile = "config.json";
inline constexpr const char* kModelCatalogFile = "models.json";
inline constexpr const char* kRouterSecretFile = "router-key.secret";

struct ManagedFile;

// The text a managed file of the transaction (by id) held at its begin; none when it did not exist
// or its backup cannot be read.
using BeginText = std::function<std::optional<std::string>(std::string_view file_id)>;

// How a rollback or a restore undoes a managed file that other programs write too: not by writing
// its backup back, but by an edit of what the file holds now that takes out only the transaction's
// own part. From the file's text at the transaction's begin and its text now (none: no file), the
// text it is to hold after the undo (none: no file). `files` are the transaction's managed files,
// `begin_of` gives what the others held at begin. A failure ends the rollback with its text,
// leaving the file as it is.
using ContentUndo = core::Result<std::optional<std::string>> (*)(const std::vector<ManagedFile>& files,
                                                                 const std::optional<std::string>& begin,
                                                                 const std::optional<std::string>& now,
                                                                 const BeginText& begin_of);

struct ManagedFile {
  std::string id;
  std::filesystem::path path;
  // None: the file is the program's alone, and gets its bytes of begin back.
  ContentUndo undo = nullptr;

  bool operator==(const ManagedFile&) const = default;
};

// ("codex-config", codex_config, undone by `codex_config_undo`), ("runtime-state", runtime/config.json),
// ("model-catalog", runtime/models.json), ("router-secret", runtime/router-key.secret).
// Only joins paths; never looks at the disk.
std::vector<ManagedFile> managed_configuration_files(const core::InstallerPaths& paths, ContentUndo codex_config_undo);

}  // namespace tessaly::transaction
