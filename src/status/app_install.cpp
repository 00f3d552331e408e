#include "status/app_install.hpp"

#include <fmt/format.h>

#include "setup/official_app.hpp"
#include "status/status_collection.hpp"

namespace tessaly::status {

core::Result<core::SystemStatusV1> install_chatgpt_app_inner() {
  const setup::DesktopAppInfo app = setup::detect_chatgpt_app();
  if (app.installed) return collect_system_status();
  if (app.status == "needs_repair") return core::err(fmt::format(fmt::runtime(kUntrustedAppText), app.detail));
  return core::err(kInstallGuidanceText);
}

}  // namespace tessaly::status
