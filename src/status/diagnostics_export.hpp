#pragma once

// export_diagnostics' body: collect the status, build the bundle, save it in the Downloads folder.

#include <filesystem>

#include "core/result.hpp"
#include "status/diagnostics_bundle.hpp"

namespace tessaly::status {

// Collects the system status (which settles an interrupted transaction first), reads the last
// transaction (an unreadable record counts as none), the permissions and one time stamp, builds
// the bundle and saves it. The first failure is returned; a gate hit writes nothing.
core::Result<DiagnosticBundle> export_diagnostics_inner(const DiagnosticExportRequest& request,
                                                        const std::filesystem::path& downloads);

}  // namespace tessaly::status
