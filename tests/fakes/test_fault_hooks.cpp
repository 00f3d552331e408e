/*
 * Registers a hook on file operations that kills the process before or after the rename of a
 * chosen file. The names and the hook are static, so they outlive the call, and with neither name
 * set no hook is registered.
 */
#include "test_fault_hooks.hpp"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "files/file_ops.hpp"

namespace tessaly::testing {

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

void install_test_fault_hooks() {
  static const std::string before = setting("TESSALY_DRIVER_KILL_BEFORE_RENAME_OF");
  static const std::string after = setting("TESSALY_DRIVER_KILL_AFTER_RENAME_OF");
  if (before.empty() && after.empty()) return;
  // The folder of the file renamed last under the name `after`: the write's next step flushes it.
  static std::optional<std::filesystem::path> renamed_in;
  static files::ScopedFaultHook hook([](files::FsOp op, const std::filesystem::path& path) {
    if (op == files::FsOp::rename && !before.empty() && path.filename() == before) ::raise(SIGKILL);
    if (op == files::FsOp::rename && !after.empty() && path.filename() == after) renamed_in = path.parent_path();
    // Only a flush of the remembered folder kills: after a rename to /a/b, syncing /a does,
    // syncing /c does not.
    if (op == files::FsOp::sync_dir && renamed_in && path == *renamed_in) ::raise(SIGKILL);
    return 0;
  });
}

}  // namespace tessaly::testing
