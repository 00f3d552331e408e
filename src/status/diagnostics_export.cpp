/*
 * Gathers the live inputs of a diagnostics bundle, has build_bundle pack them and saves the
 * result. Any failing step except reading the last transaction ends the export.
 */
#include "status/diagnostics_export.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/build_config.hpp"
#include "core/paths.hpp"
#include "core/timestamps.hpp"
#include "status/diagnostics_archive.hpp"
#include "status/status_collection.hpp"
#include "transaction/recovery.hpp"

namespace tessaly::status {

core::Result<DiagnosticBundle> export_diagnostics_inner(const DiagnosticExportRequest& request,
                                                        const std::filesystem::path& downloads) {
  // log_lines stays unset, so the process-wide log buffer is used.
  BundleInputs inputs;
  // Must come before last_transaction, which then reads the record as the collection has settled
  // it.
  TESSALY_TRY_ASSIGN(inputs.status, collect_system_status());
  TESSALY_TRY_ASSIGN(core::InstallerPaths paths, core::resolve_paths());
  if (auto last = transaction::last_transaction(paths.runtime); last.ok()) inputs.last_transaction = *last;
  inputs.permissions = permission_summary(paths.codex_config, paths.runtime);
  TESSALY_TRY_ASSIGN(inputs.timestamp, core::rfc3339_timestamp());
  inputs.request = request;
  inputs.version = core::build::kVersion;

  TESSALY_TRY_ASSIGN(DiagnosticBundle bundle, build_bundle(inputs));
  TESSALY_TRY(save_bundle(bundle, downloads));
  return bundle;
}

}  // namespace tessaly::status
