/*
 * Detects the app first and collects the full system status only when it is installed; otherwise
 * the detection's status string picks which of two errors is returned.
 */
#include "status/app_install.hpp"

#include <fmt/format.h>

#include "official_app/official_app.hpp"
#include "status/status_collection.hpp"

namespace tessaly::status {

core::Result<core::SystemStatusV1> install_official_app_inner() {
  const official_app::DesktopAppInfo app = official_app::detect_official_app();
  if (app.installed) return collect_system_status();
  if (app.status == "needs_repair") return core::err(fmt::format(fmt::runtime(kUntrustedAppText), app.detail));
  return core::err(kInstallGuidanceText);
}

}  // namespace tessaly::status
