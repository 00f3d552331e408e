#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tessaly::updater {

// The program's folder: the one `tessaly` runs from. It holds tessaly, tessaly-app.so and
// tessaly-window.so, and nothing else.
std::filesystem::path running_program_dir();

// Installs a verified package (a ZIP of the program's files at its root) into `program_dir`:
// unpacked into a staging folder beside it, flushed, checked (every entry a regular ELF x86-64
// file with a plain name, `tessaly` among them, the staged `tessaly` answering its token-helper
// switch alone with exit code 2), then swapped with the folder in one exchange so that its path
// always names one complete version. Any failure leaves the folder as it was and nothing behind.
// Before a restart by exec: no descriptor but the standard three passes on to the new program.
void mark_descriptors_close_on_exec();

core::Status install_package(std::string_view zip_bytes, const std::filesystem::path& program_dir);

}  // namespace tessaly::updater
