#pragma once

// What the executable (src/main.cpp, which links only the setup library and below) and the modules it
// loads agree on: known before any module is loaded.

#include <string_view>

namespace tessaly::core {

// The executable starts the window shell with these before it loads the program's module.
inline constexpr std::string_view kBundleIdentifier = "cn.velmora.tessaly";
inline constexpr std::string_view kWindowContentPath = "/index.html";

// The switch with which an installation has a staged tessaly load what window mode loads, before
// the staged version is put in place; and the exit code that says all of it loaded. The check
// never opens a display: the code cannot come from a start that went on into window mode.
inline constexpr const char* kModuleCheckSwitch = "--tessaly-check-modules";
inline constexpr int kModuleCheckPassed = 73;

}  // namespace tessaly::core
