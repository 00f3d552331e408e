#pragma once

// Installing a verified update package into the program's folder in one exchange.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "updater/package_bytes.hpp"

namespace tessaly::updater {

// The program's folder: the one `tessaly` runs from. It holds tessaly, tessaly-app.so and
// tessaly-window.so, and nothing else.
std::filesystem::path running_program_dir();

// Before a restart by exec: no descriptor but the standard three passes on to the new program.
void mark_descriptors_close_on_exec();

// Installs a verified package (a ZIP of exactly tessaly, tessaly-app.so and tessaly-window.so at
// its root) into `program_dir`: unpacked into a staging folder beside it, flushed, checked (every
// entry a regular x86-64 ELF file unpacking to no more than it declares, all of them within 1 GiB
// declared before anything is written; the staged `tessaly` answering its token-helper switch
// alone with exit code 2, and its module check with kModuleCheckPassed), then swapped with the folder in one exchange
// so that its path always names one complete version. The previous version loses the program's three names and then its
// folder; anything else in it stays. Any failure leaves the folder as it was and nothing behind.
core::Status install_package(const PackageBytes& package, const std::filesystem::path& program_dir);

// Removes the staging folders that installations ended by a kill left beside `program_dir` (the
// program's names in them, then the folder when nothing else is in it); one that a running
// installation holds is left alone.
void remove_stale_staging(const std::filesystem::path& program_dir);

}  // namespace tessaly::updater
