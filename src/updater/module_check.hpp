#pragma once

// The switch with which an installation has a staged tessaly load what window mode loads, before
// the staged version is put in place; and the exit code that says all of it loaded. The check
// never opens a display: the code cannot come from a start that went on into window mode.
namespace tessaly::updater {

inline constexpr const char* kModuleCheckSwitch = "--tessaly-check-modules";
inline constexpr int kModuleCheckPassed = 73;

}  // namespace tessaly::updater
