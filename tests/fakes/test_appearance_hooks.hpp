#pragma once

// What the test tools (driver, bridge host) set for the appearance subsystem, from variables the
// program itself never reads: TESSALY_DRIVER_GALLERY_API_BASE (the gallery's base address),
// TESSALY_DRIVER_GALLERY_CA_FILE (PEM roots trusted for it besides the system's) and
// TESSALY_DRIVER_THEME_WAIT_MS (how long a themed start waits for the app's pages).
namespace tessaly::testing {

void install_test_appearance_hooks();

}  // namespace tessaly::testing
