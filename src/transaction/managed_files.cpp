/*
 * Builds the list of managed files from the installer's paths.
 */
#include "transaction/managed_files.hpp"

namespace tessaly::transaction {

std::vector<ManagedFile> managed_configuration_files(const core::InstallerPaths& paths, ContentUndo codex_config_undo) {
  // The last three entries omit the undo, which stays nullptr, so a restore works from their
  // backups.
  return {
      {kCodexConfigId, paths.codex_config, codex_config_undo},
      {kRuntimeStateId, paths.runtime / kRuntimeStateFile},
      {kModelCatalogId, paths.runtime / kModelCatalogFile},
      {kRouterSecretId, paths.runtime / kRouterSecretFile},
  };
}

}  // namespace tessaly::transaction
