#include "transaction/managed_files.hpp"

namespace tessaly::transaction {

std::vector<ManagedFile> managed_configuration_files(const core::InstallerPaths& paths) {
  return {
      {kCodexConfigId, paths.codex_config},
      {kRuntimeStateId, paths.runtime / kRuntimeStateFile},
      {kModelCatalogId, paths.runtime / kModelCatalogFile},
      {kRouterSecretId, paths.runtime / kRouterSecretFile},
  };
}

}  // namespace tessaly::transaction
